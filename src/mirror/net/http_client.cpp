#include "mirror/net/http_client.h"

#include "mirror/net/transfer_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

namespace pixiv {
namespace {

// One lock for each kind of data that curl shares.
std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

std::mutex& share_lock(curl_lock_data data)
{
    return share_locks[static_cast<size_t>(data) < CURL_LOCK_DATA_LAST ? static_cast<size_t>(data) : 0];
}

// One share object for the process: name look-ups and TLS sessions found by
// one request serve later ones, so a new connection can resume a session;
// never cookies. Made before the first handle, with curl_global_init, which
// must not race other curl calls; both live until exit, since a detached
// worker may still be using them.
CURLSH* transfer_share()
{
    static CURLSH* const share = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw http_error("curl_global_init failed");
        CURLSH* made = curl_share_init();
        if (!made) throw http_error("curl_share_init failed");
        curl_share_setopt(
            made, CURLSHOPT_LOCKFUNC,
            +[](CURL*, curl_lock_data data, curl_lock_access, void*) { share_lock(data).lock(); });
        curl_share_setopt(
            made, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void*) { share_lock(data).unlock(); });
        curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        return made;
    }();
    return share;
}

template <auto release>
struct curl_deleter {
    void operator()(auto* held) const { release(held); }
};
using easy_handle = std::unique_ptr<CURL, curl_deleter<curl_easy_cleanup>>;
using header_list = std::unique_ptr<curl_slist, curl_deleter<curl_slist_free_all>>;

header_list make_header_list(const std::vector<std::string>& headers)
{
    header_list list;
    for (const auto& line : headers) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) throw http_error("out of memory building request headers");
        list.release();
        list.reset(grown);
    }
    return list;
}

// A listing's body, collected whole under its cap.
class body_text final : public body_consumer {
public:
    body_text(std::string& body, std::size_t max_bytes) : body_(body), max_bytes_(max_bytes) {}
    void begin(const answer_start& start) override
    {
        // Room made at once saves a dozen copies on the way to a few hundred
        // kilobytes; the server's announcement is believed up to the cap.
        if (start.announced > 0) body_.reserve(std::min(static_cast<std::size_t>(start.announced), max_bytes_));
    }
    void take(std::string_view piece) override { body_.append(piece); }

private:
    std::string& body_;
    std::size_t max_bytes_;
};

std::string size_text(std::size_t bytes)
{
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

template <typename T>
void set(CURL* handle, CURLoption option, T value)
{
    if (CURLcode rc = curl_easy_setopt(handle, option, value); rc != CURLE_OK)
        throw http_error(std::string("curl option refused: ") + curl_easy_strerror(rc));
}

// One GET on a handle of its own, run by the transfer engine, its body handed
// on as it arrives; a listing (turn::first) under the listing limits, an image
// under the image limits. The handle is the last member, so it is cleaned up
// before the header list and the error buffer it points at.
class request {
public:
    request(const std::string& url, const std::vector<std::string>& headers, const run_config& config,
            transfer_engine::turn place, body_consumer& body)
        : url_(url), place_(place), max_bytes_(place == transfer_engine::turn::first ? config.limits.max_listing_bytes
                                                                                     : config.limits.max_image_bytes),
          body_(body), header_lines_(make_header_list(headers)), handle_(curl_easy_init())
    {
        const http_limits& limits = config.limits;
        const bool listing = place == transfer_engine::turn::first;
        CURL* handle = handle_.get();
        if (!handle) throw http_error("curl_easy_init failed");
        set(handle, CURLOPT_ERRORBUFFER, error_);
        set(handle, CURLOPT_URL, url.c_str());
        set(handle, CURLOPT_HTTPGET, 1L);
        set(handle, CURLOPT_HTTPHEADER, header_lines_.get());
        set(handle, CURLOPT_WRITEFUNCTION, take_piece);
        set(handle, CURLOPT_WRITEDATA, this);
        set(handle, CURLOPT_PROTOCOLS_STR, "https");
        set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        set(handle, CURLOPT_FOLLOWLOCATION, 1L);
        set(handle, CURLOPT_MAXREDIRS, limits.max_redirects);
        set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!config.ca_file.empty()) set(handle, CURLOPT_CAINFO, config.ca_file.c_str());
        if (!config.proxy.empty()) set(handle, CURLOPT_PROXY, config.proxy.c_str());
        set(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
        // curl counts a stall from the start, also while an image waits its turn:
        // images are judged by the engine.
        if (listing) {
            set(handle, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_second);
            set(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_time.count()));
        }
        const std::chrono::seconds time_limit = listing ? limits.listing_time_limit : limits.image_time_limit;
        set(handle, CURLOPT_TIMEOUT, static_cast<long>(time_limit.count()));
        // An announced length over the cap fails before the body is read.
        set(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes_));
        set(handle, CURLOPT_SHARE, transfer_share());
        // Worker threads must not get SIGALRM from name resolution time-outs.
        set(handle, CURLOPT_NOSIGNAL, 1L);
        // Every decoding curl has; a caller's Accept-Encoding decides what is offered.
        set(handle, CURLOPT_ACCEPT_ENCODING, "");
        // A stream on a connection being set up, rather than one more connection.
        set(handle, CURLOPT_PIPEWAIT, 1L);
    }
    request(const request&) = delete;
    request& operator=(const request&) = delete;

    // In the transfer engine, whose connections outlive each request.
    answer_head perform(const run_config& config)
    {
        const http_limits& limits = config.limits;
        const transfer_terms terms{config.no_new_images, limits.stall_bytes_per_second, limits.stall_time};
        const CURLcode rc = transfer_engine::instance().perform(handle_.get(), place_, terms);
        if (failed_) std::rethrow_exception(failed_);
        if (rc == CURLE_ABORTED_BY_CALLBACK) throw request_not_sent("GET " + url_ + ": not sent, the run was stopped");
        if (rc == CURLE_OPERATION_TIMEDOUT && !error_[0])
            throw http_error("GET " + url_ + ": stalled, less than " + std::to_string(terms.stall_bytes_per_second) +
                                 " bytes a second for " + std::to_string(terms.stall_time.count()) + " s",
                             rc, begun_);
        if (rc == CURLE_FILESIZE_EXCEEDED || (refused_ && rc == CURLE_WRITE_ERROR))
            throw http_error("GET " + url_ + ": answer refused, " + (refused_ ? refused_ : "over the cap") + " of " +
                                 size_text(max_bytes_),
                             rc, begun_);
        if (rc != CURLE_OK)
            throw http_error("GET " + url_ + ": " + (error_[0] ? error_ : curl_easy_strerror(rc)), rc, begun_);
        if (!begun_) begin(); // an empty body
        return {transfer_info<long>(handle_.get(), CURLINFO_RESPONSE_CODE),
                std::chrono::seconds(transfer_info<curl_off_t>(handle_.get(), CURLINFO_RETRY_AFTER))};
    }

