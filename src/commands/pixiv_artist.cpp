#include "commands/artist_probe.h"
#include "commands/page_loop.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"
#include "store/names/file_names.h"

namespace pixiv {

void pixiv_artist(const command_context& ctx)
{
    const std::string artistid = ctx.fields.input_3();
    const bool probed = !ctx.count_artist_pages || probe_page_count(ctx, artistid, probe_page_limit);

    const std::optional<long long> count = read_page_count(ctx);
    // No listing for the ID: for the window a wrong ID, for the command-line
    // program a listing that could not be fetched or read.
    if (!probed) ctx.outcome.run_failed = true;
    if (!probed || !count) return;

    run_page_loop(ctx, *count,
                  {artist_information, [&](long long page) { return artist_address(ctx.mirror, artistid, page); },
                   [&](const listing_page& read) -> std::optional<std::string> {
                       if (!read.artist) return std::nullopt;
                       return artist_folder_text(*read.artist, artistid, ctx.mirror.naming.portable_names);
                   },
                   true});
}

} // namespace pixiv
