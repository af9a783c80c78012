/*
 * Runs cli_main with the default command table; its result becomes the exit status.
 */
#include "cli/cli_main.h"

int main(int argc, char** argv)
{
    return pixiv::cli_main(argc, argv, pixiv::program_mirror());
}
