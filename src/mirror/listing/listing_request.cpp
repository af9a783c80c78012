#include "mirror/listing/listing_request.h"

#include "mirror/net/http_client.h"
#include "mirror/retry/retrying.h"
#include "mirror/listing/text_decoding.h"

namespace pixiv {
namespace {

constexpr std::string_view listing_user_agent =
    "user-agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Chrome/80.0.3987.116 Safari/537.36";

bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

std::string percent_encode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Read as unsigned: a negative char shifted right would index before the start of `hex`.
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            // The high four bits choose the first digit, the low four the second: "&" is 0x26 and
            // becomes "%26".
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

namespace {

// The listing's own level unless the settings name one.
std::string sanity_level(const run_config& mirror, int own)
{
    return std::to_string(mirror.listing.max_sanity_level > 0 ? mirror.listing.max_sanity_level : own);
}

} // namespace

std::string search_address(const run_config& mirror, long long page, std::string_view keyword)
{
    return mirror.api_base + "/illustrations?illustType=" + percent_encode(mirror.listing.search_kind) +
           "&searchType=original&maxSanityLevel=" + sanity_level(mirror, 4) + "&page=" + std::to_string(page) +
           "&keyword=" + percent_encode(keyword) + "&pageSize=30";
}

namespace {

// Typed text as one segment of an address's path.
std::string path_segment(std::string_view text)
{
    // "." and ".." stand for "this folder" and "the folder above" in a path:
    // curl takes them out before sending, so the ID "." would ask for
    // /artists/illusts/illust. Escaped, they reach the server as typed.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    // percent_encode leaves dots as they are, hence the two cases above; "a.b" is an ordinary
    // segment and passes here unchanged.
    return percent_encode(text);
}

} // namespace

std::string artist_address(const run_config& mirror, std::string_view artist_id, long long page)
{
    return mirror.api_base + "/artists/" + path_segment(artist_id) + "/illusts/illust?page=" + std::to_string(page) +
           "&pageSize=30&maxSanityLevel=" + sanity_level(mirror, 10);
}

std::string daily_address(const run_config& mirror, long long page, std::string_view date)
{
    return mirror.api_base + "/ranks?page=" + std::to_string(page) + "&date=" + percent_encode(date) +
           "&mode=" + percent_encode(mirror.listing.ranking_mode) + "&pageSize=30";
}

listing_answer fetch_listing_answer(const std::string& address, const run_config& mirror)
{
    http_response answer = with_retries(
        mirror, address, [&] { return http_get_listing(address, {std::string(listing_user_agent)}, mirror); });
    const std::size_t bytes = answer.body.size();
    return {answer.status, decode_answer(std::move(answer.body)), bytes};
}

} // namespace pixiv
