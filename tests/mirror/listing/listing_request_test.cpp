// Listing requests through the real HTTPS client against the loopback mirror.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "mirror/net/http_client.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"
#include "support/encodings.h"
#include "support/image_text.h"
#include "support/listing_fixtures.h"
#include "support/test_mirror.h"

namespace pixiv {
namespace {

// Drives the listing requests and the HTTPS client under them against a mirror on loopback, which
// answers from routes a test sets with on() and records what it receives. The ListingRequest tests
// build addresses from a run_config, send them through fetch_listing and compare the recorded
// targets, or the text that comes back. The HttpClient tests mostly call http_get_listing and
// judge redirects, failures and the mirror's counts of connections and resumed TLS sessions. Those
// counts run from the mirror's start, so each test makes its own mirror and the order of requests
// within a test matters. This User-Agent is the one check_targets expects on listing requests.
constexpr const char* listing_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/80.0.3987.116 Safari/537.36";

// One request: the full address handed to the client, and the path with query that the mirror must
// then have recorded for it.
struct row {
    std::string address;
    std::string target;
};

// The mirror got one request for each row, in order, to its target.
void check_targets(const test::test_mirror& mirror, const std::vector<row>& rows)
{
    const auto requests = mirror.requests();
    // Stops the helper before the loop, since fewer requests than rows would let requests[i] run
    // past the end. It returns from this function only, not from the test that called it.
    ASSERT_EQ(requests.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].target, rows[i].target);
        EXPECT_EQ(requests[i].header("User-Agent"), listing_user_agent);
        EXPECT_FALSE(requests[i].has_header("Cookie"));
    }
}

TEST(ListingRequest, SendsTheExactTargets)
{
    // No route is set here: fetch_listing's result is dropped, and only what the mirror recorded
    // counts.
    test::test_mirror mirror;
    const run_config config = mirror.config();
    // The expected targets are written out in full, so a changed parameter order or escape shows.
    // Keywords try the escaping: in "a&page=9#x/y%20+ z" the & becomes %26 and cannot start a
    // second page parameter, # becomes %23 and cannot cut the query off, the typed %20 becomes
    // %2520, + becomes %2B and the space %20. The characters -._~ stay as they are. By default a
    // search carries level 4 and an artist's works level 10.
    const std::vector<row> rows = {
        {search_address(config, 1, "cat"),
         "/illustrations?illustType=illust&searchType=original&maxSanityLevel=4&page=1&keyword=cat&pageSize=30"},
        {search_address(config, 10, "女子5000users入り"),
         "/illustrations?illustType=illust&searchType=original&maxSanityLevel=4&page=10&keyword="
         "%E5%A5%B3%E5%AD%905000users%E5%85%A5%E3%82%8A&pageSize=30"},
        {search_address(config, 1, "a&page=9#x/y%20+ z"),
         "/illustrations?illustType=illust&searchType=original&maxSanityLevel=4&page=1&keyword="
         "a%26page%3D9%23x%2Fy%2520%2B%20z&pageSize=30"},
        {search_address(config, 1, "-._~"),
         "/illustrations?illustType=illust&searchType=original&maxSanityLevel=4&page=1&keyword=-._~&pageSize=30"},
        {artist_address(config, "1234", 1), "/artists/1234/illusts/illust?page=1&pageSize=30&maxSanityLevel=10"},
        {artist_address(config, " 12/../34 ", 10),
         "/artists/%2012%2F..%2F34%20/illusts/illust?page=10&pageSize=30&maxSanityLevel=10"},
        {daily_address(config, 1, "2020-07-11"), "/ranks?page=1&date=2020-07-11&mode=day&pageSize=30"},
        {daily_address(config, 10, " 2020-07-11 昨日"),
         "/ranks?page=10&date=%202020-07-11%20%E6%98%A8%E6%97%A5&mode=day&pageSize=30"},
    };
    // Sent one after another, because check_targets matches the n-th recorded request with the
    // n-th row.
    for (const row& r : rows) fetch_listing(r.address, config);
    check_targets(mirror, rows);
}

