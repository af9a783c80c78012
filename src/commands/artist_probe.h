#pragma once

#include <string>

#include "commands/commands.h"

namespace pixiv {

// Far above any real artist; a service that answered every page with a
// listing would otherwise keep the window frozen for ever.
inline constexpr long long probe_page_limit = 1000;

// Requests the artist's listing from page 1 upwards until an empty page and
// reports the count. Gives false, after "ID输入有误！", when a request fails or
// an answer is no listing. Reaching `limit` requests ends the probe with a
// line of its own; it still counts as passed, since the count is only shown.
bool probe_page_count(const command_context& ctx, const std::string& artistid, long long limit);

} // namespace pixiv
