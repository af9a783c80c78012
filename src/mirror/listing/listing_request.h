#pragma once
// Listing addresses of the mirror's API and the request that fetches one.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "config/run_config.h"

namespace pixiv {

inline constexpr std::string_view search_information = "搜索结果获取成功";
inline constexpr std::string_view artist_information = "获取画师画作列表成功";
inline constexpr std::string_view daily_information = "获取排行成功";

// The rankings that the mirror gives without an account, as its address
// names them; "day" is the daily ranking.
inline constexpr std::array<std::string_view, 11> ranking_modes = {
    "day",         "week",      "month",      "day_male",    "day_female",       "week_original",
    "week_rookie", "day_manga", "week_manga", "month_manga", "week_rookie_manga"};
// The kinds of work a search may ask for.
inline constexpr std::array<std::string_view, 2> search_kinds = {"illust", "manga"};

// Every byte outside RFC 3986's unreserved set becomes %XX, so that typed
// text cannot add a parameter ("&"), cut the address ("#"), change the path
// ("/") or be read as an escape ("%"); UTF-8 bytes of non-ASCII characters
// travel the same way.
std::string percent_encode(std::string_view text);

std::string search_address(const run_config& mirror, long long page, std::string_view keyword);
std::string artist_address(const run_config& mirror, std::string_view artist_id, long long page);
std::string daily_address(const run_config& mirror, long long page, std::string_view date);

// A listing answer: its status, which only a refusal names, and its body
// decoded to UTF-8 text.
struct listing_answer {
    long status = 0;
    std::string html;
    std::size_t bytes = 0; // of the body as it came, content coding undone
};

// GET of a listing address; the answer's status is not looked at. Throws
// http_error or decoding_error.
listing_answer fetch_listing_answer(const std::string& address, const run_config& mirror);
inline std::string fetch_listing(const std::string& address, const run_config& mirror)
{
    return fetch_listing_answer(address, mirror).html;
}

} // namespace pixiv
