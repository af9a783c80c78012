#pragma once
// Paths under the download root. They are joined as text with "/", exactly as
// the folder name comes, so a name is never taken for an absolute path.

#include <cstddef>
#include <string>
#include <string_view>

namespace pixiv {

inline constexpr std::string_view download_root = "pixivimg";

// The longest name that Linux file systems take for one folder level, in bytes.
inline constexpr std::size_t longest_name = 255;

std::string folder_path(std::string_view folder);
// An image's file name: `name` and ".jpg", whatever the image's format.
std::string image_file_name(std::string_view name);

// The text cut to at most `bytes` bytes, at the start of the UTF-8 character
// that would not fit whole: a long name gets the same shorter name every time.
std::string cut_to(std::string_view text, std::size_t bytes);
// A title (after the title rule) as an image's name: cut so that the name and
// ".jpg" fit `longest_name`.
std::string image_name(std::string_view title);
// A query's text as its folder's name: each "/" becomes "_", as in titles, and
// the name is cut to `longest_name`.
std::string query_folder_name(std::string_view text);

// Creates pixivimg/<folder> when nothing exists under that path. The root
// itself is never created. Throws std::system_error when the folder cannot be
// made: root missing, name refused, or a name that is not one folder level
// (empty, ".", "..", or holding "/" or a NUL character).
void ensure_query_folder(std::string_view folder);

} // namespace pixiv
