#include "mirror/files/image_body.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace pixiv {
namespace {

// Anything under the path counts, a dangling link included, as it would for
// the exclusive naming at the end.
bool name_exists(const std::string& path)
{
    // A NUL would cut the path short and look at another name.
    if (path.find('\0') != std::string::npos)
        throw std::system_error(EINVAL, std::generic_category(), "file name holds a NUL character");
    struct stat seen{};
    if (::fstatat(AT_FDCWD, path.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    throw std::system_error(errno, std::generic_category(), "cannot look at " + path);
}

} // namespace

image_body::image_body(std::string folder, std::string file_name)
    : folder_(std::move(folder)), file_name_(std::move(file_name))
{
}

void image_body::begin(long status, std::int64_t)
{
    if (status != 200) return;
    name_taken_ = name_exists(folder_ + "/" + file_name_);
    if (!name_taken_) file_.emplace(folder_, file_name_);
}

void image_body::take(std::string_view piece)
{
    if (!file_) return;
    file_->write_all(piece);
    written_ += piece.size();
}

bool image_body::publish()
{
    return !name_taken_ && file_ && file_->publish();
}

} // namespace pixiv
