#include "mirror/net/tls_sessions.h"

#include <openssl/ssl.h>

#include <atomic>
#include <string_view>

namespace pixiv {
namespace {

using new_session_callback = int (*)(SSL*, SSL_SESSION*);

// curl's own callback; the same function for every context it makes.
std::atomic<new_session_callback> curl_callback{nullptr};

int hand_curl_a_copy(SSL* ssl, SSL_SESSION* session)
{
    const new_session_callback forward = curl_callback.load();
    if (!forward) return 0;
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (!copy) return 0; // no copy: the session is simply not cached
    // A callback that returns 1 keeps the reference it was given.
    if (forward(ssl, copy) == 0) SSL_SESSION_free(copy);
    return 0; // OpenSSL keeps its own reference to `session`
}

void resume_from_own_copy(const SSL* connection, int where, int)
{
    // Only before the first flight: never touch a session in use.
    if (!(where & SSL_CB_HANDSHAKE_START) || !SSL_in_before(connection)) return;
    auto* ssl = const_cast<SSL*>(connection);
    SSL_SESSION* shared = SSL_get_session(ssl);
    if (!shared || !SSL_SESSION_is_resumable(shared)) return;
    SSL_SESSION* own = SSL_SESSION_dup(shared);
    if (!own) return; // resumes from the shared one, as curl would
    SSL_set_session(ssl, own);
    SSL_SESSION_free(own);
}

} // namespace

CURLcode keep_sessions_resumable(CURL*, void* ssl_ctx, void*)
{
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_info_callback(ctx, resume_from_own_copy);
    const new_session_callback current = SSL_CTX_sess_get_new_cb(ctx);
    if (!current || current == hand_curl_a_copy) return CURLE_OK;
    curl_callback.store(current);
    SSL_CTX_sess_set_new_cb(ctx, hand_curl_a_copy);
    return CURLE_OK;
}

bool curl_uses_openssl()
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && info->ssl_version && std::string_view(info->ssl_version).starts_with("OpenSSL/");
}

} // namespace pixiv
