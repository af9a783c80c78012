#pragma once
// An HTTP/2 front for the loopback mirror: nginx, started by the test on
// 127.0.0.1 with a certificate from a CA of its own, speaks HTTP/2 over TLS to
// the program and hands every request on to a test_mirror, stream by stream,
// so the mirror's scripts (delays, stalls, bodies) hold for HTTP/2 streams.
// Which of the program's connections carried a request is in nginx's log.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/run_config.h"
#include "support/test_mirror.h"

namespace pixiv::test {

class h2_front {
public:
    // Starts nginx in front of `upstream`, which must outlive the front, and
    // waits until it accepts connections. Throws std::runtime_error when it
    // cannot (nginx missing, no free port).
    explicit h2_front(const test_mirror& upstream);
    // Stops nginx and removes its files.
    ~h2_front();
    h2_front(const h2_front&) = delete;
    h2_front& operator=(const h2_front&) = delete;

    std::string base_url() const; // "https://127.0.0.1:<port>"
    // The upstream's limits, with every base at the front and its CA trusted.
    pixiv::run_config config() const;

    struct logged_request {
        std::string target;
        std::string protocol;     // "HTTP/2.0" when the stream was HTTP/2
        long long connection = 0; // which client connection, nginx's count
    };
    // The requests nginx has ended so far (it logs a request at its end), in
    // the order they ended.
    std::vector<logged_request> ended_requests() const;

private:
    pixiv::run_config upstream_config_;
    std::filesystem::path dir_;
    std::string ca_file_;
    std::uint16_t port_ = 0;
    pid_t nginx_ = -1;
};

} // namespace pixiv::test
