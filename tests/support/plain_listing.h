#pragma once
// The listing reader as its three patterns alone define it: each one scanned
// by RE2 from the start of the text, matches taken left to right; the title
// rule, the cut of a name and the escape of a path written again from their
// rules. The tests and the fuzzer hold the program's reader against it, so it
// uses nothing of the program's but its types and endpoints.

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

#include "config/endpoints.h"
#include "mirror/listing/listing.h"

namespace pixiv::test {

inline RE2::Options plain_options()
{
    RE2::Options options;
    options.set_max_mem(64 << 20);
    options.set_log_errors(false);
    return options;
}

inline listing_outcome plain_listing_test(std::string_view information, std::string_view html)
{
    static std::map<std::string, std::unique_ptr<RE2>> markers;
    std::unique_ptr<RE2>& marker = markers[std::string(information)];
    if (!marker)
        marker = std::make_unique<RE2>(
            RE2::QuoteMeta("{\"message\":\"" + std::string(information) + "\"") + R"(([^\n}]*)\})", plain_options());
    re2::StringPiece run;
    if (!RE2::PartialMatch(re2::StringPiece(html.data(), html.size()), *marker, &run))
        return listing_outcome::no_marker;
    return run.empty() ? listing_outcome::empty_page : listing_outcome::listing;
}

// "\\" and "/" become "_", "?" goes.
inline std::string plain_title_rule(std::string title)
{
    RE2::Options bytes = plain_options();
    bytes.set_encoding(RE2::Options::EncodingLatin1);
    static const RE2 separator(R"([\\/])", bytes);
    static const RE2 question(R"(\?)", bytes);
    RE2::GlobalReplace(&title, separator, "_");
    RE2::GlobalReplace(&title, question, "");
    return title;
}

// Whole characters, as many as fit with ".jpg" in 255 bytes. A byte that
// starts no character (or an unfinished one) counts as a character of its own.
inline std::string plain_image_name(const std::string& title)
{
    const auto* s = reinterpret_cast<const std::uint8_t*>(title.data());
    const auto length = static_cast<std::int32_t>(title.size());
    std::int32_t fits = 0;
    for (std::int32_t at = 0; at < length;) {
        [[maybe_unused]] UChar32 c;
        U8_NEXT(s, at, length, c);
        if (at > 255 - 4) break;
        fits = at;
    }
    return title.substr(0, static_cast<std::size_t>(fits));
}

// Each byte outside the printable ASCII, and each of "\"<>\\^`{|}", as %XX.
inline std::string plain_escape(const std::string& path)
{
    std::string out;
    for (const unsigned char byte : path) {
        const bool printable = byte > ' ' && byte < 0x7f;
        if (printable && std::string_view("\"<>\\^`{|}").find(static_cast<char>(byte)) == std::string_view::npos) {
            out += static_cast<char>(byte);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        }
    }
    return out;
}

inline downloadpool plain_downloadpool(std::string_view html, const run_config& mirror)
{
    static const RE2 image("\"original\":\"" + RE2::QuoteMeta(std::string(origin_image_base)) +
                               R"re(/img-original/img/(.{4}/.{2}/.{2}/.{2}/.{2}/.{2}/([0-9]*)_p0.*?g)")re",
                           plain_options());
    static const RE2 title(R"re("artistId":.*?,"title":"(.*?)","type")re", plain_options());
    std::vector<std::pair<std::string, std::string>> images;
    std::vector<std::string> titles;
    std::string path, id, name;
    re2::StringPiece rest(html.data(), html.size());
    while (RE2::FindAndConsume(&rest, image, &path, &id)) images.emplace_back(path, id);
    rest = re2::StringPiece(html.data(), html.size());
    while (RE2::FindAndConsume(&rest, title, &name)) titles.push_back(name);
    downloadpool pool;
    for (size_t i = 0; i < std::min(images.size(), titles.size()); ++i)
        pool.push_back({plain_image_name(plain_title_rule(titles[i])), images[i].second,
                        mirror.image_base + "/img-original/img/" + plain_escape(images[i].first)});
    return pool;
}

} // namespace pixiv::test
