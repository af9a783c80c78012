#pragma once
// The transfer engine's whole connection policy: how many image transfers may
// run at once and how many HTTP/2 streams one connection carries, decided from
// snapshots of the transfers that the engine takes. Each burst starts with a
// short probe, a few states that each measure one way of carrying the images:
// one connection for all where streams add up or nothing slows it, more
// connections where each one is held to a rate (the steps and measurements
// behind them: docs/benchmarks.md, "How many connections"). Pure bookkeeping
// on what the engine reads; no clock or network of its own.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace pixiv {

// What the planner's decisions turn on; the tests vary them.
struct stream_tuning {
    using duration = std::chrono::steady_clock::duration;
    // Body rate above which a connection is taken as unslowed (bytes per second).
    double fast_rate = 50e6;
    // A probe step measures at least this long once its streams receive; a
    // slower first answer (a distant mirror) makes it longer.
    duration shortest_window = std::chrono::milliseconds(30);
    // A request that waits this long for its answer on an open connection
    // goes to a distant mirror: one image alone would hold the burst back for
    // round trips, so the probe starts with `distant_streams` on one
    // connection and measures over `distant_rounds` round trips.
    duration distant_wait = std::chrono::milliseconds(20);
    long distant_streams = 16;
    int distant_rounds = 4;
    // The images on that connection stay there once more connections open,
    // so it takes them only while the bytes it has yet to carry, as their
    // answers announced them, stay under this; before any answer tells a
    // size, `middle_streams` start. Sixteen originals of 10 MB would keep it
    // busy long after every other connection had finished.
    std::int64_t distant_bytes = 8 << 20;
    // A probe that has not settled by then (a slow server, say) gives way.
    duration probe_limit = std::chrono::seconds(2);
    // Bytes a window must have seen before a fast rate ends it early.
    std::int64_t early_bytes = 256 * 1024;
    // Bytes a window must have seen before it ends at all, for at most
    // `longest_window` times its length: servers that slow a connection or a
    // request send in bursts of about 16 KiB, which in a window of a few dozen
    // kilobytes would make one rate look half again another's.
    std::int64_t window_bytes = 128 * 1024;
    int longest_window = 4;
    // A lone transfer shorter than this ends too soon to time a connection.
    std::int64_t timed_bytes = 64 * 1024;
    // Joint rate of two streams, relative to one, from which streams add up;
    // the same for a step of more connections against the step before, which
    // also needs each added connection to carry this share of what the
    // earlier ones did (less, and the path filled up on this step).
    double growth = 1.5;
    double proportional = 0.75;
    // How many times more connections a growing step opens, and the most.
    std::size_t step_factor = 4;
    std::size_t most_connections = 256;
    // A decision outlives an idle engine by this long, so the next page of a
    // search does not probe again.
    duration keep_decision = std::chrono::seconds(10);
    long wide_streams = 100; // curl's own default
    long narrow_streams = 1;
    long middle_streams = 4; // also on each connection a distant growing step adds
    // Waiting transfers wait at most this long for a recount of the room on
    // the open connections when no transfer came or went.
    duration room_recount = std::chrono::milliseconds(10);
    // A transfer without an answer after this long holds back no further
    // connection (a new connection's answer takes a few round trips).
    duration stalled_answer = std::chrono::seconds(2);
};

class stream_planner {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

    explicit stream_planner(const stream_tuning& tuning = {}) : tune_(tuning), streams_(tuning.middle_streams) {}

    // An image transfer running in curl.
    struct transfer {
        std::int64_t bytes = 0;         // body bytes so far
        long connection = 0;            // tells the connections apart (the local port; 0 before it has one)
        clock::duration age{};          // since it was let run
        clock::duration request_wait{}; // from request to first answer byte: about a round trip
        std::int64_t size = -1;         // of its body, as its answer announced it; -1 before or without that
    };

    // An image transfer that ended.
    struct ended_transfer {
        std::int64_t bytes = 0;      // of its body
        bool whole = true;           // with a whole good answer
        clock::duration body_time{}; // from its first answer byte to its last, in curl's timing
    };

    // What the engine sees when transfers came or went, and at every time
    // the last decision asks for.
    struct snapshot {
        clock::time_point now;
        std::vector<transfer> running; // images only
        std::size_t waiting = 0;       // images not yet let run
        std::vector<long> listings;    // running, by connection; a listing never waits
        std::vector<ended_transfer> ended; // since the last snapshot
        // The last listing's request wait, if one has ended: a first round trip.
        std::optional<clock::duration> listing_wait;
    };

