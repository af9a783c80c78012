#pragma once
// What kind of failure ended a run or an image, told from the exception the
// core threw, so that a front end can say what to check in words of its
// own while the reason's text stays as it went to standard error.

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pixiv {

enum class failure_kind {
    other,        // none of the below: the reason's text alone says it
    unreachable,  // the server refused or did not take the connection
    unknown_host, // its host name did not resolve
    proxy,        // the proxy could not be reached or refused
    tls,          // the TLS handshake or the certificate was refused
    timeout,      // no answer, or no progress, in time
    dropped,      // the connection broke off part-way through the answer
    status,       // an answer other than 200 (an image's; a listing's is no_listing)
    no_listing,   // an answer that holds no listing
    folder,       // a folder or a file under pixivimg could not be made or written
};

failure_kind kind_of(const std::exception& e);

// failure_of (log/failure_report.h), which also sets `kind` when `body` fails.
std::optional<std::string> failure_of(std::string_view what, const std::function<void()>& body, failure_kind& kind);

// The first image of a run that failed, and why; any worker may tell it.
struct image_failure {
    failure_kind kind = failure_kind::other;
    std::string reason; // one line, as on standard error
    long status = 0;    // of the answer, for failure_kind::status
};

class first_image_failure {
public:
    // Keeps `failure` when it is the run's first. `logged`: the output log
    // has a line for it (an answer other than 200).
    void tell(image_failure failure, bool logged)
    {
        std::lock_guard lock(mutex_);
        if (!logged) ++unlogged_;
        if (!first_) first_ = std::move(failure);
    }
    std::optional<image_failure> first() const
    {
        std::lock_guard lock(mutex_);
        return first_;
    }
    // Failed images that no line of the output log shows.
    long long unlogged() const
    {
        std::lock_guard lock(mutex_);
        return unlogged_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<image_failure> first_;
    long long unlogged_ = 0;
};

} // namespace pixiv
