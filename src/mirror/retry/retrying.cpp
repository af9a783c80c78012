#include "mirror/retry/retrying.h"

#include <condition_variable>
#include <iostream>
#include <mutex>

#include "log/log_port.h"

namespace pixiv {

bool wait_to_retry(const std::string& what, std::chrono::seconds wait, int retry, const run_config& mirror)
{
    if (mirror.stop.stop_requested()) return false;
    // One line written at once, as every report on standard error.
    std::cerr << (one_line(what) + "; again in " + std::to_string(wait.count()) + " s (retry " + std::to_string(retry) +
                  " of " + std::to_string(mirror.retries) + ")\n")
              << std::flush;
    // Nothing is notified but the stop: the wait ends with it or with its time.
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    stopped.wait_for(lock, mirror.stop, wait, [] { return false; });
    return !mirror.stop.stop_requested();
}

} // namespace pixiv
