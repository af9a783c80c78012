#include "mirror/files/download_folder.h"

#include <sys/stat.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include "log/log_port.h"

namespace pixiv {

std::string folder_path(std::string_view folder)
{
    std::string path(download_root);
    path += '/';
    path += folder;
    return path;
}

namespace {
constexpr std::string_view image_extension = ".jpg";
}

std::string image_file_name(std::string_view name)
{
    return std::string(name) + std::string(image_extension);
}

std::string cut_to(std::string_view text, std::size_t bytes)
{
    if (text.size() <= bytes) return std::string(text);
    // ICU's macro steps back from a trail byte to its character's lead byte;
    // bytes that are no UTF-8 are cut where they stand.
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto end = static_cast<int32_t>(std::min<std::size_t>(bytes, INT32_MAX));
    U8_SET_CP_START(s, 0, end);
    return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

std::string image_name(std::string_view title)
{
    return cut_to(title, longest_name - image_extension.size());
}

std::string query_folder_name(std::string_view text)
{
    std::string name = cut_to(text, longest_name);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

void ensure_query_folder(std::string_view folder)
{
    // Typed text and the mirror's answers make the name, so anything but one
    // level under the root is refused: "..", "../x" or "." would put images
    // outside it or into the root itself, and a NUL would cut the path short
    // at the system call. The message carries the name made one line at
    // once, since a NUL in it would end the message there.
    constexpr std::string_view separators("/\0", 2);
    if (folder.empty() || folder == "." || folder == ".." ||
        folder.find_first_of(separators) != std::string_view::npos)
        throw std::system_error(EINVAL, std::generic_category(),
                                "folder name \"" + one_line(std::string(folder)) + "\" is not one folder level under " +
                                    std::string(download_root));
    const std::string path = folder_path(folder);
    // mkdir's EEXIST is the "anything exists there" test, without a race.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "cannot create folder " + path);
}

} // namespace pixiv
