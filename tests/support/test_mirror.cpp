/*
 * Runs a scripted HTTPS server on a loopback port inside the test process. One thread accepts
 * connections and starts a thread for each, which does the TLS handshake and then loops over
 * requests: read and parse the head, log it, choose an answer, send it with the scripted faults.
 * The public methods run on the test's threads and share scripts, log and flags with the
 * connection threads under one mutex; events and the connection list have a mutex each. Stopping
 * sets a flag, wakes the waiting connections, shuts the sockets and joins the threads before
 * anything they use is freed.
 */
#include "test_mirror.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "test_certs.h"

namespace pixiv::test {
namespace {

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// True if a comma-separated header value such as "keep-alive, Close" holds the token.
bool has_token(std::string_view list, std::string_view token)
{
    // For "keep-alive, Close" the first pass compares "keep-alive", the second " Close" trimmed;
    // substr with npos takes the rest, so the last item needs no comma.
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (iequals(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

const char* reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Scripted";
    }
}

[[noreturn]] void fail(const std::string& what)
{
    throw_openssl_error("test mirror: " + what);
}

// Reads errno, so it has to be called right after the failed call, before another can overwrite
// it.
[[noreturn]] void fail_errno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), "test mirror: " + what);
}

// Offer http/1.1 and nothing else, so that a client wanting h2 falls back to
// the one protocol this server speaks; a client offering neither gets no ALPN.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned int in_len,
                void*)
{
    static constexpr std::string_view http11 = "http/1.1";
    // Entries are a length byte and a name. For h2 then http/1.1, in_len is 12: i = 0 has length 2
    // and moves i to 3, where length 8 ends exactly at 12 and matches. A length that runs past the
    // end stops the search.
    for (unsigned int i = 0; i < in_len;) {
        unsigned int len = in[i];
        if (i + 1 + len > in_len) break;
        if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == http11) {
            *out = in + i + 1;
            *out_len = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

bool write_all(SSL* ssl, std::string_view data)
{
    while (!data.empty()) {
        // SSL_write takes an int, so larger data goes in pieces. Empty data returns true without a
        // call, which session() relies on when no second half is left.
        int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX / 2));
        int n = SSL_write(ssl, data.data(), chunk);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Where the header block ends and how long its blank line is; npos if incomplete.
std::pair<std::size_t, std::size_t> find_head_end(const std::string& in)
{
    std::size_t crlf = in.find("\r\n\r\n");
    std::size_t lf = in.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos) return {std::string::npos, 0};
    // Whichever blank line comes first counts, so bare line feeds are accepted too: in
    // "A\n\nB\r\n\r\n" the LF pair at 1 wins over the CRLF pair at 4, and the head is "A".
    if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) return {crlf, 4};
    return {lf, 2};
}

// Fills `req` from a head without its closing blank line, so the last line has no line feed. The
// strings are copies, so the caller may drop its buffer afterwards. False means a malformed
// request, with `req` perhaps partly filled.
bool parse_head(std::string_view head, recorded_request& req)
{
    auto next_line = [&head]() {
        std::size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };

    std::string_view request_line = next_line();
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2) return false;
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = request_line.substr(sp2 + 1);
    if (req.method.empty() || req.target.empty() || !req.version.starts_with("HTTP/")) return false;

    while (!head.empty()) {
        std::string_view line = next_line();
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return true;
}

// The answers for one target and the index of the next; on_sequence() never stores an empty list,
// which answer_for() relies on.
struct script {
    std::vector<scripted_answer> answers;
    std::size_t next = 0;
};

// One accepted connection. The list holds it by pointer, so its address stays fixed while serve()
// uses it; `finished` is guarded by conn_mutex like `fd` and tells reap_finished() that the thread
// is at its end.
struct connection {
    explicit connection(int f) : fd(f) {}
    int fd; // -1 once the connection thread has closed it; guarded by state::conn_mutex
    bool finished = false;
    std::thread thread;
};

// Bound on a head that never ends, 1 MiB. It is tested before each read, so the buffer can exceed
// it by one read at most.
constexpr std::size_t max_head_size = 1 << 20;

} // namespace

std::string recorded_request::header(std::string_view name) const
{
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return {};
}

