// The listing reader against its three patterns scanned plainly by RE2: the
// same verdict, and on a listing the same entries in the same order.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"
#include "support/plain_listing.h"

namespace {

constexpr std::string_view info = pixiv::search_information;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A listing creates its folder under pixivimg in the working directory,
    // so the harness moves to a scratch one: corpus paths must be absolute.
    static char dir[] = "/tmp/listing-fuzz-XXXXXX";
    if (!::mkdtemp(dir) || ::chdir(dir) != 0) std::abort();
    std::filesystem::create_directory("pixivimg");
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    const pixiv::listing_outcome outcome = pixiv::listing_test(info, html);
    if (outcome != pixiv::test::plain_listing_test(info, html)) std::abort();
    if (outcome != pixiv::listing_outcome::listing) return 0;

    const pixiv::mirror_config mirror = pixiv::program_mirror();
    const pixiv::log_port log{[](const std::string&) {}, nullptr};
    const pixiv::downloadpool pool = pixiv::get_downloadpool("q", info, html, log, mirror);
    const pixiv::downloadpool plain = pixiv::test::plain_downloadpool(html, mirror);
    if (pool.size() != plain.size()) std::abort();
    for (std::size_t i = 0; i < pool.size(); ++i)
        if (pool[i].name != plain[i].name || pool[i].id != plain[i].id || pool[i].url != plain[i].url)
            std::abort();
    return 0;
}
