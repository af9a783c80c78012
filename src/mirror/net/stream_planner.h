#pragma once
// The transfer engine's connection policy: how many images run at once and
// how many HTTP/2 streams a connection carries, decided from the engine's
// snapshots by a short probe of a few states at each burst (the states and the
// measurements behind them: docs/stream-planner.md). Pure bookkeeping: no
// clock or network of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace pixiv {

// What the planner's decisions turn on; the tests vary them.
struct stream_tuning {
    using duration = std::chrono::steady_clock::duration;
    double fast_rate = 50e6; // bytes a second from which a connection is unslowed
    // A step measures at least this long once its streams receive.
    duration shortest_window = std::chrono::milliseconds(30);
    // A first answer this late is a distant mirror's: many streams on one
    // connection at once, measured over a few round trips.
    duration distant_wait = std::chrono::milliseconds(20);
    long distant_streams = 16;
    int distant_rounds = 4;
    // Its images stay on that connection: it takes them while they have at
    // most this much yet to carry, `middle_streams` before any size is told.
    std::int64_t distant_bytes = 8 << 20;
    duration probe_limit = std::chrono::seconds(2); // a probe longer gives way
    std::int64_t early_bytes = 256 * 1024;          // before a fast rate ends a window early
    // Before a window ends at all, for at most `longest_window` windows:
    // slowed servers send in bursts.
    std::int64_t window_bytes = 128 * 1024;
    int longest_window = 4;
    std::int64_t timed_bytes = 64 * 1024; // a lone transfer shorter ends too soon to time
    // From this ratio streams (or a step's connections) add up; each added
    // connection must also carry this share of the earlier ones'.
    double growth = 1.5;
    double proportional = 0.75;
    std::size_t step_factor = 4; // more connections each growing step
    std::size_t most_connections = 256;
    // A decision outlives an idle engine this long: the next page is not probed.
    duration keep_decision = std::chrono::seconds(10);
    long wide_streams = 100; // curl's own default
    long narrow_streams = 1;
    long middle_streams = 4; // also on each connection a spreading step adds
    // Waiting transfers are looked at again this soon when nothing changes.
    duration room_recount = std::chrono::milliseconds(10);
    // A transfer without an answer this long holds back no further connection.
    duration stalled_answer = std::chrono::seconds(2);
};

class stream_planner {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

    explicit stream_planner(const stream_tuning& tuning = {}) : tune_(tuning) { now_.streams = tuning.middle_streams; }

    // An image transfer running in curl.
    struct transfer {
        std::int64_t bytes = 0;         // body bytes so far
        long connection = 0;            // tells the connections apart (the local port; 0 before it has one)
        clock::duration age{};          // since it was let run
        clock::duration request_wait{}; // from request to first answer byte: about a round trip
        std::int64_t size = -1;         // of its body, as its answer announced it; -1 before or without that
    };
    struct ended_transfer {
        std::int64_t bytes = 0;      // of its body
        bool whole = true;           // with a whole good answer
        clock::duration body_time{}; // from its first answer byte to its last, in curl's timing
    };
    // What the engine sees when transfers came or went, and at every time
    // the last decision asks for.
    struct snapshot {
        clock::time_point now;
        std::vector<transfer> running;               // images only
        std::size_t waiting = 0;                     // images not yet let run
        std::vector<long> listings;                  // running, by connection; a listing never waits
        std::vector<ended_transfer> ended;           // since the last snapshot
        std::optional<clock::duration> listing_wait; // the last listing's request wait
    };
    struct decision {
        long streams = 4;                // that a connection carries, at most
        std::size_t may_run = unlimited; // images running at once; the rest wait
        // The next snapshot is due then at the latest, also whenever transfers
        // come or go, and at every pass of the engine while `every_pass`.
        std::optional<clock::time_point> next_look;
        bool every_pass = false;
    };

    // The probe's states; docs/stream-planner.md tells what each runs and where it leads.
    enum class phase { single, pair, distant, growing, spreading, settled };

    // A step's measuring window: opened at `start` with the burst's body bytes then.
    struct rate_window {
        clock::time_point start, end;
        std::int64_t bytes = 0;
    };
    // All the planner keeps between snapshots.
    struct state {
        phase at = phase::settled;
        long streams = 4;
        std::size_t may_run = unlimited;
        std::size_t connections = 1; // a growing step wants; distant: windows measured
        double step_ratio = 1;       // of a growing step's connections to the step before's
        double step_rate = 0;        // what the last measured step delivered
        std::size_t step_images = 0; // and the images it ran
        clock::time_point probe_started{}, step_started{};
        clock::duration window_length{}; // the first answer's wait, or a few round trips
        std::optional<rate_window> window;
        // The pair's second stream waited behind the first: more streams only queue.
        bool queues_streams = false;
        bool busy = false; // images running or waiting at the last snapshot
        bool decided_once = false;
        std::optional<clock::time_point> idle_since;
        std::int64_t ended_bytes = 0; // of the burst's ended images
        std::size_t ended_whole = 0;  // of them, with a whole answer
    };

    // The one transition function.
    static std::pair<state, decision> transition(const stream_tuning& tune, state from, const snapshot& s);

    decision decide(const snapshot& s)
    {
        auto [next, d] = transition(tune_, now_, s);
        now_ = std::move(next);
        return d;
    }
    phase current() const { return now_.at; }
    bool probing() const { return now_.at != phase::settled; }

private:
    stream_tuning tune_;
    state now_;
};

} // namespace pixiv
