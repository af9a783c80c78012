// TLS sessions as curl's session cache sees them, played with OpenSSL itself
// against the loopback mirror: a client context set up the way curl sets up
// its own (external cache, a new-session callback that keeps what it is
// given), with and without keep_sessions_resumable on it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "mirror/net/tls_sessions.h"
#include "support/test_mirror.h"

namespace pixiv {
namespace {

// Stands for curl's session cache: one session per host, kept by reference.
SSL_SESSION* cached = nullptr;

int keep_in_cache(SSL*, SSL_SESSION* session)
{
    if (cached) SSL_SESSION_free(cached);
    cached = session;
    return 1;
}

struct ctx_deleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

std::unique_ptr<SSL_CTX, ctx_deleter> curl_like_context(const test::test_mirror& mirror, bool wrapped)
{
    std::unique_ptr<SSL_CTX, ctx_deleter> ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx.get(), mirror.ca_file().c_str(), nullptr);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx.get(), keep_in_cache);
    if (wrapped) keep_sessions_resumable(nullptr, ctx.get(), nullptr);
    return ctx;
}

// One request on a connection of its own, resuming `session` if given; the
// answer is read to its end so that every session ticket has arrived. The
// connection is then freed without a TLS shutdown. Returns whether the
// handshake resumed.
bool request(SSL_CTX* ctx, const test::test_mirror& mirror, SSL_SESSION* session)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(mirror.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    if (session) SSL_set_session(ssl, session);
    EXPECT_EQ(SSL_connect(ssl), 1);
    const std::string get = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(SSL_write(ssl, get.data(), static_cast<int>(get.size())), static_cast<int>(get.size()));
    char buffer[4096];
    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
    const bool resumed = SSL_session_reused(ssl) == 1;
    SSL_free(ssl); // no SSL_shutdown: the way some of curl's connections end
    close(fd);
    return resumed;
}

class TlsSessions : public ::testing::Test {
protected:
    void SetUp() override { mirror.on("/ok", {200, "fine"}); }
    void TearDown() override
    {
        if (cached) SSL_SESSION_free(cached);
        cached = nullptr;
    }
    test::test_mirror mirror;
};

TEST_F(TlsSessions, OpenSslSpoilsTheSessionsItHandsOut)
{
    // Why the wrapper exists. Should a later OpenSSL stop doing this, the
    // wrapper has become unneeded, not wrong.
    auto ctx = curl_like_context(mirror, false);
    request(ctx.get(), mirror, nullptr);
    ASSERT_TRUE(cached);
    EXPECT_FALSE(SSL_SESSION_is_resumable(cached)) << "spoiled by a close without shutdown";

    SSL_SESSION* before = cached;
    SSL_SESSION_up_ref(before);
    auto fresh = curl_like_context(mirror, true);
    request(fresh.get(), mirror, nullptr); // a good session in the cache
    SSL_SESSION_free(before);
    SSL_SESSION* good = cached;
    SSL_SESSION_up_ref(good);
    EXPECT_TRUE(request(ctx.get(), mirror, good));
    EXPECT_FALSE(SSL_SESSION_is_resumable(good)) << "a TLS 1.3 session is used up by resuming from it";
    SSL_SESSION_free(good);
}

TEST_F(TlsSessions, CachedSessionStaysGoodForEveryLaterConnection)
{
    auto ctx = curl_like_context(mirror, true);
    EXPECT_FALSE(request(ctx.get(), mirror, nullptr));
    ASSERT_TRUE(cached);
    EXPECT_TRUE(SSL_SESSION_is_resumable(cached)) << "the connection that got it has closed";

    // Several connections take the same cached session, as a burst of
    // handshakes does before any new ticket has arrived.
    SSL_SESSION* shared = cached;
    SSL_SESSION_up_ref(shared);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(request(ctx.get(), mirror, shared)) << "connection " << i;
    EXPECT_TRUE(SSL_SESSION_is_resumable(shared));
    SSL_SESSION_free(shared);

    EXPECT_TRUE(request(ctx.get(), mirror, cached)) << "the latest ticket resumes too";
    EXPECT_EQ(mirror.tls_resumed(), 4u);
}

TEST(TlsSessionsBackEnd, CurlRunsOnOpenSsl)
{
    // The wrapper is only installed for this back end; the program's speed
    // relies on it.
    EXPECT_TRUE(curl_uses_openssl());
}

} // namespace
} // namespace pixiv
