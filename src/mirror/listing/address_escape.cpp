#include "mirror/listing/address_escape.h"

namespace pixiv {

// By hand: curl_easy_escape also escapes '/' and the other reserved
// characters, which would change the path, and curl's URL API escapes only
// spaces and non-ASCII bytes, leaving '"', '{' and the like as they are.
std::string escape_unfit_bytes(std::string_view path)
{
    static constexpr std::string_view unfit = "\"<>\\^`{|}";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || unfit.find(c) != std::string_view::npos) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace pixiv