// What the settings choose of a listing stands in its address, and only in
// the address of the listings it is for.
TEST(ListingRequest, ChosenKindLevelAndRankingInTheirAddresses)
{
    test::test_mirror mirror;
    // Takes a fresh config from the mirror on each call and changes only its listing options, so
    // no choice carries over from one variant to the next.
    const auto with = [&](const std::function<void(listing_options&)>& choose) {
        run_config config = mirror.config();
        choose(config.listing);
        return config;
    };
    const run_config manga = with([](listing_options& l) { l.search_kind = "manga"; });
    const run_config level_6 = with([](listing_options& l) { l.max_sanity_level = 6; });
    const run_config level_1_manga = with([](listing_options& l) { l.max_sanity_level = 1, l.search_kind = "manga"; });
    // Each option is tried on listings that use it and on some that don't. The manga kind changes
    // illustType in a search but leaves the artist's path at /illusts/illust; level 6 replaces
    // both the search's 4 and the artist's 10; the daily ranking shows neither.
    std::vector<row> rows = {
        {search_address(manga, 2, "cat"),
         "/illustrations?illustType=manga&searchType=original&maxSanityLevel=4&page=2&keyword=cat&pageSize=30"},
        {search_address(level_6, 1, "cat"),
         "/illustrations?illustType=illust&searchType=original&maxSanityLevel=6&page=1&keyword=cat&pageSize=30"},
        {search_address(level_1_manga, 1, "cat"),
         "/illustrations?illustType=manga&searchType=original&maxSanityLevel=1&page=1&keyword=cat&pageSize=30"},
        {artist_address(manga, "1234", 1), "/artists/1234/illusts/illust?page=1&pageSize=30&maxSanityLevel=10"},
        {artist_address(level_6, "1234", 1), "/artists/1234/illusts/illust?page=1&pageSize=30&maxSanityLevel=6"},
        {daily_address(level_1_manga, 1, "2020-07-11"), "/ranks?page=1&date=2020-07-11&mode=day&pageSize=30"},
    };
    // Adds two rows for each mode, so a mode newly listed in ranking_modes is covered without a
    // change here.
    for (const std::string_view mode : ranking_modes) {
        const run_config ranked = with([mode](listing_options& l) { l.ranking_mode = mode; });
        rows.push_back({daily_address(ranked, 3, "2020-07-11"),
                        "/ranks?page=3&date=2020-07-11&mode=" + std::string(mode) + "&pageSize=30"});
        // The search and the artist's works are as without it.
        rows.push_back({search_address(ranked, 1, "cat"),
                        "/illustrations?illustType=illust&searchType=original&maxSanityLevel=4&page=1&keyword=cat&"
                        "pageSize=30"});
    }
    // Fetches with the mirror's plain config, not the one the address was built from. A chosen
    // option can thus reach the target through the address alone.
    for (const row& r : rows) fetch_listing(r.address, mirror.config());
    check_targets(mirror, rows);
}

