#pragma once
// An image file that gets its name only once its whole body is written. A
// worker killed at any moment (SIGKILL, a logout, a full disk) thus leaves no
// name behind that a later run would take for a finished image.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace pixiv {

// Where the body waits for its name.
enum class staging {
    // An unnamed file in the target folder (O_TMPFILE): nothing to clean up,
    // even after a kill.
    unnamed,
    // A hidden ".part-<pid>-<n>" beside the final name, for file
    // systems without unnamed files (vfat, many FUSE and network ones). A kill
    // may leave it behind; it never counts as an image.
    hidden_part,
};

// Whether anything is under `path`, a dangling link included, as it would be
// for the exclusive naming. Throws std::system_error when it cannot tell.
bool name_taken(const std::string& path);

// The flush before naming, ::fdatasync. Only a test puts a call of its own
// here, to see that the flush comes before the name or to make it fail as a
// dying disk would; nothing else can show either from outside.
using flush_call = int (*)(int fd);
extern std::atomic<flush_call> flush_before_naming;

class unpublished_file {
public:
    // Opens the body's file in `folder` for `file_name`. Asking for `unnamed`
    // falls back to `hidden_part` where the folder's file system has no
    // unnamed files. Throws std::system_error when neither can be made.
    unpublished_file(std::string folder, std::string file_name, staging how = staging::unnamed);
    ~unpublished_file();
    unpublished_file(const unpublished_file&) = delete;
    unpublished_file& operator=(const unpublished_file&) = delete;

    // Appends `bytes`. Throws std::system_error; the file then never gets its
    // name. Every megabyte or so, starts writing back what came so far.
    void write_all(std::string_view bytes);
    // Empties the file, for a body that starts over.
    void restart();

    // Flushes the body to the disk and gives it the final name, exclusively:
    // false, with nothing changed, when something exists under that name.
    // Throws std::system_error on any other failure.
    bool publish();

    staging how() const { return how_; }
    std::uint64_t size() const { return written_; }

private:
    [[noreturn]] void fail(const std::string& what) const;
    void open_hidden_part();

    std::string folder_;
    std::string path_; // the final name
    std::string part_; // hidden_part only
    staging how_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
    std::uint64_t written_back_ = 0; // write-back started up to here
};

} // namespace pixiv
