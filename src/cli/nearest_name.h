#pragma once
// The name a mistyped one most likely meant, as "did you mean" tells it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixiv {

// Letters to change, add, drop or swap with the next one to make `a` of
// `b`, case aside.
std::size_t typing_distance(std::string_view a, std::string_view b);

// Of `names`, the nearest to `typed` when it is near enough to be a slip
// (one or two letters off or only in case, and less than half the name);
// the first of equals.
std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& names);

} // namespace pixiv
