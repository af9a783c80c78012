#pragma once
// The transfer engine's whole connection policy: how many image transfers may
// run at once and how many HTTP/2 streams one connection carries before another
// opens, decided from a snapshot of the transfers that the engine takes. Each
// burst starts with a short probe: one connection for all when streams add
// up, nothing slows it or the mirror is distant, more connections when each
// one is held to a rate (the steps and the measurements behind them:
// docs/benchmarks.md, "How many connections"). Once settled on several
// streams a connection, a further connection opens only once the open ones
// carry answers. Pure bookkeeping on what the engine reads; no clock or
// network of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pixiv {

class stream_planner {
public:
    using clock = std::chrono::steady_clock;

    // Body rate above which a connection is taken as unslowed (bytes per second).
    static constexpr double fast_rate = 50e6;
    // How long a probe step measures once its streams are receiving, at the
    // least; a slower first answer (a distant mirror) makes it longer.
    static constexpr clock::duration shortest_window = std::chrono::milliseconds(30);
    // A request that waits this long for its answer on an open connection
    // goes to a distant mirror, which is not probed: there the path, not a
    // connection, limits a download almost always; one connection fills it
    // as well as many, without their drops and handshakes; and the probe's
    // steps would hold the burst back for many round trips.
    static constexpr clock::duration distant_wait = std::chrono::milliseconds(20);
    // A probe that has not settled by then (a slow server, say) gives way.
    static constexpr clock::duration probe_limit = std::chrono::seconds(2);
    // Bytes a window must have seen before a fast rate ends it early.
    static constexpr std::int64_t early_bytes = 256 * 1024;
    // Bytes a window must have seen before it ends at all: servers that slow
    // a connection or a request send in bursts of about 16 KiB, which in a
    // window of a few dozen kilobytes would make one rate look half again
    // another's.
    static constexpr std::int64_t window_bytes = 128 * 1024;
    // ... and waits for them at most this many times its length.
    static constexpr int longest_window = 4;
    // A lone transfer shorter than this ends too soon to time a connection.
    static constexpr std::int64_t timed_bytes = 64 * 1024;
    // Joint rate of two streams, relative to one, from which streams add up;
    // the same for a step of more connections against the step before.
    static constexpr double growth = 1.5;
    // How many more transfers a growing step lets run, and the most it lets.
    static constexpr std::size_t step_factor = 4;
    static constexpr std::size_t most_connections = 256;
    // A decision outlives an idle engine by this long, so the next page of a
    // search does not probe again.
    static constexpr clock::duration keep_decision = std::chrono::seconds(10);

    static constexpr long wide_streams = 100; // curl's own default
    static constexpr long narrow_streams = 1;
    static constexpr long middle_streams = 4;
    // Waiting transfers wait at most this long for a recount of the room on
    // the open connections when no transfer came or went.
    static constexpr clock::duration room_recount = std::chrono::milliseconds(10);
    // A transfer without an answer after this long holds back no further
    // connection (a new connection's answer takes a few round trips).
    static constexpr clock::duration stalled_answer = std::chrono::seconds(2);

    static constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

    // An image transfer running in curl.
    struct transfer {
        std::int64_t bytes = 0; // body bytes so far
        long connection = 0;    // tells the connections apart (the local port)
        clock::duration age{};  // since it was let run
        // From its request sent to its first answer byte, once it has any:
        // about one round trip.
        clock::duration request_wait{};
    };

    // An image transfer that ended.
    struct ended_transfer {
        std::int64_t bytes = 0; // of its body
        bool whole = true;      // with a whole good answer
        // From its first answer byte to its last, in curl's own timing.
        clock::duration body_time{};
    };

    // What the engine sees when transfers came or went, and at every time
    // the last decision asks for.
    struct snapshot {
        clock::time_point now;
        std::vector<transfer> running; // images only
        std::size_t waiting = 0;       // images not yet let run
        std::size_t listings = 0;      // running; a listing never waits
        std::vector<ended_transfer> ended; // since the last snapshot
        // What the last listing waited from its request to its first answer
        // byte, if one has ended: a distant mirror needs no probe.
        std::optional<clock::duration> listing_wait;
    };

    struct decision {
        long streams = middle_streams;   // that a connection carries, at most
        std::size_t may_run = unlimited; // images running at once; the rest wait
        // The next snapshot is due at this time at the latest, and at every
        // pass of the engine while `every_pass`; also whenever transfers come
        // or go.
        std::optional<clock::time_point> next_look;
        bool every_pass = false;
    };

    decision decide(const snapshot& s);

    enum class phase { single, pair, grow, settled };
    phase current() const { return phase_; }
    bool probing() const { return phase_ != phase::settled; }

private:
    // The engine got images while none was running or waiting.
    void begin(clock::time_point now, std::optional<clock::duration> request_wait);
    // The engine ran out of images.
    void idle(clock::time_point now);
    // While probing: reads the burst off the snapshot and steps the probe.
    void update(const snapshot& s);
    // Settled on several streams a connection: a further connection opens
    // only once the open ones are full (curl, left to itself, opens one per
    // waiting transfer: 4 streams a connection became 256 connections).
    bool fills_connections_first() const { return !probing() && streams_ > narrow_streams; }
    std::size_t wide_room(const snapshot& s) const;
    std::optional<clock::time_point> next_reading() const;
    void settle(long streams, std::size_t may_run = unlimited);
    void start_pair(clock::time_point now);
    void start_step(clock::time_point now);
    void grow(clock::time_point now, std::size_t running, std::int64_t delivered, double rate);
    void start_window(clock::time_point now, std::int64_t delivered);
    clock::duration window() const;

    phase phase_ = phase::settled;
    bool busy_ = false; // images running or waiting at the last snapshot
    std::int64_t ended_bytes_ = 0; // of the burst's ended images, while probing
    long streams_ = middle_streams;
    clock::time_point probe_started_{};
    std::optional<clock::time_point> idle_since_;
    bool decided_once_ = false;
    // The current probe step's measuring window.
    std::optional<clock::time_point> window_start_;
    clock::time_point window_end_{};
    std::int64_t window_bytes_ = 0;
    double single_rate_ = 0;
    clock::duration first_answer_{}; // from the probe's start to its first body bytes
    clock::time_point step_started_{}; // of the pair or of a growing step
    std::size_t budget_ = unlimited;   // transfers let run at once once settled or growing
    double step_rate_ = 0;             // what the last measured step delivered
};

} // namespace pixiv
