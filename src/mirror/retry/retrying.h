#pragma once
// Sends a request again while the retry policy says so. Only the last
// attempt's end reaches the caller, so an image still gives one log line;
// each retry is a line on standard error.

#include <chrono>
#include <optional>
#include <string>

#include "mirror/mirror_config.h"
#include "mirror/net/http_client.h"
#include "mirror/retry/retry_policy.h"

namespace pixiv {

// Says on standard error that `what` (the failure or the answer) is tried
// again, and waits `wait`.
void wait_to_retry(const std::string& what, std::chrono::seconds wait, int retry, int retries);

// Runs `attempt` (an answer_head, or a type made of one, or http_error thrown)
// until its end is final, up to `mirror.retries` times more.
template <typename Attempt>
auto with_retries(const mirror_config& mirror, const std::string& url, Attempt attempt)
{
    for (int done = 0;; ++done) {
        std::optional<std::chrono::seconds> wait;
        std::string what;
        try {
            auto answer = attempt();
            wait = retry_wait({0, false, answer.status, answer.retry_after}, done, mirror.retries);
            if (!wait) return answer;
            what = "GET " + url + ": answered " + std::to_string(answer.status);
        } catch (const http_error& e) {
            wait = retry_wait({e.code(), e.body_began(), 0, {}}, done, mirror.retries);
            if (!wait) throw;
            what = e.what();
        }
        wait_to_retry(what, *wait, done + 1, mirror.retries);
    }
}

} // namespace pixiv
