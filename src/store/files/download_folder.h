#pragma once
// Paths under the download root. They are joined as text with "/", exactly as
// the folder name comes, so a name is never taken for an absolute path.

#include <string>
#include <string_view>

namespace pixiv {

inline constexpr std::string_view download_root = "pixivimg";

std::string folder_path(std::string_view folder);

// Creates pixivimg/<folder> when nothing exists under that path. The root
// itself is never created. Throws std::system_error when the folder cannot be
// made: root missing, name refused, or a name that is not one folder level
// (empty, ".", "..", or holding "/" or a NUL character).
void ensure_query_folder(std::string_view folder);

// Whether nothing is at the download root, so no folder under it can be made:
// what a front end names when a folder was not made.
bool download_root_missing();

} // namespace pixiv
