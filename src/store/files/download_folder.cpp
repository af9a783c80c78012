#include "store/files/download_folder.h"

#include <sys/stat.h>

#include <cerrno>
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

void ensure_query_folder(std::string_view folder)
{
    // Typed text and the mirror's answers make the name, so anything but one
    // level under the root is refused: "..", "../x" or "." would put images
    // outside it or into the root itself, and a NUL would cut the path short
    // at the system call. The message carries the name made one line at
    // once, since a NUL in it would end the message there.
    constexpr std::string_view separators("/\0", 2);
    if (folder.empty() || folder == "." || folder == ".." || folder.find_first_of(separators) != std::string_view::npos)
        throw std::system_error(EINVAL, std::generic_category(),
                                "folder name \"" + one_line(std::string(folder)) + "\" is not one folder level under " +
                                    std::string(download_root));
    const std::string path = folder_path(folder);
    // mkdir's EEXIST is the "anything exists there" test, without a race.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "cannot create folder " + path);
}

bool download_root_missing()
{
    struct stat root {};
    return ::stat(std::string(download_root).c_str(), &root) != 0 && errno == ENOENT;
}

} // namespace pixiv
