// The listing reader against its three patterns scanned plainly by RE2: the
// same verdict, and on a listing the same entries in the same order. With
// every option that reads the answer as JSON too, the same works in the same
// order, names that fit, and metadata that reads back.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mirror/files/work_metadata.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"
#include "mirror/names/file_names.h"
#include "support/plain_listing.h"

namespace {

constexpr std::string_view info = pixiv::search_information;

pixiv::mirror_config with_every_option()
{
    pixiv::mirror_config mirror = pixiv::program_mirror();
    mirror.naming = {true, "{artist} {artist_id} {title} {id} {page} {date} {bookmarks} {type}", true, true};
    mirror.naming.portable_names = true;
    return mirror;
}

// No character that FAT, exFAT or NTFS refuse stands in a portable name.
bool portable(std::string_view name)
{
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || std::string_view(R"(:*"<>|?\)").find(c) != std::string_view::npos)
            return false;
    return true;
}

void check_every_option(std::string_view html, const pixiv::downloadpool& plain)
{
    static const pixiv::mirror_config mirror = with_every_option();
    const pixiv::downloadpool pool = pixiv::get_downloadpool(info, html, mirror).entries;
    std::size_t first_pages = 0;
    for (const pixiv::pool_entry& entry : pool) {
        if (entry.page == 0 && (first_pages >= plain.size() || entry.id != plain[first_pages++].id)) std::abort();
        if (!entry.url.starts_with(mirror.image_base + "/img-original/img/")) std::abort();
        if (entry.name.size() + pixiv::metadata_extension.size() > pixiv::longest_name) std::abort();
        if (!portable(entry.name)) std::abort();
        if (!entry.work) continue;
        const nlohmann::json back = nlohmann::json::parse(pixiv::metadata_text(*entry.work, entry.page, entry.name, entry.url));
        if (back.at("page") != entry.page || back.at("url") != entry.url) std::abort();
    }
    if (first_pages != plain.size()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    const pixiv::listing_outcome outcome = pixiv::listing_test(info, html);
    if (outcome != pixiv::test::plain_listing_test(info, html)) std::abort();
    if (outcome != pixiv::listing_outcome::listing) return 0;

    const pixiv::mirror_config mirror = pixiv::program_mirror();
    const pixiv::downloadpool pool = pixiv::get_downloadpool(info, html, mirror).entries;
    const pixiv::downloadpool plain = pixiv::test::plain_downloadpool(html, mirror);
    if (pool.size() != plain.size()) std::abort();
    for (std::size_t i = 0; i < pool.size(); ++i)
        if (pool[i].name != plain[i].name || pool[i].id != plain[i].id || pool[i].url != plain[i].url)
            std::abort();
    check_every_option(html, plain);
    return 0;
}
