#include "mirror/net/transfer_engine.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "log/failure_report.h"

namespace pixiv {
namespace {

using clock = transfer_engine::clock;

std::int64_t body_bytes(CURL* easy)
{
    return transfer_info<curl_off_t>(easy, CURLINFO_SIZE_DOWNLOAD_T);
}

// From one of curl's time points of a transfer to another, at least `least`.
clock::duration between(CURL* easy, CURLINFO from, CURLINFO to, curl_off_t least)
{
    return std::chrono::microseconds(
        std::max(transfer_info<curl_off_t>(easy, to) - transfer_info<curl_off_t>(easy, from), least));
}

// From the request sent to the first answer byte: a round trip and the server's time.
clock::duration request_wait(CURL* easy)
{
    return between(easy, CURLINFO_PRETRANSFER_TIME_T, CURLINFO_STARTTRANSFER_TIME_T, 0);
}

bool whole_answer(CURL* easy, CURLcode result)
{
    const long status = transfer_info<long>(easy, CURLINFO_RESPONSE_CODE);
    return result == CURLE_OK && status >= 200 && status < 300;
}

// The connection a transfer is on, by its local port; 0 before it has one.
long connection(CURL* easy)
{
    return transfer_info<long>(easy, CURLINFO_LOCAL_PORT);
}

} // namespace

stream_planner::transfer read_transfer(CURL* easy)
{
    stream_planner::transfer t;
    t.bytes = body_bytes(easy);
    t.size = transfer_info<curl_off_t>(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T);
    t.age = std::chrono::microseconds(transfer_info<curl_off_t>(easy, CURLINFO_TOTAL_TIME_T));
    t.connection = connection(easy);
    if (t.bytes > 0) t.request_wait = request_wait(easy);
    return t;
}

transfer_engine& transfer_engine::instance()
{
    static transfer_engine* engine = new transfer_engine; // never destroyed: see the header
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
    if (running_.empty() && waiting_.empty() && listings_.empty() && submitted_.empty()) {
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
}

CURLcode transfer_engine::perform(CURL* easy, turn place, const transfer_terms& terms)
{
    job j{easy, place, terms};
    // A stop wakes the engine to end at once what it keeps from being sent.
    const std::stop_callback woken(terms.stop, [this] {
        stop_asked_ = true;
        curl_multi_wakeup(multi_);
    });
    if (place == turn::in_order && terms.stop.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
    std::unique_lock lock(mutex_);
    if (stopping_) return CURLE_FAILED_INIT;
    // The engine takes every submitted job after the first one's wake-up.
    if (submitted_.empty()) curl_multi_wakeup(multi_);
    submitted_.push_back(&j);
    ++unfinished_;
    j.finished.wait(lock, [&] { return j.done; });
    --unfinished_;
    return j.result;
}

void transfer_engine::set_pace(const download_pace& pace)
{
    std::lock_guard lock(mutex_);
    new_pace_ = pace;
    curl_multi_wakeup(multi_);
}

std::vector<transfer_engine::job*> transfer_engine::take_jobs()
{
    std::lock_guard lock(mutex_);
    if (new_pace_) {
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, new_pace_->max_connections);
        pace_ = *std::exchange(new_pace_, std::nullopt);
    }
    return std::exchange(submitted_, {});
}

bool transfer_engine::take_submitted()
{
    std::vector<job*> jobs = take_jobs();
    if (jobs.empty()) return false;
    transfers_changed_ = true;
    std::size_t taken = 0;
    try {
        // A listing is never held back nor measured: small beside a burst of images.
        for (; taken < jobs.size(); ++taken) {
            job* j = jobs[taken];
            if (j->place == turn::first)
                add(*j, listings_);
            else if (j->terms.stop.stop_requested())
                complete(*j, CURLE_ABORTED_BY_CALLBACK);
            else
                waiting_.push_back(j);
        }
    } catch (...) {
        for (; taken < jobs.size(); ++taken) complete(*jobs[taken], CURLE_OUT_OF_MEMORY);
        throw;
    }
    return true;
}

void transfer_engine::add(job& j, std::vector<CURL*>& in)
{
    in.reserve(in.size() + 1); // may throw; nothing is lost yet
    curl_easy_setopt(j.easy, CURLOPT_PRIVATE, &j);
    if (curl_multi_add_handle(multi_, j.easy) == CURLM_OK)
        in.push_back(j.easy);
    else
        complete(j, CURLE_FAILED_INIT);
}

void transfer_engine::start(job& j)
{
    // Asked right before the request goes out: one that curl held back for a
    // connection is not sent after a stop either.
    curl_easy_setopt(j.easy, CURLOPT_PREREQDATA, &j);
    curl_easy_setopt(
        j.easy, CURLOPT_PREREQFUNCTION, +[](void* self, char*, char*, int, int) {
            job& image = *static_cast<job*>(self);
            image.sent = image.sent || !image.terms.stop.stop_requested();
            return image.sent ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
        });
    j.marked = clock::now();
    add(j, running_);
}

void transfer_engine::finish_completed()
{
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        const bool listing = transfer_info<job*>(easy, CURLINFO_PRIVATE)->place == turn::first;
        if (listing && result == CURLE_OK) seen_.listing_wait = request_wait(easy);
        // Read before the job ends: its handle goes with the request.
        const stream_planner::ended_transfer ended{
            body_bytes(easy), whole_answer(easy, result),
            between(easy, CURLINFO_STARTTRANSFER_TIME_T, CURLINFO_TOTAL_TIME_T, 1)};
        std::erase(listing ? listings_ : running_, easy);
        end_transfer(easy, result);
        if (!listing) seen_.ended.push_back(ended); // may throw: the job has its answer already
    }
}

void transfer_engine::plan()
{
    const auto now = clock::now();
    if (transfers_changed_ || decision_.every_pass || (decision_.next_look && now >= *decision_.next_look)) {
        seen_.now = now;
        seen_.running.clear();
        for (CURL* easy : running_) seen_.running.push_back(read_transfer(easy));
        seen_.waiting = waiting_.size();
        seen_.listings.clear();
        for (CURL* easy : listings_) seen_.listings.push_back(connection(easy));
        decision_ = planner_.decide(seen_);
        transfers_changed_ = false;
        seen_.ended.clear();
        // curl reads the cap as it looks for a connection for a new transfer.
        curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, decision_.streams);
    }
    while (!waiting_.empty() && running_.size() < decision_.may_run && may_start_under_rate(now)) {
        start(*waiting_.front());
        waiting_.pop_front();
    }
}

