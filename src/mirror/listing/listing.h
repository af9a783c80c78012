#pragma once
// Reading one listing answer into the images to download.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mirror/download_pool.h"
#include "config/run_config.h"

namespace pixiv {

enum class listing_outcome { no_marker, empty_page, listing };

// The answer is a listing when it holds {"message":"<information>" followed on
// the same line by a non-empty run up to the first "}".
listing_outcome listing_test(std::string_view information, std::string_view html);

// The artist's name on an artist page, as the answer writes it: the first
// "name" field that a ","account" follows on its line.
std::optional<std::string> artist_name(std::string_view html);

// The answer has no marker: it is no listing of the endpoint that was asked.
class listing_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one answer holds. The caller decides what becomes of it: the line of
// an empty page, the folder of a listing, the failure of an answer without
// its marker.
// A work the filters left out, or kept for want of a field to judge it by.
struct judged_work {
    std::string id;
    std::string title; // as the answer writes it
    std::string why;   // the reason it was left out, or the fields it lacked
};

struct listing_page {
    listing_outcome outcome = listing_outcome::no_marker;
    downloadpool entries;              // on a listing: one per work, first image only
    std::optional<std::string> artist; // artist_name(html), on any answer
    // With filters (run_config::filters), in the listing's order: the
    // works left out, which have no entries, and the works kept that a
    // filter could not judge.
    std::vector<judged_work> left_out{};
    std::vector<judged_work> unjudged{};
    // A work was left out for a creation date before date_after.
    bool before_date_after = false;
};

// Reads one answer. Touches neither the log nor the file system, so it runs
// on any thread, and a harness or benchmark needs no folder for it.
listing_page get_downloadpool(std::string_view information, std::string_view html, const run_config& mirror);

// The failure of an answer without its marker. Its status is not looked at
// otherwise; but a 503 is why a page holds no listing, and the reason says so.
[[noreturn]] void no_listing(std::string_view information, long status = 200);

} // namespace pixiv
