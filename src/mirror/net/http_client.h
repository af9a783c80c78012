#pragma once
// A GET over HTTPS through libcurl. Each call stands alone: no cookie engine,
// no header or answer carried to the next request; only an open connection
// (and DNS answers and TLS sessions) may serve a later one.

#include <stdexcept>
#include <string>
#include <vector>

#include "mirror/mirror_config.h"

namespace pixiv {

struct http_response {
    long status = 0;
    std::string body; // content coding (gzip, deflate, br) already undone
};

// No answer at all: connection refused or broken, TLS refused, time-out, a
// redirect that is not https, a body cut short or over its cap.
class http_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `headers` are "Name: value" lines, sent in the given order. Calls on one
// thread reuse that thread's connection to the host while it stays open; a
// request that failed in any way leaves the thread a fresh handle. Bounded by
// the listing limits of `config`.
http_response http_get(const std::string& url, const std::vector<std::string>& headers,
                       const mirror_config& config);

// The same GET, carried out by the process-wide transfer engine: the calling
// thread waits while the engine runs the transfer beside every other one, on
// connections it keeps open and multiplexes over HTTP/2 where the server
// offers it. For the image workers, which run many at once; bounded by the
// image limits of `config`.
http_response http_get_pooled(const std::string& url, const std::vector<std::string>& headers,
                              const mirror_config& config);

} // namespace pixiv
