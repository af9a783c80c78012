#pragma once
// Reading one listing answer into the images to download.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_port.h"
#include "mirror/download_pool.h"
#include "mirror/mirror_config.h"

namespace pixiv {

enum class listing_outcome { no_marker, empty_page, listing };

// The answer is a listing when it holds {"message":"<information>" followed on
// the same line by a non-empty run up to the first "}".
listing_outcome listing_test(std::string_view information, std::string_view html);

// Makes a title one path component: "\" and "/" become "_", "?" goes.
std::string title_rule(std::string_view title);

// The artist's name on an artist page, as the answer writes it: the first
// "name" field that a ","account" follows on its line.
std::optional<std::string> artist_name(std::string_view html);

// The answer has no marker: it is no listing of the endpoint that was asked.
class listing_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One entry per work, first image only. On an empty page appends
// "所选页数超出实际范围！" and returns nothing; on a listing creates
// pixivimg/<tag> when missing. Throws listing_error (no marker) or
// std::system_error (folder). Runs on the GUI thread.
downloadpool get_downloadpool(const std::string& tag, std::string_view information,
                              std::string_view html, const log_port& log,
                              const mirror_config& mirror);

} // namespace pixiv
