#include "mirror/retry/retrying.h"

#include <iostream>
#include <thread>

#include "log/log_port.h"

namespace pixiv {

void wait_to_retry(const std::string& what, std::chrono::seconds wait, int retry, int retries)
{
    // One line written at once, as every report on standard error.
    std::cerr << (one_line(what) + "; again in " + std::to_string(wait.count()) + " s (retry " +
                  std::to_string(retry) + " of " + std::to_string(retries) + ")\n")
              << std::flush;
    std::this_thread::sleep_for(wait);
}

} // namespace pixiv