// The server reads the artist ID from one path segment: whatever the ID, that
// segment must come as one and decode to the ID typed, dot segments included,
// which an HTTP client would otherwise resolve away.
TEST(ListingRequest, ArtistIdReachesTheServerAsTyped)
{
    test::test_mirror mirror;
    const run_config config = mirror.config();
    // "." and ".." are whole dot segments, while "a/../b" and "./." hold slashes that would split
    // the segment if sent bare. "%2E" looks escaped already: sent unchanged it would decode to
    // ".", so its percent sign must itself be escaped. "..." and "1234" are ordinary segments.
    const std::vector<std::string> ids = {".", "..", "a/../b", "...", "./.", "%2E", "1234"};
    for (const std::string& id : ids) fetch_listing(artist_address(config, id, 1), config);

    // Undoes percent escapes exactly once, as a server would, so the test accepts any spelling of
    // the segment that decodes to the ID.
    const auto percent_decoded = [](std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // An escape needs two more characters after the percent sign, so i + 2 must still be a
            // valid index. In "%2F" that is index 2 of a text of length 3.
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                // Skips the two hex digits; the loop's own step then passes the percent sign.
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    const std::string before = "/artists/", after = "/illusts/illust?page=1&pageSize=30&maxSanityLevel=10";
    const auto targets = mirror.targets();
    ASSERT_EQ(targets.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        const std::string& target = targets[i];
        // Both ends must match before the middle is cut out, as the lengths below are taken from
        // them.
        ASSERT_TRUE(target.starts_with(before) && target.ends_with(after)) << target;
        // For "1234" the target has 65 characters, 9 before and 52 after, which leaves 4. Were "."
        // resolved away, both ends would share one slash: 60 - 9 - 52 wraps round to npos, the
        // segment becomes "illusts/illust?..." and the slash check below fails.
        const std::string segment = target.substr(before.size(), target.size() - before.size() - after.size());
        EXPECT_EQ(segment.find('/'), std::string::npos) << segment;
        EXPECT_EQ(percent_decoded(segment), ids[i]) << segment;
    }
}

TEST(ListingRequest, StatusIsNotLookedAtAndCodingIsUndone)
{
    test::test_mirror mirror;
    // All four routes carry this one text, so a single comparison serves them. "/a" varies only
    // the status and the others only the coding, which tells a failure's cause apart.
    const std::string body = test::empty_answer(search_information);
    mirror.on("/a", {500, body});
    mirror.on("/gzip", {200, test::gzip_encode(body), {{"Content-Encoding", "gzip"}}});
    mirror.on("/br", {200, test::brotli_encode(body), {{"Content-Encoding", "br"}}});
    mirror.on("/deflate", {200, test::deflate_encode(body), {{"Content-Encoding", "deflate"}}});
    for (const char* target : {"/a", "/gzip", "/br", "/deflate"})
        EXPECT_EQ(fetch_listing(mirror.base_url() + target, mirror.config()), body) << target;
}

TEST(ListingRequest, Utf8AndGb18030AnswersGiveTheSamePool)
{
    test::test_mirror mirror;
    const std::vector<test::fixture_work> works = {
        {"1", "夏日的海边与少女的回忆"}, {"2", "星空下的城市夜景插画"}, {"3", "秋天的枫叶和温暖的午后阳光"}};
    const std::string utf8 = test::listing_answer(search_information, works);
    // Both charset labels are wrong: the UTF-8 answer claims ISO-8859-1, and the GB18030 one below
    // claims UTF-8. Reading the titles rightly therefore has to rest on the bytes, not on the
    // header.
    mirror.on("/utf8", {200, utf8, {{"Content-Type", "application/json; charset=ISO-8859-1"}}});
    mirror.on("/gb", {200, test::utf8_to_gb18030(utf8), {{"Content-Type", "application/json; charset=UTF-8"}}});

    // Runs the whole way from request to pool, so the test holds wherever along it the text is
    // converted.
    const auto read = [&](const char* target) {
        const std::string html = fetch_listing(mirror.base_url() + target, mirror.config());
        return get_downloadpool(search_information, html, mirror.config()).entries;
    };
    const downloadpool from_utf8 = read("/utf8");
    const downloadpool from_gb = read("/gb");
    ASSERT_EQ(from_utf8.size(), 3u);
    ASSERT_EQ(from_gb.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Compared with the fixture's titles too, since two pools garbled alike would still equal
        // each other.
        EXPECT_EQ(from_gb[i].name, works[i].title);
        EXPECT_EQ(from_gb[i].name, from_utf8[i].name);
        EXPECT_EQ(from_gb[i].url, from_utf8[i].url);
    }
}

TEST(HttpClient, RefusesWhatCannotBeTrusted)
{
    test::test_mirror mirror;
    mirror.on("/ok", {200, "fine"});
    // The one redirect that must be followed. It shows that the failures below come from where a
    // redirect leads, not from redirects being refused altogether.
    mirror.on("/to-https", {302, "", {{"Location", mirror.base_url() + "/ok"}}});
    mirror.on("/to-http", {302, "", {{"Location", "http://127.0.0.1:" + std::to_string(mirror.port()) + "/ok"}}});
    mirror.on("/loop", {302, "", {{"Location", "/loop"}}});
    // The connection drops partway through the body. What did arrive must end in an error and not
    // be returned as a shorter listing.
    mirror.on("/cut", {200, std::string(4096, 'x'), {}, {}, /*drop_mid_body=*/true});

    EXPECT_EQ(http_get_listing(mirror.base_url() + "/to-https", {}, mirror.config()).body, "fine");
    EXPECT_THROW(http_get_listing(mirror.base_url() + "/to-http", {}, mirror.config()), http_error);
    EXPECT_THROW(http_get_listing(mirror.base_url() + "/loop", {}, mirror.config()), http_error);
    EXPECT_THROW(http_get_listing(mirror.base_url() + "/cut", {}, mirror.config()), http_error);

    run_config system_trust = mirror.config();
    // The first expectation already fetched /ok with ca_file set, so clearing it is the only
    // difference left to explain the failure.
    system_trust.ca_file.clear();
    EXPECT_THROW(http_get_listing(mirror.base_url() + "/ok", {}, system_trust), http_error);

    run_config plain_http = mirror.config();
    EXPECT_THROW(http_get_listing("http://127.0.0.1:" + std::to_string(mirror.port()) + "/ok", {}, plain_http),
                 http_error);
}

TEST(HttpClient, LaterRequestsResumeTheTlsSession)
{
    test::test_mirror mirror;
    // Each answer closes its connection, so that every request makes a
    // handshake of its own.
    mirror.on("/ok", {200, "fine", {{"Connection", "close"}}});
    // Makes the first, full handshake and leaves a session behind. The later threads are new, so
    // the session has to be shared beyond the thread that got it.
    http_get_listing(mirror.base_url() + "/ok", {}, mirror.config());
    // Each later request on a thread of its own, one after another: whether
    // handshakes that overlap can all resume one session is up to TLS itself.
    for (int i = 0; i < 4; ++i)
        std::thread([&] { http_get_listing(mirror.base_url() + "/ok", {}, mirror.config()); }).join();
    // One request here and four in the loop make 5 connections, of which all but the first resume.
    EXPECT_EQ(mirror.connections(), 5u);
    EXPECT_EQ(mirror.tls_resumed(), 4u) << "every handshake after the first resumes its session";
    for (const auto& r : mirror.requests()) EXPECT_FALSE(r.has_header("Cookie"));
}

TEST(HttpClient, RequestsFromOneThreadKeepTheirConnection)
{
    test::test_mirror mirror;
    mirror.on("/ok", {200, "fine"});
    mirror.on("/last", {200, "bye", {{"Connection", "close"}}});
    mirror.on("/private", {200, "secret", {{"Set-Cookie", "session=1"}}});
    const run_config config = mirror.config();
    // The extra header and the cookie both belong to this first exchange, so whatever the kept
    // connection's client state leaks would show in the three requests after it.
    EXPECT_EQ(http_get_listing(mirror.base_url() + "/private", {"X-Only-Once: 1"}, config).body, "secret");
    EXPECT_EQ(http_get_listing(mirror.base_url() + "/ok", {}, config).body, "fine");
    EXPECT_EQ(http_get_listing(mirror.base_url() + "/last", {}, config).body, "bye");
    EXPECT_EQ(mirror.connections(), 1u) << "one connection for three requests";
    // The server closed it: the next request opens another and resumes.
    EXPECT_EQ(http_get_listing(mirror.base_url() + "/ok", {}, config).body, "fine");
    EXPECT_EQ(mirror.connections(), 2u);
    EXPECT_EQ(mirror.tls_resumed(), 1u);
    const auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Starts at 1, because request 0 is the one that rightly carries X-Only-Once.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_FALSE(requests[i].has_header("X-Only-Once")) << "a header of an earlier request";
        EXPECT_FALSE(requests[i].has_header("Cookie")) << "a cookie of an earlier answer";
    }
}

