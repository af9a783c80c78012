// Answer decoding on any bytes: either a decoding_error or well-formed UTF-8.
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "mirror/listing/text_decoding.h"

namespace {

bool well_formed_utf8(const std::string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string text;
    try {
        text = pixiv::decode_answer(bytes);
    } catch (const pixiv::decoding_error&) {
        return 0;
    }
    if (!well_formed_utf8(text)) std::abort();
    return 0;
}
