/*
 * Turns one listing answer into download entries by scanning its raw text with RE2.
 * get_downloadpool first has listing_test classify the answer, then runs two separate scans, one
 * for images and one for titles, and joins their results by position. The image and title patterns
 * are compiled on first use and kept, while the marker pattern is built on each call because it
 * depends on the caller's text.
 */
#include "mirror/listing.h"

#include <re2/re2.h>

#include <algorithm>

#include "mirror/download_folder.h"
#include "mirror/endpoints.h"

namespace pixiv {
namespace {

// Answers are untrusted and can be large; RE2 keeps every scan linear.
RE2::Options pattern_options()
{
    RE2::Options options;
    options.set_max_mem(64 << 20);
    options.set_log_errors(false);
    return options;
}

const RE2& image_pattern()
{
    // Group 1 is the path below /img/ and group 2 the digits inside it:
    // 2020/01/02/03/04/05/123_p0.jpg yields that whole path and 123. Only _p0 matches, so later
    // pages add no entry.
    static const RE2 pattern("\"original\":\"" + RE2::QuoteMeta(std::string(origin_image_base)) +
                                 R"re(/img-original/img/(.{4}/.{2}/.{2}/.{2}/.{2}/.{2}/([0-9]*)_p0.*?g)")re",
                             pattern_options());
    return pattern;
}

const RE2& title_pattern()
{
    static const RE2 pattern(R"re("artistId":.*?,"title":"(.*?)","type")re", pattern_options());
    return pattern;
}

struct image_field {
    std::string path;
    std::string id;
};

std::vector<image_field> find_images(std::string_view html)
{
    std::vector<image_field> found;
    re2::StringPiece rest(html.data(), html.size());
    image_field field;
    // Each match moves `rest` past itself, so the results keep the answer's order, which the
    // pairing relies on.
    while (RE2::FindAndConsume(&rest, image_pattern(), &field.path, &field.id))
        found.push_back(field);
    return found;
}

std::vector<std::string> find_titles(std::string_view html)
{
    std::vector<std::string> found;
    re2::StringPiece rest(html.data(), html.size());
    std::string title;
    while (RE2::FindAndConsume(&rest, title_pattern(), &title)) found.push_back(title);
    return found;
}

} // namespace

listing_outcome listing_test(std::string_view information, std::string_view html)
{
    // The group takes what lies between the message and the first "}" on that line:
    // {"message":"x"} leaves it empty, {"message":"x","a":1} does not.
    const RE2 marker(RE2::QuoteMeta("{\"message\":\"" + std::string(information) + "\"") +
                         R"(([^\n}]*)\})",
                     pattern_options());
    re2::StringPiece run;
    if (!RE2::PartialMatch(re2::StringPiece(html.data(), html.size()), marker, &run))
        return listing_outcome::no_marker;
    return run.empty() ? listing_outcome::empty_page : listing_outcome::listing;
}

// Keeps a title from adding folder levels to a path: a/b?c becomes a_bc.
std::string title_rule(std::string_view title)
{
    std::string name;
    name.reserve(title.size());
    for (char c : title) {
        if (c == '\\' || c == '/') name += '_';
        else if (c != '?') name += c;
    }
    return name;
}

downloadpool get_downloadpool(const std::string& tag, std::string_view information,
                              std::string_view html, const log_port& log,
                              const mirror_config& mirror)
{
    switch (listing_test(information, html)) {
    case listing_outcome::no_marker:
        throw listing_error("answer is no listing: marker for \"" + std::string(information) +
                            "\" not found");
    case listing_outcome::empty_page:
        log.append("所选页数超出实际范围！");
        return {};
    case listing_outcome::listing:
        break;
    }

    const std::vector<image_field> images = find_images(html);
    const std::vector<std::string> titles = find_titles(html);
    // Reached only for a real listing, so a failed or empty answer creates no folder.
    ensure_query_folder(tag);

    downloadpool pool;
    // Five images and four titles give four entries; the surplus is dropped.
    const size_t pairs = std::min(images.size(), titles.size());
    pool.reserve(pairs);
    for (size_t i = 0; i < pairs; ++i)
        pool.push_back({title_rule(titles[i]), images[i].id,
                        mirror.image_base + "/img-original/img/" + images[i].path});
    return pool;
}

} // namespace pixiv
