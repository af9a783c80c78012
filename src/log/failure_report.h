#pragma once
// Unexpected failures go to standard error, never into the window's log,
// which keeps only the texts the user is meant to read.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pixiv {

// Runs `body`. An exception that escapes it ends `body` there and becomes one
// line on standard error, "<what>: <reason>", and goes no further. Gives
// whether `body` ran to its end.
bool run_or_report(std::string_view what, const std::function<void()>& body);

// The same, giving the reason that went to standard error, for a front end
// that tells it elsewhere too; nothing when `body` ran to its end.
std::optional<std::string> failure_of(std::string_view what, const std::function<void()>& body);

} // namespace pixiv
