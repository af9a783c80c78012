#pragma once
// When a request is sent again: only after a passing failure, only as often
// as the settings allow, and after a wait that grows. Pure: the requests
// themselves are sent by retrying.h.

#include <chrono>
#include <optional>

namespace pixiv {

// How one attempt of a request ended.
struct attempt_end {
    // libcurl's code (a CURLcode) when no whole answer came; 0 when it did.
    int failure = 0;
    // Whether any of the answer's body had arrived before the failure.
    bool body_began = false;
    // The answer's status and Retry-After, when an answer came.
    long status = 0;
    std::chrono::seconds retry_after{0};
    // Whether the next attempt asks for the rest of a body cut short.
    bool resumes = false;
};

// The wait before the next attempt, after `retries_done` of `retries_allowed`
// retries; nothing when this end is final. Retried: a failure before the
// body began, or after it where the next attempt resumes it (connection
// refused, reset or timed out, an HTTP/2 stream refused or reset, a resumed
// answer that did not match), and the statuses 429, 500, 502, 503 and 504. The waits
// are 1 s, 2 s, 4 s... and at least Retry-After, at most 60 s.
std::optional<std::chrono::seconds> retry_wait(const attempt_end& end, int retries_done, int retries_allowed);

} // namespace pixiv
