#pragma once
// The metadata file beside an image: <name>.json, the work's object as the
// listing answer has it, with which page of the work the image is, its file's
// name and its address.

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "mirror/download_pool.h"

namespace pixiv {

// The file's text: the work's object, with "page", "file" and "url" set.
std::string metadata_text(const nlohmann::json& work, int page, const std::string& image_file,
                          const std::string& url);

// Writes the entry's metadata file into `folder` (a path) beside its image
// `image_file`, as an image is written: whole under its name, or absent. One
// already there is left as it is: false. Throws std::system_error.
bool write_metadata(const pool_entry& entry, const std::string& folder, const std::string& image_file);

} // namespace pixiv
