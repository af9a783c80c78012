#pragma once
// The listing reader as its three patterns alone define it: each one scanned
// by RE2 from the start of the text, matches taken left to right. The tests
// and the fuzzer hold the program's reader against it.

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirror/endpoints.h"
#include "mirror/listing/address_escape.h"
#include "mirror/listing/listing.h"
#include "mirror/names/file_names.h"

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
            RE2::QuoteMeta("{\"message\":\"" + std::string(information) + "\"") + R"(([^\n}]*)\})",
            plain_options());
    re2::StringPiece run;
    if (!RE2::PartialMatch(re2::StringPiece(html.data(), html.size()), *marker, &run))
        return listing_outcome::no_marker;
    return run.empty() ? listing_outcome::empty_page : listing_outcome::listing;
}

inline downloadpool plain_downloadpool(std::string_view html, const mirror_config& mirror)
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
        pool.push_back({image_name(title_rule(titles[i])), images[i].second,
                        mirror.image_base + "/img-original/img/" + escape_unfit_bytes(images[i].first)});
    return pool;
}

} // namespace pixiv::test
