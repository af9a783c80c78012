#pragma once
// Keeps TLS sessions resumable after the connection that received them closes.

#include <curl/curl.h>

namespace pixiv {

// For CURLOPT_SSL_CTX_FUNCTION, with the OpenSSL back end only.
//
// curl 7.88 keeps one TLS session per host and gives each new connection that
// very SSL_SESSION object, and OpenSSL spoils the object a connection holds
// twice over: a TLS 1.3 client marks the session it resumed from as used up
// when its handshake ends (tickets are meant for one use), and a connection
// freed without a TLS shutdown has its session marked as not resumable. So
// after the first resumed connection the cached session was dead: listing
// requests never resumed, and of a burst of image connections only those
// that sent their hello before the first one finished did.
//
// Here the cache is given a copy of each new session, which no connection
// holds, and each handshake starts from a copy of its own of the cached one,
// so what OpenSSL marks is never what the next connection takes. Several
// connections resuming from one ticket let an onlooker link them, which
// connections from one address to one mirror are anyway. Verification of the
// server is untouched: only session resumption is involved.
CURLcode keep_sessions_resumable(CURL* easy, void* ssl_ctx, void* unused);

// Whether curl runs on OpenSSL, the only back end the function above suits.
bool curl_uses_openssl();

} // namespace pixiv
