#pragma once
// The program saves into "pixivimg" under the working directory, so every test
// that saves anything runs in a throw-away directory of its own.

#include <filesystem>
#include <string>
#include <vector>

namespace pixiv::test {

class scoped_workdir {
public:
    // Creates a fresh temporary directory and makes it the working directory;
    // with_pixivimg also creates "pixivimg" inside it.
    explicit scoped_workdir(bool with_pixivimg = true);
    // Returns to the previous working directory and removes the directory
    // with everything in it.
    ~scoped_workdir();
    scoped_workdir(const scoped_workdir&) = delete;
    scoped_workdir& operator=(const scoped_workdir&) = delete;

    const std::filesystem::path& path() const;

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

// The whole file, byte for byte. Throws std::runtime_error if it is missing
// or not a regular file.
std::string read_file(const std::filesystem::path& file);
// Sorted names of the entries (files and directories), not recursive.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

} // namespace pixiv::test
