#include <gtest/gtest.h>

#include <optional>

#include "commands/field_checks.h"

namespace pixiv {
namespace {

TEST(PageCheck, ReadsWholeDecimalNumbers)
{
    struct row {
        const char* text;
        std::optional<long long> expected;
    };
    const row rows[] = {
        {" \t3\u3000 ", 3}, // ASCII and full-width white space around it
        {"\n\r\v\f3\u00a0", 3},
        {"\uff13", 3},          // full-width digit
        {"\u0661\u0662", 12},   // Arabic-Indic digits
        {"1\u0662\uff13", 123}, // three scripts mixed
        {"1_0", 10},
        {"1_0_0_0", 1000},
        {"007", 7},
        {"-2", -2},
        {"0", 0},
        {"-0", 0},
        {"+7", 7},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", -9223372036854775807LL - 1},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"+_1", std::nullopt},
        {"1.0", std::nullopt},
        {"1 0", std::nullopt},
        {"1\u30000", std::nullopt}, // white space inside
        {"abc", std::nullopt},
        {"3a", std::nullopt},
        {"+", std::nullopt},
        {"- 3", std::nullopt},
        {"--3", std::nullopt},
        {"\u22123", std::nullopt},             // minus sign U+2212 is no sign here
        {"\u2163", std::nullopt},              // Roman numeral four: a number, but not Nd
        {"\u00b2", std::nullopt},              // superscript two
        {"9223372036854775808", std::nullopt}, // one past 64 bits
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"\xff", std::nullopt}, // not UTF-8
    };
    for (const row& r : rows) EXPECT_EQ(page_check(r.text), r.expected) << '"' << r.text << '"';
}

TEST(DateCheck, TakesTheRankingsFormAnywhereInTheText)
{
    struct row {
        const char* text;
        bool passes;
    };
    const row rows[] = {
        {"2020-07-11", true},
        {" 2020-07-11 日榜", true}, // around it, anything
        {"12020-07-111", true},
        {"2020-13-45", true}, // the day is the service's to judge
        {"", false},
        {"2020-7-11", false},
        {"2020/07/11", false},
        {"20200711", false},
        {"２０２０-07-11", false}, // full-width digits
        {"2020-07-1", false},
    };
    for (const row& r : rows) EXPECT_EQ(date_check(r.text), r.passes) << '"' << r.text << '"';
}

} // namespace
} // namespace pixiv
