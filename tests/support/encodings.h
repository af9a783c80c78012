#pragma once
// Encoders for building what a real server would send: compressed bodies and
// pages in a legacy Chinese encoding.

#include <string>
#include <string_view>

namespace pixiv::test {

std::string gzip_encode(std::string_view data);    // RFC 1952 gzip
std::string deflate_encode(std::string_view data); // zlib-wrapped deflate, which is what HTTP "deflate" means
std::string brotli_encode(std::string_view data);
// Throws std::runtime_error when the input is not valid UTF-8.
std::string utf8_to_gb18030(std::string_view utf8);

} // namespace pixiv::test
