#pragma once

#include <string>
#include <string_view>

namespace pixiv {

// An image path taken from an answer, made fit for an address: every byte
// that cannot stand in one as it is (controls, space, '"', '<', '>', '\\',
// '^', '`', '{', '|', '}', DEL and every byte of a non-ASCII character)
// becomes %XX; all else, '%' and '/' included, stays. So such a path is
// requested all the same, and the server's answer decides what follows.
std::string escape_unfit_bytes(std::string_view path);

} // namespace pixiv