bool recorded_request::has_header(std::string_view name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Everything the threads share. Its destructor does the stopping and copes with a half-built
// object, so that the constructor of test_mirror can throw at any step.
struct test_mirror::state {
    ~state();

    void accept_loop();
    void serve(connection* conn, int fd, std::size_t id);
    // Returns true when the connection may end with a close_notify.
    bool session(SSL* ssl, int fd, std::size_t id);
    scripted_answer answer_for(const recorded_request& req);
    // False if the mirror is stopping.
    bool wait_unless_stopped(std::chrono::microseconds d);
    bool wait_for_release(const std::string& name);
    // Something a test may be waiting for happened.
    void note_event();
    void reap_finished();

    SSL_CTX* ctx = nullptr;
    std::filesystem::path dir;
    std::string ca_path;
    int listen_fd = -1;
    int wake_fd = -1;
    std::uint16_t port = 0;
    std::thread acceptor;

    mutable std::mutex mutex; // scripts, fallback, log, stopping
    std::condition_variable stop_cv;
    bool stopping = false;
    std::map<std::string, script, std::less<>> scripts;
    std::function<scripted_answer(const recorded_request&)> fallback;
    std::map<std::string, std::function<scripted_answer(const recorded_request&)>, std::less<>> made_answers;
    std::vector<recorded_request> log;
    // Names stay here once released, so a request that arrives later and waits for the same name
    // goes straight through.
    std::set<std::string, std::less<>> released;
    std::size_t stalls = 0;

    // Counts what happened, so that wait_until() can sleep between events
    // with no lock of the mirror's held while it asks.
    mutable std::mutex event_mutex;
    mutable std::condition_variable event_cv;
    std::size_t events = 0;

    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> resumed{0};

    std::mutex conn_mutex;
    std::list<std::unique_ptr<connection>> conns;
};

// state_ is complete before the body runs, so an exception thrown below still runs ~state(), which
// removes the directory and closes what is open. The acceptor starts last, when context, sockets
// and port are ready.
test_mirror::test_mirror() : state_(std::make_unique<state>())
{
    state& s = *state_;
    tls_identity id = make_tls_identity();

    std::string pattern = (std::filesystem::temp_directory_path() / "pixiv-mirror-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail_errno("mkdtemp");
    s.dir = pattern;
    s.ca_path = (s.dir / "ca.pem").string();
    {
        BIO* out = BIO_new_file(s.ca_path.c_str(), "wb");
        if (!out) fail("cannot create " + s.ca_path);
        bool ok = BIO_write(out, id.ca_cert_pem.data(), static_cast<int>(id.ca_cert_pem.size())) ==
                  static_cast<int>(id.ca_cert_pem.size());
        // The flush comes first in the expression so that it runs even after a short write; a
        // buffered write may fail only here.
        ok = BIO_flush(out) == 1 && ok;
        BIO_free(out);
        if (!ok) fail("cannot write " + s.ca_path);
    }

    s.ctx = SSL_CTX_new(TLS_server_method());
    if (!s.ctx) fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(s.ctx, TLS1_3_VERSION);
    {
        BIO* cert_bio = BIO_new_mem_buf(id.server_cert_pem.data(), static_cast<int>(id.server_cert_pem.size()));
        X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(cert_bio);
        int ok = cert ? SSL_CTX_use_certificate(s.ctx, cert) : 0;
        X509_free(cert);
        if (ok != 1) fail("server certificate");

        BIO* key_bio = BIO_new_mem_buf(id.server_key_pem.data(), static_cast<int>(id.server_key_pem.size()));
        EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(key_bio);
        ok = key ? SSL_CTX_use_PrivateKey(s.ctx, key) : 0;
        EVP_PKEY_free(key);
        if (ok != 1 || SSL_CTX_check_private_key(s.ctx) != 1) fail("server key");
    }
    // Server-side session cache and tickets are on by default; TLS 1.2
    // resumption from the cache also wants a session id context.
    static constexpr unsigned char sid_ctx[] = "pixiv-test-mirror";
    SSL_CTX_set_session_id_context(s.ctx, sid_ctx, sizeof sid_ctx - 1);
    SSL_CTX_set_alpn_select_cb(s.ctx, select_alpn, nullptr);

    s.wake_fd = eventfd(0, EFD_CLOEXEC);
    if (s.wake_fd < 0) fail_errno("eventfd");
    s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0) fail_errno("socket");
    int one = 1;
    setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one, so several mirrors can run side by side;
    // getsockname() below finds out which.
    addr.sin_port = 0;
    if (bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail_errno("bind");
    // Tests start dozens of workers at once; a short backlog would turn that
    // burst into connection resets instead of queued connections.
    if (listen(s.listen_fd, 512) != 0) fail_errno("listen");
    socklen_t len = sizeof addr;
    if (getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail_errno("getsockname");
    s.port = ntohs(addr.sin_port);

    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

// Defined here because destroying state_ needs the complete type `state`.
test_mirror::~test_mirror() = default;

test_mirror::state::~state()
{
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so a thread that has just tested the flag cannot fall asleep
        // between the test and the notification.
        stopping = true;
    }
    stop_cv.notify_all();
    if (wake_fd >= 0) {
        std::uint64_t one = 1;
        // The eventfd is never read, so it stays readable and the acceptor cannot miss it.
        [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
    }
    if (acceptor.joinable()) acceptor.join();

    // The acceptor is gone, so the list only shrinks in the fields below. A
    // shut-down socket wakes a thread blocked in the handshake, a read or a
    // write, and the stop flag wakes one that waits out a delay or a stall.
    {
        std::lock_guard lock(conn_mutex);
        for (auto& c : conns)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    // Joined without conn_mutex, because serve() needs it for its last steps; holding it here
    // would deadlock.
    for (auto& c : conns)
        if (c->thread.joinable()) c->thread.join();
    conns.clear();

    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    SSL_CTX_free(ctx);
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

// Joins the threads that are done, so that they do not pile up while the mirror runs. They are
// moved to a local list under the lock and joined after it is released; `finished` is the last
// thing serve() sets, so the joins are short.
void test_mirror::state::reap_finished()
{
    std::list<std::unique_ptr<connection>> done;
    {
        std::lock_guard lock(conn_mutex);
        for (auto it = conns.begin(); it != conns.end();) {
            auto next = std::next(it);
            if ((*it)->finished) done.splice(done.end(), conns, it);
            it = next;
        }
    }
    for (auto& c : done) c->thread.join();
}

void test_mirror::state::accept_loop()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;

        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        // Headers and the first half of a body go out in one write, the rest
        // later; Nagle would hold back small pieces for no reason.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::size_t id = ++accepted;

        // Must run before the lock below: it locks conn_mutex itself, and a std::mutex cannot be
        // locked twice by one thread.
        reap_finished();
        // Held until the thread is stored in `conn`: a connection that ends at once waits in
        // serve() for this lock, so it cannot be marked finished before there is a thread to join.
        std::lock_guard lock(conn_mutex);
        auto& conn = conns.emplace_back(std::make_unique<connection>(fd));
        try {
            conn->thread = std::thread([this, c = conn.get(), fd, id] { serve(c, fd, id); });
        } catch (const std::system_error&) {
            ::close(fd);
            conns.pop_back();
        }
    }
}

void test_mirror::state::serve(connection* conn, int fd, std::size_t id)
{
    // A client that hangs up while an answer is being written must not take
    // the test process down with SIGPIPE; blocked here, the write just fails.
    // The signal is directed at this thread and dies with it.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

    if (SSL* ssl = SSL_new(ctx)) {
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            // Counted before any request is read, so a client that has its answer sees the count
            // already raised.
            if (SSL_session_reused(ssl)) ++resumed;
            bool graceful = false;
            try {
                graceful = session(ssl, fd, id);
            } catch (const std::exception&) {
                // Out of memory or alike: drop this connection, keep the mirror.
            }
            if (graceful) SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
    ERR_clear_error();

    std::lock_guard lock(conn_mutex);
    ::close(conn->fd);
    // From here on the kernel may give the number to another socket; -1 keeps ~state() from
    // shutting that one down.
    conn->fd = -1;
    conn->finished = true;
}

// Serves requests on one connection until it ends. `in` keeps bytes read beyond the current
// request, so pipelined requests are answered in turn.
bool test_mirror::state::session(SSL* ssl, int fd, std::size_t id)
{
    std::string in;
    char buf[16384];
    auto read_more = [&]() {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
        return true;
    };

    for (;;) {
        auto [head_end, blank] = find_head_end(in);
        while (head_end == std::string::npos) {
            if (in.size() > max_head_size) return false;
            if (!read_more()) return in.empty(); // the client closed between requests
            std::tie(head_end, blank) = find_head_end(in);
        }

        recorded_request req;
        req.connection = id;
        req.arrived = std::chrono::steady_clock::now();
        // Parsed before the erase, as the view points into `in`.
        bool parsed = parse_head(std::string_view(in).substr(0, head_end), req);
        in.erase(0, head_end + blank);
        if (!parsed) {
            write_all(ssl, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return true;
        }

        // Request bodies are read past and otherwise ignored.
        if (req.has_header("Transfer-Encoding")) {
            write_all(ssl, "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return true;
        }
        if (req.has_header("Content-Length")) {
            std::string cl = req.header("Content-Length");
            std::size_t body_size = 0;
            auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), body_size);
            if (ec != std::errc{} || end != cl.data() + cl.size()) {
                write_all(ssl, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return true;
            }
            while (in.size() < body_size)
                if (!read_more()) return false;
            in.erase(0, body_size);
        }

        bool close_after = false;
        for (const auto& [name, value] : req.headers)
            if (iequals(name, "Connection")) close_after = close_after || has_token(value, "close");
        // HTTP/1.0 closes by default and stays open only on request.
        if (req.version == "HTTP/1.0" && !has_token(req.header("Connection"), "keep-alive")) close_after = true;
        bool head_only = req.method == "HEAD";

        {
            std::lock_guard lock(mutex);
            // Logged before the answer is chosen or sent, so a client that holds an answer finds
            // its request in the log. note_event() follows outside this lock.
            log.push_back(req);
        }
        note_event();
        scripted_answer answer = answer_for(req);

        // Both waits come before the first byte; false means the mirror is stopping and the
        // connection is dropped unanswered.
        if (answer.delay.count() > 0 && !wait_unless_stopped(answer.delay)) return false;
        if (!answer.held_until.empty() && !wait_for_release(answer.held_until)) return false;

        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
        // A scripted Content-Length replaces the computed one, so a script can announce a length
        // that differs from the body. Otherwise 5 bytes with repeat 3 announce 15.
        bool scripted_length = false;
        for (const auto& [name, value] : answer.headers) {
            out += name + ": " + value + "\r\n";
            if (iequals(name, "Content-Length")) scripted_length = true;
            if (iequals(name, "Connection") && has_token(value, "close")) close_after = true;
        }
        // Without a length only the end of the connection marks the end of the body.
        if (answer.endless || answer.unannounced)
            close_after = true;
        else if (!scripted_length)
            out += "Content-Length: " + std::to_string(answer.body.size() * answer.repeat) + "\r\n";
        if (close_after) out += "Connection: close\r\n";
        out += "\r\n";

        if (answer.reset_before_body) {
            // Only the status line goes out, such as "HTTP/1.1 200 OK" and its CRLF; the reset
            // itself happens when serve() closes the socket.
            write_all(ssl, out.substr(0, out.find("\r\n") + 2));
            // A zero linger makes the close send a reset, not a FIN.
            const linger abort_on_close{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            return false;
        }

        std::string_view body = head_only ? std::string_view{} : std::string_view(answer.body);
        // An empty body, as for HEAD, must not enter this loop: write_all() succeeds at once on
        // empty data and would never end it. Such an answer goes on below as head only.
        if (answer.endless && !body.empty()) {
            if (!write_all(ssl, out)) return false;
            while (write_all(ssl, body))
                if (answer.drip.count() > 0 && !wait_unless_stopped(answer.drip)) break;
            return false;
        }
        if (answer.repeat > 1) {
            if (!write_all(ssl, out)) return false;
            for (std::size_t i = 0; i < answer.repeat; ++i)
                if (!write_all(ssl, body)) return false;
            if (close_after) return true;
            continue;
        }
        bool split = answer.drop_mid_body || answer.stall_mid_body.count() > 0;
        std::size_t first = split ? body.size() / 2 : body.size();
        out.append(body.substr(0, first));
        if (!write_all(ssl, out)) return false;

        if (answer.drop_mid_body) {
            // No close_notify: the client must see a transfer cut short, not
            // a body that merely ended.
            ::shutdown(fd, SHUT_RDWR);
            return false;
        }
        if (answer.stall_mid_body.count() > 0) {
            {
                std::lock_guard lock(mutex);
                // Counted after the first half is written, so stalls_begun() speaks only of
                // transfers that are under way.
                ++stalls;
            }
            note_event();
            if (!wait_unless_stopped(answer.stall_mid_body)) return false;
        }
        if (!write_all(ssl, body.substr(first))) return false;
        if (close_after) return true;
    }
}

scripted_answer test_mirror::state::answer_for(const recorded_request& req)
{
    // Copied under the lock and called without it, so the function may call the mirror's own
    // methods, which lock the same mutex.
    std::function<scripted_answer(const recorded_request&)> f;
    {
        std::lock_guard lock(mutex);
        if (auto it = scripts.find(req.target); it != scripts.end()) {
            script& sc = it->second;
            // With two answers `next` goes 0, 1, 2 and stays there; the index is capped at 1, so
            // the last answer repeats.
            scripted_answer a = sc.answers[std::min(sc.next, sc.answers.size() - 1)];
            if (sc.next < sc.answers.size()) ++sc.next;
            return a;
        }
        const auto made = made_answers.find(req.target);
        f = made != made_answers.end() ? made->second : fallback;
    }
    if (!f) return {404, "not found", {}, {}, false, {}};
    try {
        return f(req);
    } catch (const std::exception& e) {
        return {500, e.what(), {}, {}, false, {}};
    }
}

bool test_mirror::state::wait_unless_stopped(std::chrono::microseconds d)
{
    std::unique_lock lock(mutex);
    // wait_for returns the flag's value: true if stopped, false once `d` has passed, hence the
    // negation. A notification from release() only tests the flag again.
    return !stop_cv.wait_for(lock, d, [this] { return stopping; });
}

bool test_mirror::state::wait_for_release(const std::string& name)
{
    std::unique_lock lock(mutex);
    stop_cv.wait(lock, [&] { return stopping || released.contains(name); });
    return !stopping;
}

// Called for a logged request and for a begun stall only; a wait_until() condition on anything
// else is asked again only at the next of these or at the limit.
void test_mirror::state::note_event()
{
    {
        std::lock_guard lock(event_mutex);
        ++events;
    }
    event_cv.notify_all();
}

void test_mirror::release(const std::string& name)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->released.insert(name);
    }
    state_->stop_cv.notify_all();
}

std::size_t test_mirror::stalls_begun() const
{
    std::lock_guard lock(state_->mutex);
    return state_->stalls;
}

bool test_mirror::wait_until(const std::function<bool()>& done, std::chrono::seconds limit) const
{
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(state_->event_mutex);
    for (;;) {
        // The count is read before done() is asked, so an event that happens during done() makes
        // the numbers differ and the wait below returns at once. Reading it afterwards would lose
        // that event.
        const std::size_t seen = state_->events;
        lock.unlock();
        if (done()) return true;
        lock.lock();
        if (!state_->event_cv.wait_until(lock, give_up, [&] { return state_->events != seen; })) {
            lock.unlock();
            return done();
        }
    }
}

bool test_mirror::wait_for_requests(std::string_view target, std::size_t n) const
{
    return wait_until([&] { return count(target) >= n; });
}

std::string test_mirror::base_url() const
{
    return "https://127.0.0.1:" + std::to_string(state_->port);
}

std::uint16_t test_mirror::port() const
{
    return state_->port;
}

const std::string& test_mirror::ca_file() const
{
    return state_->ca_path;
}

// All three bases are this one mirror, so targets alone tell the services apart. The CA file goes
// with the mirror, which must outlive the use of this configuration.
pixiv::run_config test_mirror::config() const
{
    pixiv::run_config c;
    c.api_base = c.image_base = c.web_base = base_url();
    c.ca_file = ca_file();
    c.limits.connect_timeout = std::chrono::seconds(5);
    c.limits.stall_bytes_per_second = 1;
    c.limits.stall_time = std::chrono::seconds(2);
    c.limits.max_redirects = 5;
    return c;
}

void test_mirror::on(std::string target, scripted_answer answer)
{
    std::vector<scripted_answer> one;
    one.push_back(std::move(answer));
    on_sequence(std::move(target), std::move(one));
}

void test_mirror::on_sequence(std::string target, std::vector<scripted_answer> answers)
{
    std::lock_guard lock(state_->mutex);
    // An empty list removes the script, and the target goes to on_request() or the fallback again;
    // a new list starts at its first answer.
    if (answers.empty())
        state_->scripts.erase(target);
    else
        state_->scripts.insert_or_assign(std::move(target), script{std::move(answers), 0});
}

void test_mirror::on_request(std::string target, std::function<scripted_answer(const recorded_request&)> answer)
{
    std::lock_guard lock(state_->mutex);
    state_->made_answers.insert_or_assign(std::move(target), std::move(answer));
}

// For "abc": changed_size gives "cbaabc", changed_tag gives "cba", the others "abc". A body that
// reads the same backwards would come out of changed_tag unchanged.
std::string changed_image(const std::string& body, rest_of_body rest)
{
    std::string changed = body;
    std::reverse(changed.begin(), changed.end());
    if (rest == rest_of_body::changed_size) return changed + body;
    if (rest == rest_of_body::changed_tag) return changed;
    return body;
}

std::function<scripted_answer(const recorded_request&)> cut_once(std::string body, rest_of_body rest)
{
    // Shared, because answer_for() copies the function for each request and a counter inside would
    // start at 0 in each copy; atomic, because connections run on separate threads.
    auto asked = std::make_shared<std::atomic<int>>(0);
    return [body = std::move(body), rest, asked](const recorded_request& r) -> scripted_answer {
        if ((*asked)++ == 0) return {200, body, {{"ETag", "\"v1\""}}, {}, /*drop_mid_body=*/true};
        const std::string now = changed_image(body, rest);
        const std::string tag = rest == rest_of_body::changed_tag ? "\"v2\"" : "\"v1\"";
        const std::string range = r.header("Range");
        std::size_t from = 0;
        // Accepts an open range only: "bytes=5-" gives from = 5, while "bytes=5-9" ends in a digit
        // and gets the whole body.
        const bool asks_rest =
            range.rfind("bytes=", 0) == 0 && range.back() == '-' &&
            std::from_chars(range.data() + 6, range.data() + range.size() - 1, from).ec == std::errc{};
        const bool same = r.header("If-Range").empty() || r.header("If-Range") == tag;
        // Only `part` goes by If-Range. The changed_ cases send the rest even when the tag no
        // longer fits, so the change shows only in the ETag or the total.
        if (!asks_rest || rest == rest_of_body::whole || (rest == rest_of_body::part && !same))
            return {200, now, {{"ETag", tag}}};
        // The test on `from` also keeps substr() below from throwing past the end.
        if (rest == rest_of_body::unsatisfiable || from >= now.size())
            return {416, "", {{"Content-Range", "bytes */" + std::to_string(from / 2)}}};
        // For a 10-byte body cut at 5, changed_size makes 20 bytes and sends "bytes 5-19/20".
        return {206,
                now.substr(from),
                {{"ETag", tag},
                 {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(now.size() - 1) + "/" +
                                       std::to_string(now.size())}}};
    };
}

void test_mirror::fallback(std::function<scripted_answer(const recorded_request&)> f)
{
    std::lock_guard lock(state_->mutex);
    state_->fallback = std::move(f);
}

std::vector<recorded_request> test_mirror::requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::vector<std::string> test_mirror::targets() const
{
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    out.reserve(state_->log.size());
    for (const auto& r : state_->log) out.push_back(r.target);
    return out;
}

std::size_t test_mirror::count(std::string_view target) const
{
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(
        std::count_if(state_->log.begin(), state_->log.end(), [&](const auto& r) { return r.target == target; }));
}

std::size_t test_mirror::connections() const
{
    return state_->accepted.load();
}

std::size_t test_mirror::tls_resumed() const
{
    return state_->resumed.load();
}

} // namespace pixiv::test
