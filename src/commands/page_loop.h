#pragma once
// The loop that all three commands share: request pages 1..N one after
// another, read each into a download pool, start one worker per image.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/commands.h"

namespace pixiv {

struct page_source {
    std::string_view information; // the endpoint's success text
    std::function<std::string(long long page)> address;
    // The folder of a page, from its answer; nothing ends the run silently.
    std::function<std::optional<std::string>(const std::string& html)> folder;
};

// Throws on an unexpected failure; the pages after it are not requested and
// the workers already started go on.
void run_page_loop(const command_context& ctx, long long pages, const page_source& source);

// Runs a command body; an unexpected failure ends it with one line on
// standard error instead of a line in the log.
void run_command(std::string_view name, const std::function<void()>& body);

} // namespace pixiv
