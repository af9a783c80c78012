// The loopback mirror is what every network test stands on, so it is checked
// here with a bare OpenSSL client that shares no code with the product: a
// fault in the mirror then shows up here and not as a puzzling product failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "support/test_mirror.h"

namespace {

using pixiv::test::recorded_request;
using pixiv::test::scripted_answer;
using pixiv::test::test_mirror;
using namespace std::chrono_literals;

using ctx_ptr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// An empty ca_file trusts nothing, so the handshake must fail.
ctx_ptr client_ctx(const std::string& ca_file, int max_version = TLS1_3_VERSION)
{
    ctx_ptr ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    // Only the maximum is set, so passing TLS1_2_VERSION makes the handshake settle on TLS 1.2,
    // while the default lets it reach TLS 1.3.
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    // With SSL_VERIFY_PEER and no callback, a chain that does not verify aborts the handshake, so
    // SSL_connect fails and handshake_ok() is false.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (!ca_file.empty()) SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr);
    return ctx;
}

// A write to a connection that the mirror has already closed must fail the
// test that made it, not end the whole test program with SIGPIPE.
template <class F>
int without_sigpipe(F write)
{
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    int result = write();
    timespec zero{};
    // A blocked SIGPIPE stays pending, so it has to be taken off here, before the old mask
    // returns; unblocking first would deliver it and end the process. The zero timeout makes the
    // loop stop at once when nothing is pending.
    while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {}
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

struct response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::size_t content_length = 0;
    bool connection_ended = false; // the stream stopped before the body was complete

    // Names are compared exactly, case included, unlike in recorded_request; the first match wins,
    // and a missing header gives the same empty string as an empty one.
    std::string header(std::string_view name) const
    {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return {};
    }
};

// A blocking HTTP/1.1 client on one TLS connection. Requests go out with send(), and
// get_response() takes the answer from in_, which fill() tops up; bytes beyond one answer stay in
// in_ for the next. The constructor reports failure only through handshake_ok(), so a test asserts
// that before it sends.
class client {
public:
    client(SSL_CTX* ctx, std::uint16_t port, SSL_SESSION* resume = nullptr)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        ssl_ = SSL_new(ctx);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        // Each protocol is preceded by its length: 2 for h2, 8 for http/1.1, 12 bytes in all, and
        // the literal's closing zero is left off below. h2 comes first, so the mirror has to pass
        // over it.
        static constexpr unsigned char alpn[] = "\x02h2\x08http/1.1";
        SSL_set_alpn_protos(ssl_, alpn, sizeof alpn - 1);
        // A session to resume must be set before SSL_connect, which offers it in the first
        // message.
        if (resume) SSL_set_session(ssl_, resume);
        SSL_set_fd(ssl_, fd_);
        handshake_ok_ = SSL_connect(ssl_) == 1;
        ERR_clear_error();
    }
    ~client()
    {
        if (ssl_) {
            // close_notify is sent only on a connection whose handshake finished. SSL_free leaves
            // the socket open, as SSL_set_fd does not hand it over, so it is closed separately.
            if (handshake_ok_) without_sigpipe([this] { return SSL_shutdown(ssl_); });
            SSL_free(ssl_);
        }
        if (fd_ >= 0) close(fd_);
        ERR_clear_error();
    }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    bool handshake_ok() const { return handshake_ok_; }
    SSL* ssl() const { return ssl_; }

    // ASSERT_EQ returns only from this function, which must therefore be void; the test itself
    // runs on after a failed write.
    void send(std::string_view request)
    {
        int size = static_cast<int>(request.size());
        ASSERT_EQ(without_sigpipe([&] { return SSL_write(ssl_, request.data(), size); }), size);
    }

