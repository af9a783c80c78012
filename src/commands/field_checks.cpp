// ICU gives the character properties: which characters are white space and
// which are decimal digits of any script, with their values.
#include "commands/field_checks.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace pixiv {
namespace {

bool is_space(UChar32 c)
{
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return u_isUWhiteSpace(c);
}

// Code points of the text; nothing when the bytes are no valid UTF-8.
std::optional<std::vector<UChar32>> code_points(std::string_view text)
{
    std::vector<UChar32> points;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return std::nullopt;
        points.push_back(c);
    }
    return points;
}

} // namespace

std::optional<long long> page_check(std::string_view pages)
{
    if (pages.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    const auto points = code_points(pages);
    if (!points) return std::nullopt;

    size_t begin = 0, end = points->size();
    while (begin < end && is_space((*points)[begin])) ++begin;
    while (end > begin && is_space((*points)[end - 1])) --end;

    bool negative = false;
    if (begin < end && ((*points)[begin] == '+' || (*points)[begin] == '-')) negative = (*points)[begin++] == '-';

    // The magnitude may reach 2^63 for a negative number.
    const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
    uint64_t value = 0;
    bool after_digit = false;
    for (size_t i = begin; i < end; ++i) {
        const UChar32 c = (*points)[i];
        if (c == '_') {
            if (!after_digit) return std::nullopt;
            after_digit = false;
            continue;
        }
        if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
        const auto digit = static_cast<uint64_t>(u_charDigitValue(c));
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        after_digit = true;
    }
    // Also refuses no digits at all and an underscore after the last digit.
    if (!after_digit) return std::nullopt;
    if (negative)
        return value == (uint64_t{1} << 63) ? std::numeric_limits<long long>::min() : -static_cast<long long>(value);
    return static_cast<long long>(value);
}

bool date_check(std::string_view date)
{
    static const RE2 pattern("[0-9]{4}-[0-9]{2}-[0-9]{2}");
    return RE2::PartialMatch(re2::StringPiece(date.data(), date.size()), pattern);
}

} // namespace pixiv
