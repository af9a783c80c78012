// The listing reader against its three patterns scanned plainly by RE2: the
// same verdict, and on a listing the same entries in the same order. With
// every option that reads the answer as JSON too, the same works in the same
// order, names that fit, and metadata that reads back. With every filter on
// and the large size, each work either kept or left out with a reason, in
// the listing's order, and every address on the mirror's image server.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "store/files/work_metadata.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"
#include "store/names/file_names.h"
#include "support/plain_listing.h"

namespace {

constexpr std::string_view info = pixiv::search_information;

pixiv::run_config with_every_option()
{
    pixiv::run_config mirror = pixiv::program_mirror();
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
    static const pixiv::run_config mirror = with_every_option();
    const pixiv::downloadpool pool = pixiv::get_downloadpool(info, html, mirror).entries;
    std::size_t first_pages = 0;
    for (const pixiv::pool_entry& entry : pool) {
        if (entry.page == 0 && (first_pages >= plain.size() || entry.id != plain[first_pages++].id)) std::abort();
        if (!entry.url.starts_with(mirror.image_base + "/img-original/img/")) std::abort();
        if (entry.name.size() + pixiv::metadata_extension.size() > pixiv::longest_name) std::abort();
        if (!portable(entry.name)) std::abort();
        if (!entry.work) continue;
        const nlohmann::json back =
            nlohmann::json::parse(pixiv::metadata_text(*entry.work, entry.page, entry.name, entry.url));
        if (back.at("page") != entry.page || back.at("url") != entry.url) std::abort();
    }
    if (first_pages != plain.size()) std::abort();
}

pixiv::run_config with_every_filter()
{
    pixiv::run_config mirror = with_every_option();
    pixiv::filter_options& filters = mirror.filters;
    filters.ratings = {"all-ages", "r-18"};
    filters.ai = pixiv::ai_choice::skip;
    filters.skip_tags = {"ｆａｔｅ", "R-18G"};
    filters.need_tags = {"風景", "landscape", "cat"};
    filters.min_bookmarks = 10;
    filters.date_after = "2020-01-01";
    filters.date_before = "2024-12-31";
    filters.types = {"illust", "manga"};
    mirror.naming.size = pixiv::image_size::large;
    return mirror;
}

void check_every_filter(std::string_view html, const pixiv::downloadpool& plain)
{
    static const pixiv::run_config mirror = with_every_filter();
    const pixiv::listing_page page = pixiv::get_downloadpool(info, html, mirror);
    std::size_t kept = 0, left = 0;
    std::vector<const pixiv::pool_entry*> firsts;
    for (const pixiv::pool_entry& entry : page.entries) {
        if (!entry.url.starts_with(mirror.image_base + "/")) std::abort();
        if (entry.page == 0) firsts.push_back(&entry);
    }
    for (const pixiv::pool_entry& work : plain) {
        if (kept < firsts.size() && firsts[kept]->id == work.id)
            ++kept;
        else if (left < page.left_out.size() && page.left_out[left].id == work.id && !page.left_out[left].why.empty())
            ++left;
        else
            std::abort();
    }
    if (kept != firsts.size() || left != page.left_out.size()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    const pixiv::listing_outcome outcome = pixiv::listing_test(info, html);
    if (outcome != pixiv::test::plain_listing_test(info, html)) std::abort();
    if (outcome != pixiv::listing_outcome::listing) return 0;

    const pixiv::run_config mirror = pixiv::program_mirror();
    const pixiv::downloadpool pool = pixiv::get_downloadpool(info, html, mirror).entries;
    const pixiv::downloadpool plain = pixiv::test::plain_downloadpool(html, mirror);
    if (pool.size() != plain.size()) std::abort();
    for (std::size_t i = 0; i < pool.size(); ++i)
        if (pool[i].name != plain[i].name || pool[i].id != plain[i].id || pool[i].url != plain[i].url) std::abort();
    check_every_option(html, plain);
    check_every_filter(html, plain);
    return 0;
}
