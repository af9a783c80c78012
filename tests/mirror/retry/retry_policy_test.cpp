// Which ends of a request are tried again, and after how long.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <optional>
#include <vector>

#include "mirror/retry/retry_policy.h"

namespace pixiv {
namespace {

using std::chrono::seconds;

// Builds the end of a request on which curl reported an error: the status stays 0 and no
// Retry-After is given. The last member, which marks an attempt that can be resumed, is left out
// here, so rows that need it true spell out the whole braced value instead.
attempt_end failed(CURLcode code, bool body_began = false)
{
    return {code, body_began, 0, {}};
}
// Builds an end where an HTTP answer came. The 0 is CURLE_OK, so the outcome can turn only on the
// status and on what Retry-After asked for.
attempt_end answered(long status, seconds retry_after = seconds(0))
{
    return {0, false, status, retry_after};
}

TEST(RetryPolicy, PassingEndsRetriedWithGrowingWaitsOthersFinal)
{
    // `done` counts the retries already used and `allowed` is their limit, so a row with the two
    // equal expects no further try. An empty `wait` means the end is final.
    struct retry_case {
        const char* name;
        attempt_end end;
        int done, allowed;
        std::optional<seconds> wait;
    };
    // The expected wait is 1 s doubled for each retry done, raised to Retry-After if that is
    // longer, then cut to 60 s. With 2 done the backoff is 4 s, so a Retry-After of 1 s changes
    // nothing; with 1 done it is 2 s and a Retry-After of 7 s wins. With 6 done, 64 s becomes 60
    // s. The row with 19 done checks that the cap still holds when the doubling has gone far
    // beyond it.
    const std::vector<retry_case> cases = {
        {"refused", failed(CURLE_COULDNT_CONNECT), 0, 3, seconds(1)},
        {"reset awaiting the answer", failed(CURLE_RECV_ERROR), 1, 3, seconds(2)},
        {"reset sending", failed(CURLE_SEND_ERROR), 2, 3, seconds(4)},
        {"reset in the handshake", failed(CURLE_SSL_CONNECT_ERROR), 0, 1, seconds(1)},
        {"timed out", failed(CURLE_OPERATION_TIMEDOUT), 0, 1, seconds(1)},
        {"closed without a word", failed(CURLE_GOT_NOTHING), 0, 1, seconds(1)},
        {"HTTP/2 stream refused", failed(CURLE_HTTP2_STREAM), 0, 1, seconds(1)},
        {"HTTP/2 layer failed", failed(CURLE_HTTP2), 0, 1, seconds(1)},
        {"reset once the body began", failed(CURLE_RECV_ERROR, true), 0, 3, std::nullopt},
        {"timed out in the body", failed(CURLE_OPERATION_TIMEDOUT, true), 0, 3, std::nullopt},
        {"cut short in the body", failed(CURLE_PARTIAL_FILE, true), 0, 3, std::nullopt},
        // Where the next attempt asks for the rest, a cut body passes.
        {"cut short in the body, resumed", {CURLE_PARTIAL_FILE, true, 0, {}, true}, 0, 3, seconds(1)},
        {"reset in the body, resumed", {CURLE_RECV_ERROR, true, 0, {}, true}, 1, 3, seconds(2)},
        {"stalled in the body, resumed", {CURLE_OPERATION_TIMEDOUT, true, 0, {}, true}, 0, 1, seconds(1)},
        {"resumed, retries used up", {CURLE_PARTIAL_FILE, true, 0, {}, true}, 1, 1, std::nullopt},
        {"over the cap, resumed", {CURLE_FILESIZE_EXCEEDED, true, 0, {}, true}, 0, 3, std::nullopt},
        {"the rest did not match: asked whole", failed(CURLE_RANGE_ERROR), 1, 3, seconds(2)},
        {"certificate refused", failed(CURLE_PEER_FAILED_VERIFICATION), 0, 3, std::nullopt},
        {"name unknown", failed(CURLE_COULDNT_RESOLVE_HOST), 0, 3, std::nullopt},
        {"over the cap", failed(CURLE_FILESIZE_EXCEEDED), 0, 3, std::nullopt},
        {"no retries allowed", failed(CURLE_COULDNT_CONNECT), 0, 0, std::nullopt},
        {"retries used up", answered(503), 3, 3, std::nullopt},
        {"429", answered(429), 0, 1, seconds(1)},
        {"500", answered(500), 0, 1, seconds(1)},
        {"502", answered(502), 1, 2, seconds(2)},
        {"503", answered(503), 0, 1, seconds(1)},
        {"504", answered(504), 0, 1, seconds(1)},
        {"200", answered(200), 0, 3, std::nullopt},
        {"404", answered(404), 0, 3, std::nullopt},
        {"403", answered(403), 0, 3, std::nullopt},
        {"501", answered(501), 0, 3, std::nullopt},
        {"Retry-After longer than the backoff", answered(503, seconds(7)), 1, 3, seconds(7)},
        {"Retry-After shorter than the backoff", answered(429, seconds(1)), 2, 3, seconds(4)},
        {"Retry-After past the cap", answered(503, seconds(3600)), 0, 3, seconds(60)},
        {"backoff past the cap", failed(CURLE_COULDNT_CONNECT), 6, 20, seconds(60)},
        {"backoff far past the cap", failed(CURLE_COULDNT_CONNECT), 19, 20, seconds(60)},
    };
    for (const retry_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing optionals checks presence as well as value: a wait of zero seconds would not
        // pass for a final end.
        EXPECT_EQ(retry_wait(c.end, c.done, c.allowed), c.wait);
    }
}

} // namespace
} // namespace pixiv
