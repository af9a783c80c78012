// Detection is uchardet's, conversion is ICU's. ICU has a detector of its own
// (ucsdet), but its n-gram scoring is weak on what the mirror sends: JSON that
// is nearly all ASCII with a few CJK titles in it. uchardet carries Mozilla's
// per-language models, which settle GB18030 vs. Big5 vs. Shift_JIS on such
// short runs; ICU then converts in any encoding uchardet names.
#include "mirror/listing/text_decoding.h"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <limits>
#include <memory>
#include <vector>

namespace pixiv {
namespace {

struct detector_deleter {
    void operator()(uchardet_t d) const { uchardet_delete(d); }
};

// Name of the encoding uchardet finds ("UTF-8", "GB18030", ...); an empty
// body and plain ASCII count as UTF-8.
std::string detect_encoding(std::string_view bytes)
{
    if (bytes.empty()) return "UTF-8";
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, detector_deleter> detector(uchardet_new());
    if (!detector) throw decoding_error("uchardet_new failed");
    if (uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0)
        throw decoding_error("encoding detection failed");
    uchardet_data_end(detector.get());
    std::string name = uchardet_get_charset(detector.get());
    if (name.empty()) throw decoding_error("no character encoding fits the answer");
    if (name == "ASCII") return "UTF-8";
    return name;
}

// Well-formed UTF-8 (no surrogates, no overlong forms): what converting it
// to UTF-8 would give back unchanged.
bool well_formed_utf8(const std::string& bytes, int32_t length)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8(nullptr, 0, &units, bytes.data(), length, &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

} // namespace

std::string decode_answer(std::string bytes)
{
    const std::string encoding = detect_encoding(bytes);
    if (bytes.empty()) return {};
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4))
        throw decoding_error("answer too large to decode");
    const auto length = static_cast<int32_t>(bytes.size());
    // The common case on the GUI thread: nothing to convert, so no copy.
    if (encoding == "UTF-8" && well_formed_utf8(bytes, length)) return bytes;

    UErrorCode status = U_ZERO_ERROR;
    const int32_t needed = ucnv_convert("UTF-8", encoding.c_str(), nullptr, 0, bytes.data(), length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        throw decoding_error("cannot decode answer as " + encoding + ": " + u_errorName(status));

    std::string text(static_cast<size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    ucnv_convert("UTF-8", encoding.c_str(), text.data(), needed, bytes.data(), length, &status);
    if (U_FAILURE(status)) throw decoding_error("cannot decode answer as " + encoding + ": " + u_errorName(status));
    return text;
}

} // namespace pixiv
