#include "commands/artist_probe.h"

#include <optional>
#include <string>

#include "commands/page_loop.h"
#include "log/failure_report.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"

namespace pixiv {
namespace {

// The probe's steps; throws on a failed request.
bool count_pages(const command_context& ctx, const std::string& artistid, long long limit)
{
    long long num = 1;
    for (long long requests = 0; requests < limit; ++requests) {
        // Told to stop: the count is of no use any more, and nothing follows.
        if (ctx.outcome.stop) return false;
        const std::string html = fetch_listing_noted(ctx, artist_address(ctx.mirror, artistid, num)).html;
        switch (listing_test(artist_information, html)) {
        case listing_outcome::listing:
            ++num;
            ctx.log.append("检测页数中...");
            continue;
        case listing_outcome::empty_page:
            ctx.log.append("检测成功，共有" + std::to_string(num - 1) + "页！");
            return true;
        case listing_outcome::no_marker: break;
        }
        ctx.log.append("ID输入有误！");
        return false;
    }
    ctx.log.append("检测页数已达上限" + std::to_string(limit) + "页，停止检测。");
    return true;
}

} // namespace

bool probe_page_count(const command_context& ctx, const std::string& artistid, long long limit)
{
    bool passed = false;
    if (std::optional<std::string> failure = failure_of(
            "pixiv_artist: page-count probe", [&] { passed = count_pages(ctx, artistid, limit); },
            ctx.outcome.failure_class)) {
        // The log says only that the ID found nothing; the reason is told apart.
        ctx.outcome.failure = std::move(*failure);
        ctx.log.append("ID输入有误！");
    }
    return passed;
}

} // namespace pixiv
