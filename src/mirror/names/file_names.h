#pragma once
// Every rule that makes a name on the disk out of what an answer or the user
// brings: the title rule, the cut to what a file system takes, an image's
// file name and a query's folder name.

#include <cstddef>
#include <string>
#include <string_view>

namespace pixiv {

// The longest name that Linux file systems take for one folder level, in bytes.
inline constexpr std::size_t longest_name = 255;

// Makes a title one path component: "\" and "/" become "_", "?" goes. Any
// other byte, a control character included, stays as the title has it.
std::string title_rule(std::string_view title);

// The text cut to at most `bytes` bytes, at the start of the UTF-8 character
// that would not fit whole: a long name gets the same shorter name every time.
std::string cut_to(std::string_view text, std::size_t bytes);

// An image's file name: `name` and ".jpg", whatever the image's format.
std::string image_file_name(std::string_view name);
// A title (after the title rule) as an image's name: cut so that the name and
// ".jpg" fit `longest_name`.
std::string image_name(std::string_view title);

// A query's text as its folder's name: each "/" becomes "_", as in titles, and
// the name is cut to `longest_name`.
std::string query_folder_name(std::string_view text);
// The text that names an artist's folder: the name after the title rule, then
// the ID as typed. A long name is cut, not the ID after it: two artists whose
// names begin alike keep folders of their own.
std::string artist_folder_text(std::string_view name, std::string_view artist_id);

} // namespace pixiv
