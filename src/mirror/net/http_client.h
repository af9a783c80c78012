#pragma once
// A GET over HTTPS through libcurl. Each call stands alone: no cookie engine,
// no header or answer carried to the next request; only an open connection
// (and DNS answers and TLS sessions) may serve a later one.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/run_config.h"

namespace pixiv {

// What an answer's head tells beside its body.
struct answer_head {
    long status = 0;
    std::chrono::seconds retry_after{0}; // Retry-After, seconds or a date (0 when absent or past)
};

struct http_response : answer_head {
    std::string body; // content coding (gzip, deflate, br) already undone
};

// No answer at all: connection refused or broken, TLS refused, time-out, a
// redirect that is not https, a body cut short or over its cap.
class http_error : public std::runtime_error {
public:
    // `code` is libcurl's (a CURLcode); `body_began` whether any of the
    // answer's body had arrived.
    explicit http_error(const std::string& what, int code = 0, bool body_began = false)
        : std::runtime_error(what), code_(code), body_began_(body_began)
    {}
    int code() const { return code_; }
    bool body_began() const { return body_began_; }

private:
    int code_;
    bool body_began_;
};

// An image request not sent: the run was stopped while it waited.
class request_not_sent : public http_error {
public:
    using http_error::http_error;
};

// How an answer begins: its status, the body's announced length (or -1) and
// what tells which bytes of which image it holds ("" when absent).
struct answer_start {
    long status = 0;
    std::int64_t announced = -1;
    std::string content_range = {}, etag = {}, last_modified = {}, content_encoding = {};
};

// Takes an answer's body piece by piece as it arrives, content coding undone,
// so that no whole body need be held. Called on the transfer engine's thread;
// what it throws fails that one transfer and reaches the caller.
class body_consumer {
public:
    virtual ~body_consumer() = default;
    // Once per answer, before its first piece (also for an empty body).
    virtual void begin(const answer_start& start) = 0;
    virtual void take(std::string_view piece) = 0;
};

// `headers` are "Name: value" lines, sent in the given order. The calling
// thread waits while the transfer engine runs the GET beside every other one,
// on connections it keeps open, so a later request needs no handshake of its
// own. For listings: bounded by the listing limits of `config`, and run ahead
// of images that wait for room.
http_response http_get_listing(const std::string& url, const std::vector<std::string>& headers,
                               const run_config& config);

// The same GET for the image workers, which run many at once, the body handed
// to `body` as it comes; bounded by the image limits of `config`. Once
// `config.no_new_images` is asked for, an image not yet sent never is: it
// throws request_not_sent.
answer_head http_get_image(const std::string& url, const std::vector<std::string>& headers, const run_config& config,
                           body_consumer& body);

// The run's pace for every transfer from now on, set as a run begins.
void set_download_pace(const download_pace& pace);

} // namespace pixiv
