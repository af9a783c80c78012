/*
 * Switches the whole process into a temporary directory for an object's lifetime, so nested scopes
 * must end in reverse order, and adds helpers to check the files left there.
 */
#include "workdir.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <stdlib.h>

namespace pixiv::test {

scoped_workdir::scoped_workdir(bool with_pixivimg) : previous_(std::filesystem::current_path())
{
    // mkdtemp replaces the six X's in place, so it needs this writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "pixiv-work-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = std::filesystem::canonical(pattern);
    // The destructor does not run when a constructor throws, so the new directory is removed here.
    try {
        if (with_pixivimg) std::filesystem::create_directory(path_ / "pixivimg");
        std::filesystem::current_path(path_);
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        throw;
    }
}

scoped_workdir::~scoped_workdir()
{
    // The error_code overloads report failure without throwing, so cleanup can go on to the
    // removal.
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
}

const std::filesystem::path& scoped_workdir::path() const
{
    return path_;
}

std::string read_file(const std::filesystem::path& file)
{
    if (!std::filesystem::is_regular_file(file)) throw std::runtime_error("not a regular file: " + file.string());
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    return data;
}

std::vector<std::string> list_dir(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order; sorting is by character, so "10" comes before "2".
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace pixiv::test
