#include "mirror/net/transfer_engine.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "log/failure_report.h"

namespace pixiv {
namespace {

using clock = stream_planner::clock;

// How long waiting transfers wait at most for a recount of the room on the
// open connections when no transfer came or went.
constexpr auto room_recount = std::chrono::milliseconds(10);
// A transfer without an answer after this long holds back no further
// connection (a new connection's answer takes a few round trips).
constexpr auto stalled_answer = std::chrono::seconds(2);

std::int64_t body_bytes(CURL* easy)
{
    curl_off_t bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    return bytes;
}

// Body rate of an ended transfer from curl's own clock: from its first
// answer byte to its last.
std::optional<double> body_rate(CURL* easy, std::int64_t bytes)
{
    curl_off_t total = 0, first = 0;
    curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total);
    curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &first);
    if (bytes < stream_planner::timed_bytes) return std::nullopt;
    const curl_off_t micros = total > first ? total - first : 1;
    return static_cast<double>(bytes) * 1e6 / static_cast<double>(micros);
}

// From the request sent to the first answer byte: a round trip and the
// server's own time, whatever the connection's set-up took before.
clock::duration request_wait(CURL* easy)
{
    curl_off_t sent = 0, first = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
    curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &first);
    return std::chrono::microseconds(first > sent ? first - sent : 0);
}

bool whole_answer(CURL* easy, CURLcode result)
{
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return result == CURLE_OK && status >= 200 && status < 300;
}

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
    thread_ = std::thread([this] { run(); });
    std::atexit([] { instance().stop(); });
}

void transfer_engine::stop()
{
    stopping_ = true;
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    if (running_.empty() && waiting_.empty() && firsts_.empty() && submitted_.empty()) {
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
}

CURLcode transfer_engine::perform(CURL* easy, turn place)
{
    job j;
    j.easy = easy;
    j.place = place;
    std::unique_lock lock(mutex_);
    if (stopping_) return CURLE_FAILED_INIT;
    submitted_.push_back(&j);
    curl_multi_wakeup(multi_);
    j.finished.wait(lock, [&] { return j.done; });
    return j.result;
}

void transfer_engine::take_submitted()
{
    std::vector<job*> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs.swap(submitted_);
    }
    if (jobs.empty()) return;
    const bool images =
        std::any_of(jobs.begin(), jobs.end(), [](job* j) { return j->place == turn::in_order; });
    if (images && running_.empty() && waiting_.empty()) {
        planner_.begin(clock::now(), last_first_wait_);
        ended_bytes_ = 0;
    }
    transfers_changed_ = true;
    std::size_t taken = 0;
    try {
        for (; taken < jobs.size(); ++taken) {
            job* j = jobs[taken];
            if (j->place == turn::in_order) {
                waiting_.push_back(j);
                continue;
            }
            // Never held back, and not what the planner measures: one at a
            // time from the command, each small beside a burst of images.
            firsts_.reserve(firsts_.size() + 1);
            if (!add(*j)) continue;
            firsts_.push_back(j->easy);
        }
    } catch (...) {
        for (; taken < jobs.size(); ++taken) complete(*jobs[taken], CURLE_OUT_OF_MEMORY);
        throw;
    }
}

bool transfer_engine::add(job& j)
{
    // The handle carries its job, so an ended transfer finds it at once.
    curl_easy_setopt(j.easy, CURLOPT_PRIVATE, &j);
    if (curl_multi_add_handle(multi_, j.easy) == CURLM_OK) return true;
    complete(j, CURLE_FAILED_INIT);
    return false;
}

void transfer_engine::admit_waiting()
{
    // curl reads the cap each time it looks for a connection for a new
    // transfer, so a change applies to the transfers admitted from now on.
    long streams = planner_.streams_per_connection();
    // The probe's first two images must share one connection, as it
    // expects; a listing under way takes a stream of it too.
    using phase = stream_planner::phase;
    if (planner_.current() == phase::single || planner_.current() == phase::pair)
        streams += static_cast<long>(firsts_.size());
    if (streams != streams_applied_) {
        curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, streams);
        streams_applied_ = streams;
    }
    if (waiting_.empty()) return;
    std::size_t room = planner_.may_run();
    if (planner_.fills_connections_first()) {
        const auto now = clock::now();
        if (!transfers_changed_ && now - room_counted_ < room_recount) return;
        transfers_changed_ = false;
        room_counted_ = now;
        room = std::min(room, wide_room());
    }
    while (!waiting_.empty() && running_.size() < room) {
        running_.reserve(running_.size() + 1); // may throw; nothing is lost yet
        job* j = waiting_.front();
        waiting_.pop_front();
        if (add(*j)) running_.push_back(j->easy);
    }
}