    // Reads a status line and headers, then the body up to Content-Length or
    // up to `body_limit` bytes, whichever comes first.
    response get_response(std::size_t body_limit = std::string::npos)
    {
        response r;
        std::size_t end;
        while ((end = in_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) {
                r.connection_ended = true;
                return r;
            }
        std::string head = in_.substr(0, end);
        in_.erase(0, end + 4);
        std::size_t pos = head.find("\r\n");
        // In "HTTP/1.1 201 Created" the code is the three characters from position 9.
        r.status = std::stoi(head.substr(9, 3));
        // `pos` stands on the CRLF before the next header line. The block was cut before its blank
        // line, so the last header has no CRLF after it and `next` becomes npos, which ends the
        // loop.
        while (pos != std::string::npos) {
            std::size_t next = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
            std::size_t colon = line.find(':');
            r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            pos = next;
        }
        // std::stoul throws on an empty string, so this client can read only answers that carry a
        // Content-Length.
        r.content_length = std::stoul(r.header("Content-Length"));
        read_body(r, body_limit);
        return r;
    }

    // Can be called again on the same response to go on where the last call stopped, since it
    // appends to `r.body`.
    void read_body(response& r, std::size_t limit = std::string::npos)
    {
        const std::size_t want = std::min(limit, r.content_length);
        for (;;) {
            // Takes whatever is buffered up to the announced length, not up to `limit`: the body
            // may thus end up longer than asked, but bytes of a following answer stay in in_.
            std::size_t take = std::min(in_.size(), r.content_length - r.body.size());
            r.body.append(in_, 0, take);
            in_.erase(0, take);
            if (r.body.size() >= want) return;
            if (!fill()) {
                r.connection_ended = true;
                return;
            }
        }
    }

    // True once the server has closed the connection and nothing is left unread.
    bool at_end() { return in_.empty() && !fill(); }

private:
    bool fill()
    {
        char buf[4096];
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool handshake_ok_ = false;
    std::string in_;
};

TEST(TestMirror, AnswersAsScriptedAndRecordsTheRawRequest)
{
    test_mirror mirror;
    const std::string target = "/illust/detail?id=%E4%B8%AD%2F1&q=a+b";
    // The explicit length keeps the zero byte inside the body, and the blank line in it shows that
    // the body is taken by length and not searched for an end.
    const std::string body("png\0bytes\r\n\r\n", 14);
    mirror.on(target, {201, body, {{"X-Answer", "yes"}, {"Content-Type", "image/png"}}});

    ctx_ptr ctx = client_ctx(mirror.ca_file());
    client c(ctx.get(), mirror.port());
    ASSERT_TRUE(c.handshake_ok());
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(c.ssl(), &alpn, &alpn_len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpn_len), "http/1.1");

    c.send("GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zeta:  padded value \t\r\n"
           "referer: https://pixivic.com/\r\nAccept: */*\r\n\r\n");
    response r = c.get_response();
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("X-Answer"), "yes");
    EXPECT_EQ(r.header("Content-Type"), "image/png");
    EXPECT_EQ(r.content_length, body.size());

    std::vector<recorded_request> seen = mirror.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, target);
    // Order and spelling of the names stay as sent, while the blanks and the tab around "padded
    // value" are gone.
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"Host", "127.0.0.1"}, {"X-Zeta", "padded value"}, {"referer", "https://pixivic.com/"}, {"Accept", "*/*"}};
    EXPECT_EQ(seen[0].headers, sent);
    EXPECT_EQ(seen[0].header("REFERER"), "https://pixivic.com/");
    EXPECT_FALSE(seen[0].has_header("Cookie"));
    EXPECT_EQ(seen[0].header("Cookie"), "");
    EXPECT_EQ(mirror.count(target), 1u);
}

