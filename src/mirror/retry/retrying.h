#pragma once
// Sends a request again while the retry policy says so. Only the last
// attempt's end reaches the caller, so an image still gives one log line;
// each retry is a line on standard error.

#include <chrono>
#include <optional>
#include <string>

#include "config/run_config.h"
#include "mirror/net/http_client.h"
#include "mirror/retry/retry_policy.h"

namespace pixiv {

// Says on standard error that `what` (the failure or the answer) is tried
// again, and waits `wait`. Gives false, at once and without a word when it
// comes first, once mirror.stop asks to stop: then nothing is tried again.
bool wait_to_retry(const std::string& what, std::chrono::seconds wait, int retry, const run_config& mirror);

// Runs `attempt` (an answer_head, or a type made of one, or http_error thrown)
// until its end is final, up to `mirror.retries` times more; with `resumes`,
// an attempt asks for the rest of a body cut short, so that failure passes
// too. After a stop, the end of the attempt under way is final.
template <typename Attempt>
auto with_retries(const run_config& mirror, const std::string& url, Attempt attempt, bool resumes = false)
{
    for (int done = 0;; ++done) {
        try {
            auto answer = attempt();
            const auto wait = retry_wait({0, false, answer.status, answer.retry_after}, done, mirror.retries);
            if (!wait ||
                !wait_to_retry("GET " + url + ": answered " + std::to_string(answer.status), *wait, done + 1, mirror))
                return answer;
        } catch (const request_not_sent& e) {
            // A retry the stop kept back: the request did go out, and failed.
            if (done == 0) throw;
            throw http_error(e.what(), e.code());
        } catch (const http_error& e) {
            const auto wait = retry_wait({e.code(), e.body_began(), 0, {}, resumes}, done, mirror.retries);
            if (!wait || !wait_to_retry(e.what(), *wait, done + 1, mirror)) throw;
        }
    }
}

} // namespace pixiv
