// run_command, as both front ends use it: a command's unexpected failure ends
// it with one line on standard error and a false outcome, nothing more.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "commands/commands.h"

namespace pixiv {
namespace {

TEST(RunCommand, ReportsAFailureOnOneLineAndGivesItsOutcome)
{
    struct row {
        const char* what;
        std::function<void(const command_context&)> run;
        bool ran;
        std::string reported;
    };
    const std::vector<row> rows = {
        {"ends normally", [](const command_context&) {}, true, ""},
        {"no command at all", nullptr, true, ""},
        {"standard exception", [](const command_context&) { throw std::runtime_error("no connection"); }, false,
         "pixiv_search: no connection\n"},
        {"anything else", [](const command_context&) { throw 42; }, false, "pixiv_search: unknown failure\n"},
    };
    for (const row& r : rows) {
        listing_command command;
        command.name = "pixiv_search";
        command.label = "label";
        command.run = r.run;
        testing::internal::CaptureStderr();
        worker_threads workers;
        command_outcome outcome;
        const bool ran = run_command(command, command_context{{}, {}, {}, workers, outcome});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.reported) << r.what;
        EXPECT_EQ(ran, r.ran) << r.what;
    }
}

} // namespace
} // namespace pixiv
