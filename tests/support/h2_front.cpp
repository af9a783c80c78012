/*
 * Runs a private nginx as a child process in a temporary directory and describes it to the tests.
 * The constructor writes certificates and a configuration, spawns nginx and polls until the port
 * answers, trying again on another port if the child ends first. From then on the object owns both
 * the process and the directory, and the destructor ends them in that order. Requests are read
 * back from the access log, whose line format and parser must agree.
 */
#include "h2_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "test_certs.h"
#include "workdir.h"

extern char** environ;

namespace pixiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* nginx_binary = "/usr/sbin/nginx";

void write_file(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary);
    out << text;
    // The stream buffers, so a full disk may show only at the flush; without it nginx could start
    // on a truncated file.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// Address and port go in network byte order. Port 0 asks the kernel to choose one when the socket
// is bound.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// A port nothing listens on now; nginx binds it a moment later, and a start
// that finds it taken meanwhile is tried again on another.
std::uint16_t free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    // After binding to port 0, getsockname overwrites addr with the port the kernel picked.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    if (!ok) throw std::system_error(errno, std::generic_category(), "no free port");
    return ntohs(addr.sin_port);
}

// A completed connect is the proof of listening; nothing is sent, and the connection is closed at
// once. Failing to get a socket counts as not yet, so the caller just polls again.
bool accepts(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The paths go in unquoted, so the directory's name must hold no spaces or semicolons. The streams
// log format is what ended_requests parses: connection, protocol, target, parted by spaces.
std::string nginx_config(const fs::path& dir, std::uint16_t port, std::uint16_t upstream_port)
{
    const std::string d = dir.string();
    std::ostringstream c;
    // One process, in the foreground, as the test's own user, every file in
    // the test's directory: nothing of a system-wide nginx is touched.
    c << "master_process off;\ndaemon off;\npid " << d << "/nginx.pid;\n"
      << "error_log " << d << "/error.log warn;\n"
      << "events { worker_connections 1024; }\n"
      << "http {\n"
      << "  log_format streams '$connection $server_protocol $request_uri';\n"
      << "  access_log " << d << "/access.log streams;\n"
      << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fastcgi; uwsgi_temp_path " << d << "/uwsgi;\n"
      << "  scgi_temp_path " << d << "/scgi;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port << " ssl http2;\n"
      << "    ssl_certificate " << d << "/server.pem;\n"
      << "    ssl_certificate_key " << d << "/server.key;\n"
      << "    location / {\n"
      // The mirror behind is the test's own on the loopback, with a CA of
      // its own; the program's side of the front is the one checked.
      << "      proxy_pass https://127.0.0.1:" << upstream_port << ";\n"
      << "      proxy_ssl_verify off;\n"
      << "      proxy_http_version 1.1;\n"
      // Bodies pass as they come, so a stall behind is a stall in front.
      << "      proxy_buffering off;\n"
      << "      proxy_request_buffering off;\n"
      << "      proxy_read_timeout 3600s;\n"
      << "      proxy_send_timeout 3600s;\n"
      << "    }\n"
      << "  }\n"
      << "}\n";
    return c.str();
}

} // namespace

// A constructor that throws gets no destructor call, so the catch block at the end has to remove
// the directory itself. The upstream's configuration is copied here, and config() later starts
// from that copy.
h2_front::h2_front(const test_mirror& upstream) : upstream_config_(upstream.config())
{
    std::string pattern = (fs::temp_directory_path() / "pixiv-h2-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so pattern then holds the real path.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    dir_ = pattern;
    try {
        const tls_identity id = make_tls_identity();
        ca_file_ = (dir_ / "ca.pem").string();
        write_file(ca_file_, id.ca_cert_pem);
        write_file(dir_ / "server.pem", id.server_cert_pem);
        write_file(dir_ / "server.key", id.server_key_pem);

        // A negative nginx_ means not started, and it is set only once the port answers. A retry
        // takes a new port, so the configuration is written again.
        for (int attempt = 0; attempt < 5 && nginx_ < 0; ++attempt) {
            port_ = free_port();
            write_file(dir_ / "nginx.conf", nginx_config(dir_, port_, upstream.port()));
            const std::string out = (dir_ / "nginx.out").string();
            const std::string conf = (dir_ / "nginx.conf").string(), errors = (dir_ / "error.log").string();
            // The error log is named on the command line too, so that nginx has it before it has
            // read the configuration.
            std::vector<std::string> args = {nginx_binary, "-p", dir_.string(), "-e", errors, "-c", conf};
            std::vector<char*> argv;
            // These pointers reach into the strings of args, which must stay unchanged until the
            // spawn has returned.
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            pid_t child = -1;
            const int rc = ::posix_spawn(&child, nginx_binary, &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            // posix_spawn returns the error number itself, so rc is used here and not errno.
            if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start nginx");

            // A safeguard, not a timing: nginx listens within milliseconds.
            const auto give_up = std::chrono::steady_clock::now() + 20s;
            int status = 0;
            while (std::chrono::steady_clock::now() < give_up) {
                // Asked before the port is tried, so that a child already gone is not taken for
                // the listener when another process answers there.
                if (::waitpid(child, &status, WNOHANG) == child) break; // ended: port taken, say
                if (accepts(port_)) {
                    nginx_ = child;
                    break;
                }
                std::this_thread::sleep_for(5ms);
            }
            // Zero means the child still runs after the wait and has to be killed and reaped
            // before the next attempt. One reaped in the loop gives -1 here, so its old process ID
            // is not signalled.
            if (nginx_ < 0 && ::waitpid(child, &status, WNOHANG) == 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
            }
        }
        if (nginx_ < 0) {
            std::string why;
            try {
                // The log may not exist if nginx ended early; failing to read it must not replace
                // the error thrown below.
                why = read_file(dir_ / "error.log");
            } catch (const std::exception&) {}
            throw std::runtime_error("nginx did not start: " + why);
        }
    } catch (...) {
        // With an error code, remove_all reports a failed removal without throwing, so the first
        // exception is the one passed on.
        std::error_code ec;
        fs::remove_all(dir_, ec);
        throw;
    }
}

h2_front::~h2_front()
{
    // A fast stop: streams still stalled behind are cut.
    ::kill(nginx_, SIGTERM);
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (::waitpid(nginx_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(nginx_, SIGKILL);
            ::waitpid(nginx_, &status, 0);
            break;
        }
        // Polled: nothing but waitpid tells that nginx has ended, and a
        // blocking one could not give up on it.
        std::this_thread::sleep_for(5ms);
    }
    // Removed after nginx has ended, since it keeps its logs and temporary files here. The error
    // code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string h2_front::base_url() const
{
    return "https://127.0.0.1:" + std::to_string(port_);
}

pixiv::run_config h2_front::config() const
{
    // Limits and other settings stay as the upstream gave them; the addresses and the CA file are
    // what change.
    pixiv::run_config c = upstream_config_;
    c.api_base = c.image_base = c.web_base = base_url();
    c.ca_file = ca_file_;
    return c;
}

std::vector<h2_front::logged_request> h2_front::ended_requests() const
{
    std::vector<logged_request> requests;
    // Opened afresh on every call, so later calls see requests logged since. A log that cannot be
    // opened gives an empty list.
    std::ifstream log(dir_ / "access.log");
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        logged_request r;
        // A line such as "3 HTTP/2.0 /a" gives connection 3, that protocol and target "/a". A line
        // lacking a field, perhaps still being written, is skipped.
        if (fields >> r.connection >> r.protocol >> r.target) requests.push_back(r);
    }
    return requests;
}

} // namespace pixiv::test
