/* Stand-ins for the two calls of the flush before naming, loaded into the
 * shipped program with LD_PRELOAD, so a whole-search benchmark can run it
 * with a flush at the end only (PIXIV_FLUSH_SHIM=at-end) or with no flush at
 * all (PIXIV_FLUSH_SHIM=none), without a build of its own. Not shipped.
 * build: cc -O2 -shared -fPIC -o flush_shim.so bench/flush_shim.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

static int mode(const char* name)
{
    const char* chosen = getenv("PIXIV_FLUSH_SHIM");
    return chosen && strcmp(chosen, name) == 0;
}

int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags)
{
    static int (*next)(int, off64_t, off64_t, unsigned int);
    if (mode("at-end") || mode("none")) return 0;
    if (!next) next = (int (*)(int, off64_t, off64_t, unsigned int))dlsym(RTLD_NEXT, "sync_file_range");
    return next(fd, offset, bytes, flags);
}

int fdatasync(int fd)
{
    static int (*next)(int);
    if (mode("none")) return 0;
    if (!next) next = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return next(fd);
}
