#include "mirror/transfer_engine.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace pixiv {
namespace {

// HTTP/2 streams carried by one connection before the engine opens another.
// Many streams on few connections is cheapest when connections are fast, but
// where a network path slows each connection, images queued behind one
// connection crawl. Measured on a 300-image search (bench/download):
// 100 streams took 12 s with connections held to 2 MiB/s, 4 streams 0.7 s,
// at a cost of about 0.1 s and more handshakes when nothing is slowed.
constexpr long streams_per_connection = 4;

} // namespace

transfer_engine& transfer_engine::instance()
{
    // Never destroyed: see the header.
    static transfer_engine* engine = new transfer_engine;
    return *engine;
}

transfer_engine::transfer_engine() : multi_(curl_multi_init())
{
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, streams_per_connection);
    thread_ = std::thread([this] { run(); });
    std::atexit([] { instance().stop(); });
}

void transfer_engine::stop()
{
    stopping_ = true;
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    if (running_ == 0 && submitted_.empty()) {
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
}

CURLcode transfer_engine::perform(CURL* easy)
{
    job j;
    j.easy = easy;
    std::unique_lock lock(mutex_);
    if (stopping_) return CURLE_FAILED_INIT;
    submitted_.push_back(&j);
    curl_multi_wakeup(multi_);
    j.finished.wait(lock, [&] { return j.done; });
    return j.result;
}

void transfer_engine::start_submitted()
{
    std::vector<job*> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs.swap(submitted_);
    }
    for (job* j : jobs) {
        // The handle carries its job, so a finished transfer finds it at once.
        curl_easy_setopt(j->easy, CURLOPT_PRIVATE, j);
        if (curl_multi_add_handle(multi_, j->easy) != CURLM_OK) {
            complete(*j, CURLE_FAILED_INIT);
            continue;
        }
        ++running_;
    }
}

void transfer_engine::finish_completed()
{
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        job* j = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &j);
        curl_multi_remove_handle(multi_, easy);
        --running_;
        complete(*j, result);
    }
}

void transfer_engine::complete(job& j, CURLcode result)
{
    // Notified under the lock: the waiter owns `j` and may destroy it as soon
    // as it sees `done`.
    std::lock_guard lock(mutex_);
    j.result = result;
    j.done = true;
    j.finished.notify_one();
}

void transfer_engine::run()
{
    while (!stopping_) {
        start_submitted();
        int still_running = 0;
        if (CURLMcode rc = curl_multi_perform(multi_, &still_running); rc != CURLM_OK)
            std::cerr << "transfer engine: " << curl_multi_strerror(rc) << '\n';
        finish_completed();
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
}

} // namespace pixiv
