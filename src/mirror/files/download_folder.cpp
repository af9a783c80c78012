#include "mirror/files/download_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace pixiv {

std::string folder_path(std::string_view folder)
{
    std::string path(download_root);
    path += '/';
    path += folder;
    return path;
}

std::string image_file_path(std::string_view folder, std::string_view name)
{
    std::string path = folder_path(folder);
    path += '/';
    path += name;
    path += ".jpg";
    return path;
}

void ensure_query_folder(std::string_view folder)
{
    const std::string path = folder_path(folder);
    // A NUL would cut the path short at the system call and name another folder.
    if (path.find('\0') != std::string::npos)
        throw std::system_error(EINVAL, std::generic_category(), "folder name holds a NUL character");
    // mkdir's EEXIST is the "anything exists there" test, without a race.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "cannot create folder " + path);
}

} // namespace pixiv
