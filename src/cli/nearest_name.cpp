// Written by hand: neither CLI11 nor another library the program keeps
// suggests a name for one it does not know, and the measure is a dozen lines.
#include "cli/nearest_name.h"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace pixiv {

std::size_t typing_distance(std::string_view a, std::string_view b)
{
    const auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    // Optimal string alignment: the Levenshtein table with a swap of two
    // neighbours as one step, three rows kept.
    std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    std::iota(last.begin(), last.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        before.swap(last);
        last.swap(row);
    }
    return last[b.size()];
}

std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& names)
{
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    for (const std::string& name : names) {
        const std::size_t d = typing_distance(typed, name);
        if (d > 2 || 2 * d >= name.size()) continue;
        if (!best || d < best_distance) best = name, best_distance = d;
    }
    return best;
}

} // namespace pixiv
