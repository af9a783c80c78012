#pragma once
// One thread that runs every transfer of the process through one curl multi
// handle, whose connections all share. The stream planner decides how many
// images run and how many streams a connection carries; the others wait here
// in the order they came.

#include "config/run_config.h"
#include "mirror/net/rate_budget.h"
#include "mirror/net/stream_planner.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace pixiv {

// One of the figures curl keeps about a transfer.
template <typename T>
T transfer_info(CURL* easy, CURLINFO what)
{
    T value{};
    curl_easy_getinfo(easy, what, &value);
    return value;
}

// What the stream planner sees of a transfer in curl, read at each snapshot.
stream_planner::transfer read_transfer(CURL* easy);

// How long the engine waits after a pass before it polls again. Each pass
// costs a poll, curl's look at every transfer and a switch of threads: after
// one that took in little while images run, more gathers in the kernel for a
// millisecond (all a new request or a stop waits longer). A pass that took in
// much is a fast transfer's, which a wait would only slow.
constexpr std::chrono::microseconds gather_after(std::size_t pass_bytes, bool images_running)
{
    constexpr std::size_t trickle_bytes = 64 * 1024;
    return images_running && pass_bytes < trickle_bytes ? std::chrono::milliseconds(1) : std::chrono::microseconds(0);
}

// What an image is held to beside curl's options: once `stop` is asked for
// it is not sent, and it fails once it has had less than
// `stall_bytes_per_second` for `stall_time` since it had its turn.
struct transfer_terms {
    std::stop_token stop;
    long stall_bytes_per_second = 0;
    std::chrono::seconds stall_time{0};
};

class transfer_engine {
public:
    using clock = stream_planner::clock;
    // Started on first use; never destroyed, since detached workers may still
    // wait on it at exit (see stop()).
    static transfer_engine& instance();

    // Behind the transfers waiting for room, or ahead of all (not measured).
    enum class turn { in_order, first };

    // Runs a fully configured easy handle to its end and gives curl's result,
    // CURLE_ABORTED_BY_CALLBACK for an image stopped before it was sent.
    // Blocks the calling thread only; the handle stays the caller's.
    CURLcode perform(CURL* easy, turn place, const transfer_terms& terms = {});
    // Holds every transfer from now on.
    void set_pace(const download_pace& pace);

    // Transfers handed to perform() not ended yet: what a test waits on.
    std::size_t unfinished() const { return unfinished_.load(); }
    // Passes of curl over the transfers since the engine started: what a test counts.
    std::size_t passes() const { return passes_.load(); }

    // From a write callback, on the engine's thread: `bytes` of a body came,
    // which the run's rate counts. Without a rate, not even the clock is read.
    void received(std::size_t bytes)
    {
        pass_bytes_ += bytes;
        if (pace_.rate_limit > 0) budget_.spend(clock::now(), static_cast<std::int64_t>(bytes), pace_.rate_limit);
    }

private:
    struct job {
        CURL* easy;
        turn place;
        const transfer_terms& terms;
        CURLcode result = CURLE_OK;
        bool done = false;
        std::condition_variable finished{}; // one per job: no herd of woken waiters
        // Engine thread only: whether its request went out; its body bytes at
        // the last look, and since when it has had less than its stall limit.
        bool sent = false;
        std::int64_t bytes = 0, marked_bytes = 0;
        clock::time_point marked{};
    };

    transfer_engine();
    // Ends the thread and, with no transfer left, closes the connections. An
    // exit handler registered after OpenSSL's, so it runs before OpenSSL's.
    void stop();
    void run();
    void step();
    void fail_unadmitted();
    std::vector<job*> take_jobs(); // all of submitted_, the new pace applied
    bool take_submitted();         // whether it took any
    // To curl, its handle noted `in` a list; a refused one ends.
    void add(job& j, std::vector<CURL*>& in);
    void start(job& j); // an image, into running_
    void finish_completed();
    void plan();
    // Ends the images a stop keeps from being sent, and those that stalled.
    void end_unsent();
    void end_stalled(clock::time_point now);
    bool end_transfer(CURL* easy, CURLcode result); // true, for erase_if: it is to leave its list
    bool may_start_under_rate(clock::time_point now) const;
    int poll_timeout_ms() const;
    void complete(job& j, CURLcode result);

    CURLM* multi_;
    std::mutex mutex_;
    std::vector<job*> submitted_;           // under mutex_
    std::optional<download_pace> new_pace_; // under mutex_

    // Engine thread only, and stop() once that thread has ended.
    std::deque<job*> waiting_;    // taken from submitted_, not yet running
    std::vector<CURL*> running_;  // images in the multi handle
    std::vector<CURL*> listings_; // turn::first transfers, in the multi handle at once
    stream_planner planner_;
    stream_planner::snapshot seen_;     // what ended since the last snapshot, and the last listing's wait
    stream_planner::decision decision_; // the last one, carried out
    bool transfers_changed_ = true;     // transfers came or went since the last snapshot
    download_pace pace_;
    rate_budget budget_;
    clock::time_point next_stall_check_{};
    std::size_t pass_bytes_ = 0; // body bytes the last pass took in

    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stop_asked_{false}; // a transfer's stop, since the engine last looked
    std::atomic<std::size_t> unfinished_{0};
    std::atomic<std::size_t> passes_{0};
};

} // namespace pixiv
