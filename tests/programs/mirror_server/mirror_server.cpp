// The loopback mirror as a program of its own, for what runs outside the
// tests' processes: the installed program's check points the program at it
// through a settings file. Serves the first search page for "cat", two works,
// and their images.
// usage: mirror_server FILE
// Writes "BASE_URL CA_FILE" to FILE once it listens; on SIGTERM or SIGINT it
// writes every request target it got to standard output, one a line, and ends.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <string>

#include "mirror/listing/listing_request.h"
#include "support/listing_fixtures.h"
#include "support/test_mirror.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: mirror_server FILE\n";
        return 64;
    }
    // Blocked before the mirror's threads start, so that they inherit it and
    // only sigwait below takes the signal.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    pixiv::test::test_mirror mirror;
    const std::vector<pixiv::test::fixture_work> works = {{"83000001", "春"}, {"83000002", "夏"}};
    const std::string listing = pixiv::search_address(mirror.config(), 1, "cat").substr(mirror.base_url().size());
    mirror.on(listing, {200, pixiv::test::listing_answer(pixiv::search_information, works)});
    for (const auto& work : works)
        mirror.on("/img-original/img/" + pixiv::test::image_path(work), {200, "image of " + work.title});
    {
        std::ofstream out(std::string(argv[1]) + ".new");
        out << mirror.base_url() << ' ' << mirror.ca_file() << '\n';
    }
    // Whole or absent for the script that waits for it.
    std::rename((std::string(argv[1]) + ".new").c_str(), argv[1]);

    int signal = 0;
    sigwait(&stop, &signal);
    for (const std::string& target : mirror.targets()) std::cout << target << '\n';
    return 0;
}
