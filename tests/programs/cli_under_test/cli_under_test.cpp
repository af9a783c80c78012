// The command-line program for the tests: the same main logic, with every
// endpoint at the loopback mirror whose address comes first on the command
// line (the program's own endpoints are fixed when it is built, and the
// mirror's port is only known when it runs).
// usage: cli_under_test [--kill-when-recording] https://127.0.0.1:PORT [pixiv-downloader-cli arguments...]
// --kill-when-recording: the process kills itself (SIGKILL) as the archive
// is about to record its first image, after that image got its name.
#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli/cli_main.h"

namespace {

void kill_on_insert(void*, int operation, const char*, const char* table, sqlite3_int64)
{
    if (operation == SQLITE_INSERT && std::strcmp(table, "images") == 0) std::raise(SIGKILL);
}

// Runs for every connection the program opens.
int watch_inserts(sqlite3* db, char**, const sqlite3_api_routines*)
{
    sqlite3_update_hook(db, kill_on_insert, nullptr);
    return SQLITE_OK;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--kill-when-recording") == 0) {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(watch_inserts));
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::fputs("usage: cli_under_test [--kill-when-recording] BASE_URL [ARGUMENTS...]\n", stderr);
        return 64;
    }
    pixiv::run_config mirror = pixiv::program_mirror();
    mirror.api_base = mirror.image_base = mirror.web_base = argv[1];
    argv[1] = argv[0];
    return pixiv::cli_main(argc - 1, argv + 1, mirror);
}
