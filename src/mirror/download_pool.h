#pragma once
// The images one listing page brings: what the listing reader makes and the
// image workers take.

#include <string>
#include <vector>

namespace pixiv {

struct pool_entry {
    std::string name; // title after title_rule, cut by image_name: the file name without its extension
    std::string id;   // the work's ID, for the image request's Referer
    std::string url;  // image_base + "/img-original/img/" + image path, bytes unfit
                      // for an address escaped (escape_unfit_bytes)
    int page = 0;     // which image of the work: 0 for its first
};
using downloadpool = std::vector<pool_entry>;

} // namespace pixiv
