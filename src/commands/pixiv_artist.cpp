#include <algorithm>

#include "commands/artist_probe.h"
#include "commands/page_loop.h"
#include "mirror/files/download_folder.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"

namespace pixiv {

void pixiv_artist(const command_context& ctx)
{
    const std::string artistid = ctx.fields.input_3();
    const bool probed = probe_page_count(ctx, artistid, probe_page_limit);

    const std::optional<long long> count = read_page_count(ctx);
    // No listing for the ID: for the window a wrong ID, for the command-line
    // program a listing that could not be fetched or read.
    if (!probed) ctx.outcome.run_failed = true;
    if (!probed || !count) return;

    run_page_loop(ctx, *count,
                  {artist_information,
                   [&](long long page) { return artist_address(ctx.mirror, artistid, page); },
                   [&](const listing_page& read) -> std::optional<std::string> {
                       const std::optional<std::string>& name = read.artist;
                       if (!name) return std::nullopt;
                       // A long name is cut, not the ID after it: two artists
                       // whose names begin alike keep folders of their own.
                       const std::size_t id_bytes = std::min(artistid.size(), longest_name);
                       return cut_to(title_rule(*name), longest_name - id_bytes) + artistid;
                   }});
}

} // namespace pixiv
