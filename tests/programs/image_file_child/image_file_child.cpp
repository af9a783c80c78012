// What the kill tests of the image file run in a fresh process of its own,
// started by the test, killed by SIGKILL at the moment the test names. A
// process forked from the test's would carry the locks of threads it does
// not have (the transfer engine's, a mirror's) and could hang.
// usage: image_file_child arriving FOLDER
//        image_file_child unpublished FOLDER unnamed|hidden_part BYTES
// FOLDER is under pixivimg in the working directory. Ends only by SIGKILL;
// an exit status says what went wrong before.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "mirror/image_download.h"
#include "store/files/image_file.h"
#include "support/image_jobs.h"
#include "support/test_mirror.h"

namespace {

namespace fs = std::filesystem;

// Bytes in the files this process has open in `folder`, named or not.
std::uintmax_t staged_bytes(const fs::path& folder)
{
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        const fs::path target = fs::read_symlink(fd.path(), ec);
        struct stat seen {};
        if (!ec && target.parent_path() == folder && ::stat(fd.path().c_str(), &seen) == 0 && S_ISREG(seen.st_mode))
            bytes += static_cast<std::uintmax_t>(seen.st_size);
    }
    return bytes;
}

// A download whose body stops half-way for good: killed once half of it is
// in the unnamed file.
int killed_while_arriving(const std::string& folder)
{
    const std::string bytes(4 << 20, '\x5a');
    pixiv::test::test_mirror mirror;
    mirror.on("/p.jpg", {200, bytes, {}, {}, false, std::chrono::minutes(10)});
    pixiv::log_handover log;
    std::thread([&] {
        pixiv::download(pixiv::test::jpg_job("n", "1", mirror.base_url() + "/p.jpg", folder), folder, mirror.config(),
                        log);
    }).detach();
    if (!mirror.wait_until([&] { return mirror.stalls_begun() == 1; })) return 3;
    // The half sent may still be on its way into the file, and nothing tells
    // when it is there but the file's size: it is looked at again until then.
    const fs::path staged = fs::absolute("pixivimg/" + folder);
    for (int i = 0; i < 6000; ++i) {
        if (staged_bytes(staged) >= bytes.size() / 2) raise(SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 4; // never half written
}

// A whole body written, killed before it is named.
int killed_before_publishing(const std::string& folder, std::string_view how, std::size_t size)
{
    pixiv::unpublished_file image("pixivimg/" + folder, "n.jpg",
                                  how == "unnamed" ? pixiv::staging::unnamed : pixiv::staging::hidden_part);
    image.write_all(std::string(size, '\x5a'));
    raise(SIGKILL);
    return 5;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "arriving" && argc == 3) return killed_while_arriving(argv[2]);
        if (mode == "unpublished" && argc == 5) return killed_before_publishing(argv[2], argv[3], std::stoul(argv[4]));
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 2;
    }
    std::cerr << "usage: image_file_child arriving FOLDER | unpublished FOLDER unnamed|hidden_part BYTES\n";
    return 64;
}
