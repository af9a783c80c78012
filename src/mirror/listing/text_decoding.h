#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace pixiv {

class decoding_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes decoded in the encoding detected from them alone, as UTF-8 text.
// What an answer declares about itself (headers, meta tags) is never
// consulted. An answer that already is well-formed UTF-8 comes back as it is,
// without a copy. Throws decoding_error when no encoding can be told or the
// bytes cannot be decoded.
std::string decode_answer(std::string bytes);

} // namespace pixiv
