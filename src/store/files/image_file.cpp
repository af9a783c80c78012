#include "store/files/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace pixiv {
namespace {

// A NUL would cut the path short at the system call and name another file.
void refuse_nul(const std::string& path)
{
    if (path.find('\0') != std::string::npos)
        throw std::system_error(EINVAL, std::generic_category(), "file name holds a NUL character");
}

// What open(O_TMPFILE) reports where the file system (or an old kernel)
// has no unnamed files.
bool no_unnamed_files(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

} // namespace

std::atomic<flush_call> flush_before_naming{::fdatasync};

bool name_taken(const std::string& path)
{
    refuse_nul(path);
    struct stat seen {};
    if (::fstatat(AT_FDCWD, path.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    throw std::system_error(errno, std::generic_category(), "cannot look at " + path);
}

unpublished_file::unpublished_file(std::string folder, std::string file_name, staging how)
    : folder_(std::move(folder)), path_(folder_ + "/" + file_name), how_(how)
{
    refuse_nul(path_);
    if (how_ == staging::unnamed) {
        fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
        if (!no_unnamed_files(errno)) fail("cannot create a file in " + folder_);
        how_ = staging::hidden_part;
    }
    open_hidden_part();
}

void unpublished_file::open_hidden_part()
{
    // Unique within the process by the counter, across processes by the pid;
    // a leftover of an earlier process with the same pid is stepped over. No
    // title in it: its length (34 bytes at most) does not grow with the
    // title's, so every final name that the file system takes can be staged.
    static std::atomic<unsigned long> counter{0};
    const std::string stem = folder_ + "/.part-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        part_ = stem + std::to_string(counter++);
        fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
        if (errno != EEXIST) break;
    }
    const std::string tried = part_;
    part_.clear();
    fail("cannot create " + tried);
}

unpublished_file::~unpublished_file()
{
    if (fd_ >= 0) ::close(fd_);
    if (!part_.empty()) ::unlink(part_.c_str());
}

void unpublished_file::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write " + path_);
        bytes.remove_prefix(static_cast<size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
    }
    // The flush before naming then finds little left to write, and the
    // dirty pages of many large images never pile up to the point where the
    // kernel throttles every writer. Only a start: it waits for nothing,
    // and a failure is left to the flush, which reports it.
    constexpr std::uint64_t write_back_step = 1 << 20;
    if (written_ - written_back_ >= write_back_step) {
        ::sync_file_range(fd_, static_cast<off_t>(written_back_), static_cast<off_t>(written_ - written_back_),
                          SYNC_FILE_RANGE_WRITE);
        written_back_ = written_;
    }
}

void unpublished_file::restart()
{
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) fail("cannot empty the file for " + path_);
    written_ = written_back_ = 0;
}

bool unpublished_file::publish()
{
    // Without this a power cut soon after could leave the name on an empty file.
    if (flush_before_naming.load()(fd_) != 0) fail("cannot flush " + path_);
    if (how_ == staging::hidden_part) {
        if (::link(part_.c_str(), path_.c_str()) == 0) return true;
        if (errno == EEXIST) return false;
        fail("cannot name " + path_);
    }
    // linkat fails with EEXIST when the name exists: "is it there" and "name
    // it" are one step, so of two workers with one name exactly one wins.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    // Without /proc the descriptor itself serves, where the process may.
    if (errno == ENOENT && ::linkat(fd_, "", AT_FDCWD, path_.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    fail("cannot name " + path_);
}

void unpublished_file::fail(const std::string& what) const
{
    throw std::system_error(errno ? errno : EIO, std::generic_category(), what);
}

} // namespace pixiv