bool transfer_engine::end_transfer(CURL* easy, CURLcode result)
{
    curl_multi_remove_handle(multi_, easy);
    transfers_changed_ = true;
    complete(*transfer_info<job*>(easy, CURLINFO_PRIVATE), result);
    return true;
}

void transfer_engine::end_unsent()
{
    if (!stop_asked_.exchange(false)) return;
    const auto stopped = [](const job& j) { return !j.sent && j.terms.stop.stop_requested(); };
    std::erase_if(waiting_, [&](job* j) { return stopped(*j) && (complete(*j, CURLE_ABORTED_BY_CALLBACK), true); });
    std::erase_if(running_, [&](CURL* easy) {
        return stopped(*transfer_info<job*>(easy, CURLINFO_PRIVATE)) && end_transfer(easy, CURLE_ABORTED_BY_CALLBACK);
    });
}

// curl counts a stall from a transfer's start, so an image behind the other
// streams of its connection failed for the program's own queueing. Here the
// count restarts while an image has no connection, or no byte while another
// on its connection moves: it has not had its turn.
void transfer_engine::end_stalled(clock::time_point now)
{
    if (now < next_stall_check_) return;
    next_stall_check_ = now + std::chrono::milliseconds(250);
    std::vector<long> moving;
    for (CURL* easy : running_) {
        job& j = *transfer_info<job*>(easy, CURLINFO_PRIVATE);
        const std::int64_t bytes = body_bytes(easy);
        if (bytes > j.bytes) moving.push_back(connection(easy));
        j.bytes = bytes;
    }
    std::erase_if(running_, [&](CURL* easy) {
        job& j = *transfer_info<job*>(easy, CURLINFO_PRIVATE);
        if (j.terms.stall_time.count() <= 0) return false;
        const long on = connection(easy);
        const bool its_turn = on != 0 && (j.bytes > 0 || std::ranges::find(moving, on) == moving.end());
        const bool moved = j.bytes - j.marked_bytes >= j.terms.stall_bytes_per_second * j.terms.stall_time.count();
        if (!its_turn || moved) std::tie(j.marked, j.marked_bytes) = std::pair(now, j.bytes);
        return now - j.marked >= j.terms.stall_time && end_transfer(easy, CURLE_OPERATION_TIMEDOUT);
    });
}

// Under a rate, no image starts while the budget is spent, nor while another
// has had no bytes yet: they start one by one as the bytes show room.
bool transfer_engine::may_start_under_rate(clock::time_point now) const
{
    if (pace_.rate_limit <= 0) return true;
    if (budget_.owed(now, pace_.rate_limit) > clock::duration::zero()) return false;
    return std::ranges::none_of(running_, [](CURL* easy) { return body_bytes(easy) == 0; });
}

int transfer_engine::poll_timeout_ms() const
{
    constexpr int longest = 1000;
    std::optional<clock::time_point> look = decision_.next_look;
    if (pace_.rate_limit > 0 && !waiting_.empty()) {
        // Woken when the budget is back; an image's first bytes wake it anyway.
        const clock::time_point now = clock::now();
        const clock::time_point back = now + budget_.owed(now, pace_.rate_limit);
        look = std::min(look.value_or(back), back);
    }
    if (!look) return longest;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*look - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, longest));
}

void transfer_engine::complete(job& j, CURLcode result)
{
    // Under the lock: the waiter destroys `j` as soon as it sees `done`.
    std::lock_guard lock(mutex_);
    j.result = result;
    j.done = true;
    j.finished.notify_one();
}

void transfer_engine::run()
{
    while (!stopping_) {
        pass_bytes_ = 0;
        ++passes_;
        // Nothing thrown may end this thread, or every transfer would wait for ever.
        if (!run_or_report("transfer engine", [this] { step(); })) fail_unadmitted();
        std::this_thread::sleep_for(gather_after(pass_bytes_, !running_.empty()));
        curl_multi_poll(multi_, nullptr, 0, poll_timeout_ms(), nullptr);
    }
}

void transfer_engine::step()
{
    // What came is planned for before curl connects it: a listing must find
    // the stream cap that counts it, or curl opens it a connection of its own.
    const bool taken = take_submitted();
    end_unsent();
    if (taken) plan();
    int still_running = 0;
    if (CURLMcode rc = curl_multi_perform(multi_, &still_running); rc != CURLM_OK)
        std::cerr << "transfer engine: " << curl_multi_strerror(rc) << '\n';
    finish_completed();
    end_stalled(clock::now());
    plan();
}

void transfer_engine::fail_unadmitted()
{
    for (job* j : take_jobs()) complete(*j, CURLE_OUT_OF_MEMORY);
    for (job* j : waiting_) complete(*j, CURLE_OUT_OF_MEMORY);
    waiting_.clear();
}

} // namespace pixiv
