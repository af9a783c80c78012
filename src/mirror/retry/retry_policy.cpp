#include "mirror/retry/retry_policy.h"

#include <curl/curl.h>

#include <algorithm>

namespace pixiv {
namespace {

constexpr std::chrono::seconds longest_wait{60};

bool passing_failure(int code)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:    // refused, or no route for now
    case CURLE_OPERATION_TIMEDOUT: // connecting, or waiting for the answer
    case CURLE_SSL_CONNECT_ERROR:  // a reset during the handshake
    case CURLE_SEND_ERROR:         // reset while the request went out
    case CURLE_RECV_ERROR:         // reset while the answer was awaited
    case CURLE_GOT_NOTHING:        // closed without a word
    case CURLE_PARTIAL_FILE:       // closed before the body's first byte
    case CURLE_HTTP2:              // the connection's HTTP/2 layer failed
    case CURLE_HTTP2_STREAM:       // the stream refused or reset
    case CURLE_RANGE_ERROR:        // the rest of a body that no longer fits it: asked for whole
        return true;
    default: return false;
    }
}

bool passing_status(long status)
{
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

} // namespace

std::optional<std::chrono::seconds> retry_wait(const attempt_end& end, int retries_done, int retries_allowed)
{
    if (retries_done >= retries_allowed) return std::nullopt;
    const bool passing = end.failure != 0 ? (!end.body_began || end.resumes) && passing_failure(end.failure)
                                          : passing_status(end.status);
    if (!passing) return std::nullopt;
    // 1, 2, 4... seconds; past 2^6 the cap holds anyway, and the shift stays small.
    const std::chrono::seconds backoff{1LL << std::min(retries_done, 6)};
    return std::min(std::max(backoff, end.retry_after), longest_wait);
}

} // namespace pixiv
