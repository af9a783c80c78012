// The Page check on any text: no crash or undefined behaviour, and white
// space around a number never changes what it reads as.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/field_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string pages(reinterpret_cast<const char*>(data), size);
    const std::optional<long long> read = pixiv::page_check(pages);
    // An ideographic space (U+3000) on each side, as a full-width field gives it.
    if (pixiv::page_check("\u3000" + pages + " \t") != read) std::abort();
    return 0;
}
