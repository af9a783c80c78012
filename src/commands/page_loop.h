#pragma once
// What the listing commands share: reading the Page field, and the loop that
// requests pages 1..N one after another, reads each into a download pool and
// starts one worker per image.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/commands.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"

namespace pixiv {

struct page_source {
    std::string_view information; // the endpoint's success text
    std::function<std::string(long long page)> address;
    // The query's text that names a page's folder, from what its answer holds
    // (the loop makes it a folder name: folder_name); nothing ends the
    // run silently.
    std::function<std::optional<std::string>(const listing_page& read)> folder;
    // The listing gives its works newest first: once a work is older than
    // date_after, no later page holds one that is not.
    bool newest_first = false;
};

// A field's check failed: the run ends before the page loop.
inline void refuse(const command_context& ctx)
{
    ctx.outcome.refused = true;
}

// Reads the Page field; a text that is no number appends "Page输入有误！".
std::optional<long long> read_page_count(const command_context& ctx);

// fetch_listing_answer, with what it came to told as a verbose note.
listing_answer fetch_listing_noted(const command_context& ctx, const std::string& address);

// Throws on an unexpected failure; the pages after it are not requested and
// the workers already started go on.
void run_page_loop(const command_context& ctx, long long pages, const page_source& source);

} // namespace pixiv