std::size_t transfer_engine::wide_room() const
{
    // curl gives every transfer that finds the open connections full a new
    // connection of its own, even while another one is being set up, so a
    // burst would open one per waiting transfer. Here one more connection
    // opens only once every running transfer has its answer flowing; the
    // others wait for streams on the connections known to carry them.
    const std::size_t streams = static_cast<std::size_t>(planner_.streams_per_connection());
    // All of them fit on one connection: nothing to count.
    if (running_.size() + waiting_.size() <= streams) return running_.size() + waiting_.size();
    std::vector<long> connections;
    bool unanswered = false;
    for (CURL* easy : running_) {
        if (body_bytes(easy) == 0) {
            // One that has waited this long is stalled, not about to answer:
            // it must not keep the others from a further connection.
            curl_off_t waited = 0;
            curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &waited);
            if (std::chrono::microseconds(waited) < stalled_answer) unanswered = true;
            continue;
        }
        long port = 0; // the local port tells the connections apart
        curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &port);
        if (std::find(connections.begin(), connections.end(), port) == connections.end())
            connections.push_back(port);
    }
    std::size_t room = streams * std::max<std::size_t>(1, connections.size());
    if (!unanswered && running_.size() >= room) room = running_.size() + 1;
    return room;
}

void transfer_engine::finish_completed(stream_planner::reading& reading)
{
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        job* j = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &j);
        curl_multi_remove_handle(multi_, easy);
        if (j->place == turn::first) {
            if (result == CURLE_OK) last_first_wait_ = request_wait(easy);
            std::erase(firsts_, easy);
            complete(*j, result);
            continue;
        }
        if (planner_.probing()) {
            const std::int64_t bytes = body_bytes(easy);
            ended_bytes_ += bytes;
            if (!whole_answer(easy, result)) reading.failed = true;
            else if (auto rate = body_rate(easy, bytes)) reading.ended_rate = rate;
            else reading.ended_short = true;
        }
        std::erase(running_, easy);
        transfers_changed_ = true;
        complete(*j, result);
    }
}

void transfer_engine::read_running(stream_planner::reading& reading) const
{
    reading.running = static_cast<int>(running_.size());
    reading.delivered = ended_bytes_;
    reading.request_wait = last_first_wait_;
    for (CURL* easy : running_) {
        const std::int64_t bytes = body_bytes(easy);
        reading.delivered += bytes;
        if (bytes == 0) continue;
        ++reading.receiving;
        const auto wait = request_wait(easy);
        if (!reading.request_wait || wait < *reading.request_wait) reading.request_wait = wait;
    }
}

int transfer_engine::poll_timeout_ms() const
{
    constexpr int longest = 1000;
    auto next = planner_.next_reading();
    // Transfers wait for room that only a recount can find.
    if (!waiting_.empty() && planner_.fills_connections_first()) {
        const auto recount = room_counted_ + room_recount;
        next = next ? std::min(*next, recount) : recount;
    }
    if (!next) return longest;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, longest));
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
        // Nothing thrown may end this thread: every transfer of the process
        // would wait for ever. A failure fails the transfers it touched.
        if (!run_or_report("transfer engine", [this] { step(); })) fail_unadmitted();
        curl_multi_poll(multi_, nullptr, 0, poll_timeout_ms(), nullptr);
    }
}

void transfer_engine::step()
{
    take_submitted();
    admit_waiting();
    int still_running = 0;
    if (CURLMcode rc = curl_multi_perform(multi_, &still_running); rc != CURLM_OK)
        std::cerr << "transfer engine: " << curl_multi_strerror(rc) << '\n';
    stream_planner::reading reading;
    finish_completed(reading);
    if (planner_.probing()) {
        reading.now = clock::now();
        read_running(reading);
        planner_.update(reading);
        admit_waiting();
    }
    if (running_.empty() && waiting_.empty()) planner_.idle(clock::now());
}

void transfer_engine::fail_unadmitted()
{
    // What runs in curl carries on; what waits outside it is told of the failure.
    std::vector<job*> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs.swap(submitted_);
    }
    for (job* j : waiting_) complete(*j, CURLE_OUT_OF_MEMORY);
    for (job* j : jobs) complete(*j, CURLE_OUT_OF_MEMORY);
    waiting_.clear();
}

} // namespace pixiv
