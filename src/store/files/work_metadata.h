#pragma once
// The metadata file beside an image: <name>.json, the work's object as the
// listing answer has it, with which page of the work the image is, its file's
// name and its address.

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "store/image_job.h"

namespace pixiv {

// The file's text: the work's object, with "page", "file" and "url" set.
std::string metadata_text(const nlohmann::json& work, int page, const std::string& image_file, const std::string& url);

// Writes the job's metadata file (its metadata_name) into its folder beside
// its image, whose file is named `image_file`, as an image is written: whole
// under its name, or absent. One already there is left as it is, and a job
// without a work object gets none: false. Throws std::system_error.
bool write_metadata(const image_job& job, const std::string& image_file);

} // namespace pixiv
