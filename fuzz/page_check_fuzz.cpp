// The Page check on any text, held against a plain reading of its rule: each
// character put in its class (white space, a decimal digit of any script, an
// underscore, a sign, anything else), the classes matched against the rule's
// shape as a pattern, and the digits added up in 128 bits. Nothing of the
// program's own check is used, so a check that refused (or took) everything
// would be caught at once.
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "commands/field_checks.h"

namespace {

// Unicode's White_Space, as listed in PropList.txt.
bool white_space(UChar32 c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<long long> plain_page_check(const std::string& text)
{
    // One letter a character: "s" space, "d" digit, "_", "+", "-", "x" other.
    std::string classes;
    std::vector<int> digits;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return std::nullopt; // no text at all
        if (white_space(c)) {
            classes += 's';
        } else if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
            classes += 'd';
            digits.push_back(u_charDigitValue(c));
        } else if (c == '_' || c == '+' || c == '-') {
            classes += static_cast<char>(c);
        } else {
            classes += 'x';
        }
    }
    static const RE2 rule("s*([+-]?)d(?:_?d)*s*");
    std::string sign;
    if (!RE2::FullMatch(classes, rule, &sign)) return std::nullopt;
    __int128 value = 0;
    for (const int digit : digits) {
        value = value * 10 + digit;
        if (value > (__int128{1} << 64)) return std::nullopt; // far past any long long
    }
    if (sign == "-") value = -value;
    if (value < std::numeric_limits<long long>::min() || value > std::numeric_limits<long long>::max())
        return std::nullopt;
    return static_cast<long long>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string pages(reinterpret_cast<const char*>(data), size);
    if (pixiv::page_check(pages) != plain_page_check(pages)) std::abort();
    // An ideographic space (U+3000) on each side, as a full-width field gives it.
    const std::string spaced = "\u3000" + pages + " \t";
    if (pixiv::page_check(spaced) != plain_page_check(spaced)) std::abort();
    return 0;
}
