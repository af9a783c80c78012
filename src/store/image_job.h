#pragma once
// One image to fetch, as the listing reader makes it from its work: where it
// comes from, what it is called on disk, and what the archive keys it by.
// Made once; the worker, the transfer and the steps after it read it and
// build no name of their own.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

namespace pixiv {

struct image_job {
    std::string name; // the file name without its extension, as the log lines show it
    std::string id;   // the work's ID: the image request's Referer and the archive's key
    std::string url;  // image_base + the image's path on pixiv's image server, bytes unfit
                      // for an address escaped (escape_unfit_bytes)
    int page = 0;     // which image of the work: 0 for its first; with `id` the archive's key
    // With `metadata`: the work's object as the answer has it, one for all
    // its pages; none without, or when the answer held no object of its ID.
    std::shared_ptr<const nlohmann::json> work{};
    std::string file_name{};     // `name` with the image's extension
    std::string metadata_name{}; // `name` with ".json" when `work` is there; empty otherwise
    // The query's folder under pixivimg: the page's, so the page loop sets
    // it once the page's answer has named it.
    std::string folder{};
};

} // namespace pixiv
