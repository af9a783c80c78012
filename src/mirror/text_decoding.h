#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace pixiv {

class decoding_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Name of the character encoding detected from the bytes alone ("UTF-8",
// "GB18030", ...); an empty body and plain ASCII count as UTF-8. Throws
// decoding_error when no encoding can be told.
std::string detect_encoding(std::string_view bytes);

// The bytes decoded in the detected encoding, as UTF-8 text. What an answer
// declares about itself (headers, meta tags) is never consulted.
std::string decode_answer(std::string_view bytes);

} // namespace pixiv