private:
    void begin()
    {
        begun_ = true;
        CURL* handle = handle_.get();
        body_.begin({transfer_info<long>(handle, CURLINFO_RESPONSE_CODE),
                     transfer_info<curl_off_t>(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T),
                     header(handle, "Content-Range"), header(handle, "ETag"), header(handle, "Last-Modified"),
                     header(handle, "Content-Encoding")});
    }

    // A header of the last answer (after redirects); "" when it has none.
    static std::string header(CURL* handle, const char* name)
    {
        curl_header* found = nullptr;
        return curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &found) == CURLHE_OK ? found->value : "";
    }

    // Inside libcurl nothing may be thrown: a failure fails this transfer (a
    // count other than the one given) and is kept for the caller. The cap
    // counts decoded bytes, so no endless body nor compressed bomb passes it.
    static size_t take_piece(char* data, size_t size, size_t count, void* self) noexcept
    {
        auto& r = *static_cast<request*>(self);
        const size_t bytes = size * count;
        if (bytes > r.max_bytes_ - r.received_) {
            r.refused_ = "over the cap";
            return 0;
        }
        transfer_engine::instance().received(bytes);
        try {
            if (!r.begun_) r.begin();
            r.body_.take({data, bytes});
        } catch (const std::bad_alloc&) {
            r.refused_ = "out of memory";
            return 0;
        } catch (...) {
            r.failed_ = std::current_exception();
            return 0;
        }
        r.received_ += bytes;
        return bytes;
    }

    std::string url_;
    transfer_engine::turn place_;
    std::size_t max_bytes_;
    body_consumer& body_;
    std::size_t received_ = 0;
    bool begun_ = false;
    const char* refused_ = nullptr; // why the callback stopped the transfer
    std::exception_ptr failed_;     // what the consumer threw
    header_list header_lines_;
    char error_[CURL_ERROR_SIZE] = {};
    easy_handle handle_;
};

answer_head get(const std::string& url, const std::vector<std::string>& headers, const run_config& config,
                transfer_engine::turn place, body_consumer& body)
{
    transfer_share(); // curl set up before its first handle
    return request(url, headers, config, place, body).perform(config);
}

} // namespace

http_response http_get_listing(const std::string& url, const std::vector<std::string>& headers,
                               const run_config& config)
{
    http_response answer;
    body_text body(answer.body, config.limits.max_listing_bytes);
    // A listing holds up the next page's images: it goes ahead of those waiting.
    static_cast<answer_head&>(answer) = get(url, headers, config, transfer_engine::turn::first, body);
    return answer;
}

answer_head http_get_image(const std::string& url, const std::vector<std::string>& headers, const run_config& config,
                           body_consumer& body)
{
    return get(url, headers, config, transfer_engine::turn::in_order, body);
}

void set_download_pace(const download_pace& pace)
{
    transfer_share();
    transfer_engine::instance().set_pace(pace);
}

} // namespace pixiv
