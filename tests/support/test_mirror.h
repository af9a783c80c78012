#pragma once
// A loopback HTTPS mirror for the tests: a TLS server on 127.0.0.1 inside the
// test process, with a certificate authority of its own, answering from a
// script. It lets the tests drive the real HTTP code (libcurl, certificate
// checks, redirects, content codings, broken transfers) without the network.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/run_config.h"

namespace pixiv::test {

struct scripted_answer {
    // A constructor instead of a plain aggregate so that the short forms
    // {200, "body"} or {302, "", {{"Location", url}}} build without
    // -Wmissing-field-initializers noise.
    scripted_answer() = default;
    scripted_answer(int status_, std::string body_ = {}, std::vector<std::pair<std::string, std::string>> headers_ = {},
                    std::chrono::milliseconds delay_ = {}, bool drop_mid_body_ = false,
                    std::chrono::milliseconds stall_mid_body_ = {})
        : status(status_), body(std::move(body_)), headers(std::move(headers_)), delay(delay_),
          drop_mid_body(drop_mid_body_), stall_mid_body(stall_mid_body_)
    {}

    int status = 200;
    // Sent as is: already encoded when a Content-Encoding header is given.
    std::string body;
    // Extra response headers in this order, e.g. {"Content-Encoding", "gzip"}
    // or {"Location", ...}. A Content-Length given here replaces the real one,
    // and "Connection: close" here makes the mirror close after this answer.
    std::vector<std::pair<std::string, std::string>> headers;
    // Wait before sending anything.
    std::chrono::milliseconds delay{0};
    // Announce the full Content-Length, send the first half of the body, then
    // cut the TCP connection without a TLS close_notify.
    bool drop_mid_body = false;
    // Send the first half of the body, sleep this long, then send the rest.
    // The mirror counts the stall as begun (stalls_begun()) once the first
    // half is out.
    std::chrono::milliseconds stall_mid_body{0};
    // When not empty: wait before sending anything until the test calls
    // release() with this name (or the mirror stops), so that an answer comes
    // after what the test has made happen meanwhile, whatever the timing.
    std::string held_until;
    // Send the body over and over, without a length, until the client hangs
    // up; with `drip`, one copy each `drip`.
    bool endless = false;
    std::chrono::microseconds drip{0};
    // Send the body this many times over as one answer of that length, so a
    // body far larger than the mirror's memory can be served.
    std::size_t repeat = 1;
    // Announce no length: the body ends when the mirror closes the
    // connection, so the client cannot know its size before it has it all.
    bool unannounced = false;
    // Send the status line only, then cut the connection with a TCP reset:
    // a failure after the answer began, before its body did.
    bool reset_before_body = false;
};

struct recorded_request {
    std::string method;
    // The raw request target exactly as received, without any decoding.
    std::string target;
    std::string version; // e.g. "HTTP/1.1"
    // In the order received, names as sent, values trimmed of spaces and tabs.
    std::vector<std::pair<std::string, std::string>> headers;
    // Which accepted TCP connection carried it, counting from 1.
    std::size_t connection = 0;
    // When its head had been read whole.
    std::chrono::steady_clock::time_point arrived;

    // First value with that name, ASCII case-insensitive; "" if absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

class test_mirror {
public:
    // Makes a fresh CA and server certificate, listens on 127.0.0.1 on a free
    // port and starts accepting. Throws std::runtime_error when it cannot.
    test_mirror();
    // Closes the listener and every open connection (a stalled or delayed
    // answer is cut short) and joins every thread.
    ~test_mirror();
    test_mirror(const test_mirror&) = delete;
    test_mirror& operator=(const test_mirror&) = delete;

    std::string base_url() const; // "https://127.0.0.1:<port>"
    std::uint16_t port() const;
    // PEM file of the mirror's CA, in a temporary directory that the
    // destructor removes.
    const std::string& ca_file() const;
    // Every base is base_url(), the CA is ca_file(), and the limits are short
    // so that stall tests end quickly: connect 5 s, stall below 1 byte/s for
    // 2 s, at most 5 redirects.
    pixiv::run_config config() const;

    // Answer for an exact raw target; a later call for the same target
    // replaces it (and any sequence).
    void on(std::string target, scripted_answer answer);
    // Successive requests for the target get successive answers; the last one
    // repeats. An empty list removes the target's script.
    void on_sequence(std::string target, std::vector<scripted_answer> answers);
    // Answers made for each request for the target by `answer`, called on a
    // connection thread without any lock held; a script for the same target
    // comes first.
    void on_request(std::string target, std::function<scripted_answer(const recorded_request&)> answer);
    // For targets without a script. Called on a connection thread, without
    // any lock held; an exception becomes a 500 answer with what() as body.
    // Default: 404 with the body "not found".
    void fallback(std::function<scripted_answer(const recorded_request&)> f);

    // Requests are recorded before they are answered, so a request whose
    // answer is dropped or still stalled is already here. Every request so
    // far, in arrival order.
    std::vector<recorded_request> requests() const;
    std::vector<std::string> targets() const;
    std::size_t count(std::string_view target) const;
    // Lets every answer held until `name` go, those to come too.
    void release(const std::string& name);
    // Answers that have sent the first half of their body and now stall.
    std::size_t stalls_begun() const;
    // Blocks until `done()` holds, asking again each time a request arrives
    // or a stall begins; gives whether it held. `limit` is a safeguard against
    // a hung test, not a timing.
    bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) const;
    // The same, until `n` requests for `target` have arrived.
    bool wait_for_requests(std::string_view target, std::size_t n = 1) const;

    // TCP connections accepted so far, including those whose handshake failed.
    std::size_t connections() const;
    // Handshakes that resumed an earlier TLS session. Counted before the first
    // request on that connection is read, so it is settled once a response on
    // that connection has arrived.
    std::size_t tls_resumed() const;

private:
    struct state;
    std::unique_ptr<state> state_;
};

// What a mirror that cut an image's body sends when asked for the rest of it
// (a request with Range; one without gets the image it holds then, whole).
enum class rest_of_body {
    part,          // 206 with the rest, when If-Range (if sent) still names it
    whole,         // 200 with the whole image: Range not understood
    changed_tag,   // the image changed: 206 with the rest of the new one, its other ETag
    changed_size,  // the image grew: 206 with the rest of the new one, its other size
    unsatisfiable, // 416, the image being shorter now
};

// For on_request: `body` with the ETag "v1", cut at half (as drop_mid_body)
// the first time it is asked for; later requests as `rest` says. The image
// it holds after the cut is `changed_image(body)` for the changed ones.
std::function<scripted_answer(const recorded_request&)> cut_once(std::string body, rest_of_body rest);
std::string changed_image(const std::string& body, rest_of_body rest);

} // namespace pixiv::test
