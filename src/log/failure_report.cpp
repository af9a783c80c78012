#include "log/failure_report.h"

#include <exception>
#include <iostream>
#include <string>

#include "log/log_port.h"

namespace pixiv {
namespace {

std::string report(std::string_view what, std::string_view reason)
{
    // One line, written at once, so that lines of workers failing together
    // do not mix.
    std::string line = one_line(std::string(reason));
    std::cerr << (std::string(what) + ": " + line + '\n') << std::flush;
    return line;
}

} // namespace

bool run_or_report(std::string_view what, const std::function<void()>& body)
{
    return !failure_of(what, body);
}

std::optional<std::string> failure_of(std::string_view what, const std::function<void()>& body)
{
    try {
        body();
        return std::nullopt;
    } catch (const std::exception& e) {
        return report(what, e.what());
    } catch (...) {
        return report(what, "unknown failure");
    }
}

} // namespace pixiv
