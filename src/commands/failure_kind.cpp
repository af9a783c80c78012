/*
 * Sorts an exception into a failure_kind by its type and, for a transfer, by its curl code. The
 * failure_of here wraps the body so that the kind is taken while the exception is in flight, then
 * lets the two-argument failure_of turn the same exception into text.
 */
#include "commands/failure_kind.h"

#include <curl/curl.h>

#include <cerrno>
#include <system_error>

#include "log/failure_report.h"
#include "mirror/listing/listing.h"
#include "mirror/net/http_client.h"

namespace pixiv {
namespace {

failure_kind kind_of_transfer(const http_error& e)
{
    switch (e.code()) {
    case CURLE_COULDNT_CONNECT: return failure_kind::unreachable;
    case CURLE_COULDNT_RESOLVE_HOST: return failure_kind::unknown_host;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return failure_kind::proxy;
    case CURLE_OPERATION_TIMEDOUT: return failure_kind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED: return failure_kind::tls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return failure_kind::dropped;
    // A code not listed counts as a broken connection once the answer's body had begun; before
    // that, nothing tells it apart.
    default: return e.body_began() ? failure_kind::dropped : failure_kind::other;
    }
}

} // namespace

// Tests by dynamic_cast, so derived types match too: a std::filesystem::filesystem_error is a
// std::system_error and gives folder.
failure_kind kind_of(const std::exception& e)
{
    if (const auto* transfer = dynamic_cast<const http_error*>(&e)) return kind_of_transfer(*transfer);
    if (dynamic_cast<const listing_error*>(&e)) return failure_kind::no_listing;
    // Folders and files fail with the system's error; a thread that could
    // not be started does too, but with EAGAIN, which no folder gives.
    if (const auto* system = dynamic_cast<const std::system_error*>(&e))
        return system->code() == std::errc::resource_unavailable_try_again ? failure_kind::other : failure_kind::folder;
    return failure_kind::other;
}

std::optional<std::string> failure_of(std::string_view what, const std::function<void()>& body, failure_kind& kind)
{
    // Two arguments pick the other overload, so this does not call itself.
    return failure_of(what, [&] {
        try {
            body();
        } catch (const std::exception& e) {
            kind = kind_of(e);
            // Rethrown so that the outer failure_of still sees the failure; when `body` succeeds,
            // `kind` keeps the caller's value.
            throw;
        }
    });
}

} // namespace pixiv
