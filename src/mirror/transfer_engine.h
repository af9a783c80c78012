#pragma once
// One thread that runs every pooled transfer of the process through a single
// curl multi handle. Its connection cache is what lets transfers from many
// worker threads share connections, which plain easy handles on separate
// threads cannot do.

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace pixiv {

class transfer_engine {
public:
    // Started on first use. Never destroyed, since detached workers may still
    // be waiting on it while static objects go; at exit its thread is stopped
    // before OpenSSL tears its state down (see stop()).
    static transfer_engine& instance();

    // Runs a fully configured easy handle to its end and gives curl's result.
    // Blocks the calling thread only; the handle stays the caller's.
    CURLcode perform(CURL* easy);

private:
    struct job {
        CURL* easy;
        CURLcode result = CURLE_OK;
        bool done = false;
        std::condition_variable finished; // one per job: no herd of woken waiters
    };

    transfer_engine();
    // Ends the engine's thread and, when no transfer is left, closes its
    // connections. Runs as an exit handler registered after OpenSSL's, so
    // before it: the thread must not touch a TLS connection after that.
    void stop();
    void run();
    void start_submitted();
    void finish_completed();

    CURLM* multi_;
    std::mutex mutex_;
    void complete(job& j, CURLcode result);
    std::vector<job*> submitted_;
    std::size_t running_ = 0; // engine thread only, and stop() once it has ended
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

} // namespace pixiv
