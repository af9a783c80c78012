// The keyword search exactly as the search button runs it, without a window,
// pointed at a mirror given on the command line. The benchmark times this
// process from start to exit, so it exits as soon as the last image is written.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "commands/commands.h"
#include "commands/workers.h"
#include "mirror/files/image_download.h"
#include "log/log_port.h"
#include "mirror/mirror_config.h"

namespace {

void usage()
{
    std::cerr << "usage: search_driver --base URL --ca FILE [--web URL] [--tag TEXT] [--pages N]\n"
                 "       search_driver --base URL [--web URL] --image-headers ID\n"
                 "Runs in a folder that holds pixivimg/. --base is the mirror's address for\n"
                 "listings and images; --web the one the Referer names (default: --base).\n"
                 "--image-headers prints the request headers of the image with that ID\n"
                 "and exits, so that other tools can send exactly the same ones.\n";
}

} // namespace

int main(int argc, char** argv)
{
    std::string base, web, ca, tag = "bench", pages = "10", headers_for;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--base") base = value();
        else if (arg == "--web") web = value();
        else if (arg == "--ca") ca = value();
        else if (arg == "--tag") tag = value();
        else if (arg == "--pages") pages = value();
        else if (arg == "--image-headers") headers_for = value();
        else {
            usage();
            return 2;
        }
    }
    if (base.empty()) {
        usage();
        return 2;
    }
    if (web.empty()) web = base;

    pixiv::mirror_config mirror;
    mirror.api_base = base;
    mirror.image_base = base;
    mirror.web_base = web;
    mirror.ca_file = ca;

    if (!headers_for.empty()) {
        for (const std::string& line : pixiv::image_request_headers(headers_for, mirror))
            std::cout << line << '\n';
        return 0;
    }

    pixiv::worker_threads workers;
    auto handover = std::make_shared<pixiv::log_handover>();
    pixiv::command_context ctx;
    ctx.fields.input_1 = [&] { return tag; };
    ctx.fields.input_2 = [&] { return pages; };
    ctx.fields.input_3 = [] { return std::string(); };
    ctx.fields.input_4 = [] { return std::string(); };
    // The window's log writes a line feed and then the message; a line each
    // here keeps the output readable and costs the same.
    ctx.log.append = [](const std::string& message) { std::cout << message << '\n'; };
    ctx.log.handover = handover;
    ctx.mirror = mirror;
    ctx.workers = &workers;

    // The first row is the search button's, run as the window runs it.
    const bool ran = pixiv::run_command(pixiv::program_commands().front(), ctx);
    workers.wait_all();

    // The window would show these as its event loop drains them; here nothing
    // competes with the downloads for the terminal until they are done.
    for (const std::string& message : handover->take_all()) std::cout << message << '\n';
    std::cout.flush();
    return ran ? 0 : 1;
}