    struct decision {
        long streams = 4;                // that a connection carries, at most
        std::size_t may_run = unlimited; // images running at once; the rest wait
        // The next snapshot is due then at the latest, also whenever transfers
        // come or go, and at every pass of the engine while `every_pass`.
        std::optional<clock::time_point> next_look;
        bool every_pass = false;
    };

    decision decide(const snapshot& s);

    // The probe's states. single: the first image alone on one connection;
    // pair: two streams on it; distant: many streams on it, the mirror being
    // far; growing: a few times more connections each step (one stream each,
    // or a few at a distance); settled: decided until the engine idles.
    enum class phase { single, pair, distant, growing, settled };
    phase current() const { return phase_; }
    bool probing() const { return phase_ != phase::settled; }

private:
    // A probe step's measuring window: when it opened, with the burst's body
    // bytes then, and when it is due to end.
    struct rate_window {
        clock::time_point start, end;
        std::int64_t bytes = 0;
    };
    // A connection, with the images and listings on it, and whether an
    // image has its answer.
    struct carried {
        long connection = 0;
        std::size_t transfers = 0, listings = 0;
        bool answering = false;
    };
    // What a snapshot tells, read once.
    struct reading {
        bool failed = false, ended_short = false;
        std::optional<double> ended_rate; // of an ended image long enough to time
        std::int64_t delivered = 0;       // the burst's body bytes so far
        std::size_t receiving = 0;
        bool unanswered = false; // a running transfer awaits its answer, not stalled
        std::vector<carried> carrying; // connections that transfers are on
        std::optional<clock::duration> request_wait; // the shortest known
        // The sizes the burst's images told: those that ended whole, and those
        // running whose answers announced one; and what those have yet to carry.
        bool told_any = false; // an answer began or an image ended whole
        std::int64_t told_bytes = 0, left = 0;
        std::size_t sized = 0, unsized = 0;
    };

    void begin(clock::time_point now, std::optional<clock::duration> request_wait);
    void idle(clock::time_point now);
    reading read(const snapshot& s);
    // The one transition function: steps the probe on what a snapshot shows.
    void advance(const snapshot& s, const reading& r);
    void measured(const snapshot& s, double rate, std::int64_t delivered);
    // Enters a state, with the streams a connection carries and the images
    // let run in it.
    void enter(phase p, clock::time_point now, long streams, std::size_t may_run)
    {
        std::tie(phase_, streams_, budget_, step_started_) = std::tie(p, streams, may_run, now);
        window_.reset();
    }
    void settle(long streams, std::size_t may_run = unlimited)
    {
        enter(phase::settled, {}, streams, may_run);
        decided_once_ = true;
    }
    void go_distant(clock::time_point now, clock::duration round_trip);
    // Images the open connections and those the state wants take at once.
    std::size_t room(const snapshot& s, const reading& r) const;
    // Images the distant probe's one connection takes, by their sizes.
    std::size_t distant_room(const snapshot& s, const reading& r) const;
    static std::size_t answering(const reading& r); // connections with answers
    static carried& carrier(reading& r, long connection);
    std::optional<clock::time_point> next_reading() const;
    clock::duration window() const { return std::max(tune_.shortest_window, window_length_); }
    long stop_gap() const { return distant_ ? tune_.wide_streams : tune_.middle_streams; }
    bool spreading() const { return phase_ == phase::growing && distant_; }

    stream_tuning tune_;
    phase phase_ = phase::settled;
    long streams_;
    std::size_t budget_ = unlimited; // images let run at once
    std::size_t connections_ = 1;    // that a growing step wants
    double step_ratio_ = 1;          // of its connections to the step before's
    bool distant_ = false;           // the probe's mirror
    bool busy_ = false;              // images running or waiting at the last snapshot
    bool decided_once_ = false;
    std::optional<clock::time_point> idle_since_;
    clock::time_point probe_started_{};
    clock::time_point step_started_{};  // of the current state
    clock::duration window_length_{}; // the first answer's wait, or a few round trips to a distant mirror
    std::optional<rate_window> window_; // the current step's
    std::int64_t ended_bytes_ = 0;      // of the burst's ended images
    std::size_t ended_whole_ = 0;       // of them, with a whole answer
    double step_rate_ = 0;              // what the last measured step delivered
};

} // namespace pixiv
