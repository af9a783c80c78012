#pragma once
// One thread that runs every pooled transfer of the process through a single
// curl multi handle. Its connection cache is what lets transfers from many
// worker threads share connections, which plain easy handles on separate
// threads cannot do.

#include <curl/curl.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace pixiv {

class transfer_engine {
public:
    // Started on first use; lives until the process ends, since detached
    // workers may still be waiting on it while static objects are destroyed.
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
    void run();
    void start_submitted();
    void finish_completed();

    CURLM* multi_;
    std::mutex mutex_;
    void complete(job& j, CURLcode result);
    std::vector<job*> submitted_;
    std::vector<job*> running_;
    std::thread thread_;
};

} // namespace pixiv
