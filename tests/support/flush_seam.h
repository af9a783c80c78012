#pragma once
// The flush before an image is named, replaced for the length of a scope:
// every call is seen, with the file as it was at that moment, and either
// flushes for real or fails as a dying disk would.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "store/files/image_file.h"

namespace pixiv::test {

class replaced_flush {
public:
    // The file as the flush found it.
    struct seen {
        off_t size;
        nlink_t links; // names it had: none yet for an unnamed file, one for a hidden part
    };

    // `error` 0: each call flushes and succeeds; otherwise each fails with it.
    explicit replaced_flush(int error = 0) : before_(flush_before_naming.exchange(&flush))
    {
        std::lock_guard lock(mutex());
        calls().clear();
        error_code() = error;
    }
    ~replaced_flush() { flush_before_naming.store(before_); }
    replaced_flush(const replaced_flush&) = delete;
    replaced_flush& operator=(const replaced_flush&) = delete;

    std::vector<seen> calls_so_far() const
    {
        std::lock_guard lock(mutex());
        return calls();
    }

private:
    static int flush(int fd)
    {
        struct stat file {};
        if (::fstat(fd, &file) != 0) return -1;
        std::lock_guard lock(mutex());
        calls().push_back({file.st_size, file.st_nlink});
        if (error_code() == 0) return ::fdatasync(fd);
        errno = error_code();
        return -1;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<seen>& calls()
    {
        static std::vector<seen> c;
        return c;
    }
    static int& error_code()
    {
        static int e = 0;
        return e;
    }

    flush_call before_;
};

} // namespace pixiv::test