TEST(TestMirror, KeepsTheConnectionAndWalksASequence)
{
    test_mirror mirror;
    mirror.on_sequence("/seq", {{503, "busy", {}}, {200, "ready", {}}});
    ctx_ptr ctx = client_ctx(mirror.ca_file());
    client c(ctx.get(), mirror.port());
    ASSERT_TRUE(c.handshake_ok());

    const std::vector<std::pair<int, std::string>> expected = {{503, "busy"}, {200, "ready"}, {200, "ready"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        bool last = i + 1 == expected.size();
        c.send(std::string("GET /seq HTTP/1.1\r\nHost: 127.0.0.1\r\n") + (last ? "Connection: close\r\n" : "") +
               "\r\n");
        response r = c.get_response();
        EXPECT_EQ(r.status, expected[i].first) << "request " << i;
        EXPECT_EQ(r.body, expected[i].second) << "request " << i;
        EXPECT_EQ(r.header("Connection"), last ? "close" : "") << "request " << i;
    }
    // Blocks until the mirror closes, which it does because the last request asked for it.
    EXPECT_TRUE(c.at_end());
    EXPECT_EQ(mirror.connections(), 1u);
    EXPECT_EQ(mirror.count("/seq"), 3u);
    for (const recorded_request& r : mirror.requests()) EXPECT_EQ(r.connection, 1u);
}

TEST(TestMirror, FallsBackForUnscriptedTargets)
{
    test_mirror mirror;
    mirror.on("/exact", {200, "exact", {}});
    ctx_ptr ctx = client_ctx(mirror.ca_file());
    client c(ctx.get(), mirror.port());
    ASSERT_TRUE(c.handshake_ok());
    auto get = [&c](std::string_view target) {
        c.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return c.get_response();
    };

    response r = get("/nowhere");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not found");

    mirror.fallback([](const recorded_request& req) { return scripted_answer{200, "fallback " + req.target, {}}; });
    // An exact script wins over the fallback, and the query counts as part of the target:
    // /exact?x=1 is not /exact.
    struct {
        const char* target;
        const char* body;
    } cases[] = {{"/nowhere", "fallback /nowhere"}, {"/exact", "exact"}, {"/exact?x=1", "fallback /exact?x=1"}};
    for (const auto& k : cases) {
        r = get(k.target);
        EXPECT_EQ(r.status, 200) << k.target;
        EXPECT_EQ(r.body, k.body) << k.target;
    }
}

// A dropped body ends without close_notify; a stalled one is cut by stopping
// the mirror, which must not wait for the stall to run out.
TEST(TestMirror, CutsBodiesShort)
{
    const std::string body(64 * 1024, 'x');
    struct {
        const char* name;
        scripted_answer answer;
    } cases[] = {
        {"drop", {200, body, {}, 0ms, true, 0ms}},
        {"stall then stop", {200, body, {}, 0ms, false, 10min}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::optional<test_mirror> mirror(std::in_place);
        mirror->on("/big.jpg", k.answer);
        ctx_ptr ctx = client_ctx(mirror->ca_file());
        client c(ctx.get(), mirror->port());
        ASSERT_TRUE(c.handshake_ok());
        c.send("GET /big.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

        // The mirror sends 32768 of the 65536 bytes before it drops or stalls, so this returns in
        // both cases without needing the second half.
        response r = c.get_response(body.size() / 2);
        EXPECT_EQ(mirror->count("/big.jpg"), 1u);
        // Stopping the mirror here ends the ten-minute stall, so the read below sees the end of
        // the stream; the count had to be taken before, while the mirror still existed.
        mirror.reset();
        c.read_body(r);
        EXPECT_EQ(r.content_length, body.size());
        EXPECT_TRUE(r.connection_ended);
        EXPECT_GE(r.body.size(), body.size() / 2);
        EXPECT_LT(r.body.size(), body.size());
        EXPECT_EQ(r.body, body.substr(0, r.body.size()));
    }
}

TEST(TestMirror, RefusesUntrustedClientsAndResumesSessions)
{
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        test_mirror mirror;
        mirror.on("/", {200, "hello", {}});
        {
            ctx_ptr untrusting = client_ctx("", version);
            client c(untrusting.get(), mirror.port());
            EXPECT_FALSE(c.handshake_ok());
        }

        ctx_ptr ctx = client_ctx(mirror.ca_file(), version);
        SSL_SESSION* session = nullptr;
        for (int round = 0; round < 2; ++round) {
            client c(ctx.get(), mirror.port(), session);
            ASSERT_TRUE(c.handshake_ok());
            EXPECT_EQ(SSL_version(c.ssl()), version);
            // Round 0 has no session and expects 0; round 1 offers the one saved from round 0 and
            // expects 1.
            EXPECT_EQ(SSL_session_reused(c.ssl()), round);
            c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            EXPECT_EQ(c.get_response().body, "hello");
            // TLS 1.3 tickets arrive after the handshake, so the session is
            // taken only once a response has been read.
            if (!session) session = SSL_get1_session(c.ssl());
        }
        SSL_SESSION_free(session);
        // One refused connection and two good ones: the first was accepted as a TCP connection,
        // but its handshake failed before any request, hence only two requests are counted.
        EXPECT_EQ(mirror.connections(), 3u);
        EXPECT_EQ(mirror.tls_resumed(), 1u);
        EXPECT_EQ(mirror.count("/"), 2u);
    }
}

} // namespace
