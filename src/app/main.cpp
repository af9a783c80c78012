#include <QApplication>

#include <exception>
#include <iostream>

#include "app/program.h"

int main(int argc, char** argv)
{
    try {
        pixiv::worker_threads workers;
        QApplication app(argc, argv);
        return pixiv::run_program(app, pixiv::program_mirror(), workers);
    } catch (const std::exception& e) {
        std::cerr << "pixiv_downloader: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "pixiv_downloader: unknown failure\n";
    }
    return 1;
}
