// The listing reader against its three patterns scanned plainly by RE2: the
// same verdict, and on a listing the same entries in the same order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"
#include "support/plain_listing.h"

namespace {

constexpr std::string_view info = pixiv::search_information;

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
    return 0;
}
