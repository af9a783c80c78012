#include "log/failure_report.h"

#include <exception>
#include <iostream>
#include <string>

#include "log/log_port.h"

namespace pixiv {
namespace {

void report(std::string_view what, std::string_view reason)
{
    // One line, written at once, so that lines of workers failing together
    // do not mix.
    std::cerr << (std::string(what) + ": " + one_line(std::string(reason)) + '\n') << std::flush;
}

} // namespace

bool run_or_report(std::string_view what, const std::function<void()>& body)
{
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        report(what, e.what());
    } catch (...) {
        report(what, "unknown failure");
    }
    return false;
}

} // namespace pixiv
