#include <re2/re2.h>

#include "commands/artist_probe.h"
#include "commands/page_check.h"
#include "commands/page_loop.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"

namespace pixiv {
namespace {

// The first "name" field that a ","account" follows on its line; the name is
// raw answer text, escapes and all.
std::optional<std::string> artist_name(const std::string& html)
{
    static const RE2 pattern(R"re("name":"(.*?)","account")re");
    std::string name;
    if (!RE2::PartialMatch(html, pattern, &name)) return std::nullopt;
    return name;
}

} // namespace

void pixiv_artist(const command_context& ctx)
{
    run_command("pixiv_artist", [&] {
        const std::string artistid = ctx.fields.input_3();
        const bool probed = probe_page_count(ctx, artistid, probe_page_limit);

        const std::string pages = ctx.fields.input_2();
        const std::optional<long long> count = page_check(pages);
        if (!count) ctx.log.append("Page输入有误！");
        if (!probed || !count) return;

        run_page_loop(ctx, *count,
                      {artist_information,
                       [&](long long page) { return artist_address(ctx.mirror, artistid, page); },
                       [&](const std::string& html) -> std::optional<std::string> {
                           const std::optional<std::string> name = artist_name(html);
                           if (!name) return std::nullopt;
                           return title_rule(*name) + artistid;
                       }});
    });
}

} // namespace pixiv
