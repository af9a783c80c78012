#pragma once
// The images one listing page brings: what the listing reader makes and the
// image workers take.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace pixiv {

struct pool_entry {
    std::string name; // title after title_rule, cut by image_name: the file name without its extension
    std::string id;   // the work's ID, for the image request's Referer
    std::string url;  // image_base + "/img-original/img/" + image path, bytes unfit
                      // for an address escaped (escape_unfit_bytes)
    int page = 0;     // which image of the work: 0 for its first
    // With `metadata`: the work's object as the answer has it, one for all
    // its pages; none without, or when the answer held no object of its ID.
    std::shared_ptr<const nlohmann::json> work{};
};
using downloadpool = std::vector<pool_entry>;

} // namespace pixiv
