#pragma once
// The checks of what is typed into the Page and Date fields.

#include <optional>
#include <string_view>

namespace pixiv {

// Reads the Page text as a whole decimal number: white space around it (ASCII
// and Unicode's White_Space), an optional sign, digits of any script (Unicode
// Nd) with single underscores between them. Zero and negative numbers pass;
// anything else, and any value beyond 64 bits, gives nothing.
std::optional<long long> page_check(std::string_view pages);

// Whether a typed date has the form the ranking takes, 2020-07-11, anywhere in
// the text; whether the day exists or lies far enough back is the service's
// to judge.
bool date_check(std::string_view date);

} // namespace pixiv
