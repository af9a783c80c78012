#pragma once
// Where requests go and how they are checked. The build's own values come
// from program_mirror(); the front ends change them from the settings file and
// their options (src/settings), and the tests point the very same code at a
// loopback mirror with a CA of their own.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "config/endpoints.h"
#include "config/image_time.h"
#include "store/names/file_names.h"

namespace pixiv {

struct http_limits {
    // Time allowed to open the connection and finish the TLS handshake.
    std::chrono::seconds connect_timeout{15};
    // A transfer fails when it moves fewer than `stall_bytes_per_second` for
    // `stall_time` in a row.
    long stall_bytes_per_second = 1024;
    std::chrono::seconds stall_time{30};
    // The most body bytes (content coding undone) an answer may bring; a larger
    // one fails as a request. Far above any listing page or illustration; an
    // image goes to its file as it arrives, a listing is held whole.
    std::size_t max_listing_bytes = std::size_t{16} << 20;
    std::size_t max_image_bytes = std::size_t{64} << 20;
    // Whole-request limits beside the stall limit, which a body dripping just
    // above it would pass for ever. An image may take long on a slow line; a
    // listing holds the window while it runs.
    std::chrono::seconds listing_time_limit{60};
    std::chrono::seconds image_time_limit = image_time_limit_for(max_image_bytes);
    // Redirects followed at most, and only to https.
    long max_redirects = 5;
};

// Which of the sizes a listing names for each page is fetched: the
// original, or the mirror's smaller "large" (the master image) or "medium".
enum class image_size { original, large, medium };

// Which images of a work are fetched, how their files are named and what is
// written beside them.
struct naming_options {
    bool all_pages = false;                       // every page of a work, not its first alone
    std::string file_name{default_name_template}; // fit for parse_name_template
    bool keep_extension = false;                  // the image's own extension, not ".jpg"
    bool metadata = false;                        // <name>.json beside each image (work_metadata)
    image_size size = image_size::original;
    // Every folder and file name one that FAT, exFAT and NTFS take too.
    bool portable_names = false;
};

// Which works the listings ask the mirror for.
struct listing_options {
    // The daily command's ranking: one of ranking_modes (listing_request.h).
    std::string ranking_mode{"day"};
    // A search's kind of work: "illust" or "manga".
    std::string search_kind{"illust"};
    // The most a search or an artist's works ask for, 1 to 10; 0 keeps each
    // listing's own: 4 for a search, 10 for an artist's works.
    int max_sanity_level = 0;
};

// How hard a run may press the mirror, listings and images together; 0 leaves
// it to the program.
struct download_pace {
    // Connections open to the mirror at once, at the most.
    long max_connections = 0;
    // Body bytes a second of the whole run.
    std::int64_t rate_limit = 0;
};

// The archive of the images saved (image_archive), and how a run uses it.
struct archive_options {
    // Empty: no archive.
    std::string file{};
    // Once this many works in a row are in the archive, no further listing
    // page is requested; 0: every page is.
    int stop_after_known = 0;
};

// Which works of a listing are kept (work_filter); by default every one.
enum class ai_choice { keep, skip, only };
struct filter_options {
    // Of "all-ages", "r-18" and "r-18g".
    std::vector<std::string> ratings{"all-ages", "r-18", "r-18g"};
    ai_choice ai = ai_choice::keep;
    std::vector<std::string> skip_tags{};
    std::vector<std::string> need_tags{};
    long long min_bookmarks = 0;
    // As "2024-01-31", each day itself included; empty: no bound.
    std::string date_after{};
    std::string date_before{};
    // Of "illust", "manga" and "ugoira".
    std::vector<std::string> types{"illust", "manga", "ugoira"};
};

// A run that only says what it would do: the file each image would be saved
// under, or the address it would be fetched from; it requests no image and
// makes no folder or file.
enum class dry_run { off, files, addresses };

struct run_config {
    std::string api_base;
    std::string image_base;
    std::string web_base;
    // Empty: the system's trust store. Otherwise a PEM file of trusted CAs.
    std::string ca_file;
    http_limits limits;
    // pixiv's image server as the listings name it, and the token in the
    // image requests' Referer.
    std::string origin_image_base{pixiv::origin_image_base};
    std::string referer_token{pixiv::referer_token};
    // Empty: libcurl's choice from the environment (https_proxy, no_proxy).
    std::string proxy{};
    // How many times a request that failed for a passing reason is sent again.
    int retries = 0;
    // Once a stop is asked for (Ctrl-C, the window closed), no request is
    // sent again and a wait to retry ends at once. None by default.
    std::stop_token stop{};
    // Once asked for (the command-line program's Ctrl-C), no image request
    // is sent that has not gone out yet: those waiting for a connection, the
    // rate or their turn end unsent. None by default.
    std::stop_token no_new_images{};
    naming_options naming{};
    listing_options listing{};
    download_pace pace;
    archive_options archive{};
    filter_options filters{};
    dry_run dry = dry_run::off;
};

inline run_config program_mirror()
{
    run_config mirror;
    mirror.api_base = pixiv::api_base;
    mirror.image_base = pixiv::image_base;
    mirror.web_base = pixiv::web_base;
    return mirror;
}

} // namespace pixiv
