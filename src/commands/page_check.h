#pragma once

#include <optional>
#include <string_view>

namespace pixiv {

// Reads the Page text as a whole decimal number: white space around it (ASCII
// and Unicode's White_Space), an optional sign, digits of any script (Unicode
// Nd) with single underscores between them. Zero and negative numbers pass;
// anything else, and any value beyond 64 bits, gives nothing.
std::optional<long long> page_check(std::string_view pages);

} // namespace pixiv
