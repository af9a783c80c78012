// The command-line program for the tests: the same main logic, with every
// endpoint at the loopback mirror whose address comes first on the command
// line (the program's own endpoints are fixed when it is built, and the
// mirror's port is only known when it runs).
// usage: cli_under_test https://127.0.0.1:PORT [pixiv-downloader-cli arguments...]
#include <cstdio>

#include "cli/cli_main.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: cli_under_test BASE_URL [ARGUMENTS...]\n", stderr);
        return 64;
    }
    pixiv::mirror_config mirror = pixiv::program_mirror();
    mirror.api_base = mirror.image_base = mirror.web_base = argv[1];
    argv[1] = argv[0];
    return pixiv::cli_main(argc - 1, argv + 1, mirror);
}