TEST(HttpClient, BurstOfHandshakesLeavesLaterRequestsResuming)
{
    test::test_mirror mirror;
    // Every answer closes its connection, so that each request makes a
    // handshake of its own; the slow ones all overlap.
    const std::vector<std::pair<std::string, std::string>> close = {{"Connection", "close"}};
    mirror.on("/ok", {200, "fine", close});
    mirror.on("/slow", {200, "fine", close, std::chrono::milliseconds(300)});
    const run_config config = mirror.config();
    // A new thread for each call, joined at once, so that no two of these requests overlap.
    auto listing = [&] { std::thread([&] { http_get_listing(mirror.base_url() + "/ok", {}, config); }).join(); };
    listing();
    std::vector<std::thread> burst;
    // Atomic because twelve threads add to it; each adds 1 for a right answer and 0 for a wrong
    // one.
    std::atomic<int> fine{0};
    for (int i = 0; i < 12; ++i)
        burst.emplace_back([&] { fine += test::image_text(mirror.base_url() + "/slow", config) == "fine"; });
    // All threads must be done before the mirror's counts are read, or the figures below would
    // still be moving.
    for (auto& t : burst) t.join();
    EXPECT_EQ(fine.load(), 12);
    // How many overlapping handshakes resume is up to curl and TLS 1.3, whose
    // tickets are meant for one connection each; the cache keeps serving.
    const std::size_t resumed = mirror.tls_resumed(), connections = mirror.connections();
    EXPECT_GE(resumed, 1u) << "the burst resumes the first request's session";
    listing();
    EXPECT_EQ(mirror.connections(), connections + 1);
    // One request before the burst, 12 in it and one after: 14 connections.
    EXPECT_EQ(mirror.connections(), 14u);
    EXPECT_EQ(mirror.tls_resumed(), resumed + 1) << "the request after the burst resumes";
}

TEST(HttpClient, NothingListensFailsAsNetworkError)
{
    run_config config;
    {
        test::test_mirror gone;
        // The copy outlives the mirror, which is gone at the closing brace. Its api_base then
        // names a port that was real a moment ago but no longer has a listener.
        config = gone.config();
    }
    EXPECT_THROW(fetch_listing(config.api_base + "/x", config), http_error);
}

} // namespace
} // namespace pixiv
