// The listing test, what one answer yields, and the query folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "store/files/download_folder.h"
#include "mirror/listing/address_escape.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_json.h"
#include "mirror/listing/listing_request.h"
#include "support/listing_fixtures.h"
#include "support/workdir.h"

namespace pixiv {
namespace {

using test::fixture_work;
using test::listing_answer;

constexpr std::string_view info = search_information;

run_config mirror()
{
    run_config m = program_mirror();
    m.image_base = "https://img.example";
    return m;
}

// What a pool entry's address holds: the image path with bytes unfit for an
// address escaped.
std::string url_of(const std::string& path)
{
    return "https://img.example/img-original/img/" + escape_unfit_bytes(path);
}

TEST(ListingTest, TellsListingEmptyPageAndNoMarker)
{
    const std::string marker = R"({"message":"搜索结果获取成功")";
    struct row {
        const char* what;
        std::string html;
        listing_outcome expected;
    };
    const std::vector<row> rows = {
        {"marker then }", marker + "}", listing_outcome::empty_page},
        {"marker, run, }", marker + R"(,"data":[{"id":1})", listing_outcome::listing},
        {"line feed before the }", marker + ",\"data\":[\n{}", listing_outcome::no_marker},
        {"no } at all", marker + R"(,"data":[)", listing_outcome::no_marker},
        {"later marker serves", marker + ",\n" + marker + R"(,"x":1})", listing_outcome::listing},
        {"later marker is empty", marker + ",\n" + marker + "}", listing_outcome::empty_page},
        {"other endpoint's text", R"({"message":"获取排行成功","data":[{}]})", listing_outcome::no_marker},
        {"marker without closing quote", R"({"message":"搜索结果获取成功x"})", listing_outcome::no_marker},
        {"error page", "<html><body>502 Bad Gateway</body></html>", listing_outcome::no_marker},
        {"empty answer", "", listing_outcome::no_marker},
    };
    for (const row& r : rows) EXPECT_EQ(listing_test(info, r.html), r.expected) << r.what;
}

TEST(AddressEscape, EscapesOnlyWhatCannotStandInAnAddress)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"2020/07/11/00/00/01/1_p0.jpg", "2020/07/11/00/00/01/1_p0.jpg"},
        {"1_p0.gif\",\"title\":\"a b", "1_p0.gif%22,%22title%22:%22a%20b"},
        {"<>\\^`{|}", "%3C%3E%5C%5E%60%7B%7C%7D"},
        {std::string("\t\r\x7f\0", 4), "%09%0D%7F%00"},
        {"星", "%E6%98%9F"},
        {"%41?#&=+:@!$'()*,;~-._", "%41?#&=+:@!$'()*,;~-._"},
    };
    for (const auto& [path, escaped] : rows) EXPECT_EQ(escape_unfit_bytes(path), escaped) << path;
}

struct pool_case {
    const char* what;
    std::string html;
    downloadpool expected;
};

TEST(DownloadPool, PairsFirstImagesWithTitles)
{
    const fixture_work a{"83000001", "春"}, b{"83000002", "夏", "png"}, c{"83000003", "秋", "jpg", 3};
    const std::string a_path = test::image_path(a), b_path = test::image_path(b), c_path = test::image_path(c);

    // A work whose file name does not end in "g": its path runs on to the next
    // "g" and double quote, swallowing the next work's image field.
    const fixture_work odd{"83000004", "冬", "gif2"};
    std::string odd_html = listing_answer(info, {odd, a});
    const std::string odd_path = test::image_path(odd);
    const size_t odd_start = odd_html.find(odd_path);
    const size_t swallowed_end = odd_html.find(a_path) + a_path.size();
    const std::string odd_taken = odd_html.substr(odd_start, swallowed_end - odd_start);

    // A title-less work shifts every later title onto the image before it.
    std::string untitled = listing_answer(info, {a, b, c});
    const std::string spring_title = R"(,"title":"春","type")";
    untitled.replace(untitled.find(spring_title), spring_title.size(), R"(,"caption":"x","kind")");

    const std::vector<pool_case> cases = {
        {"three works, one with several images, one png",
         listing_answer(info, {a, b, c}),
         {{"春", "83000001", url_of(a_path)}, {"夏", "83000002", url_of(b_path)}, {"秋", "83000003", url_of(c_path)}}},
        {"titles through the title rule",
         listing_answer(info, {{"1", R"(a/b\c?)"}, {"2", R"(say \"hi\")"}, {"3", R"(\u306e\/)"}, {"4", ""}}),
         {{"a_b_c", "1", url_of(test::image_path({"1", ""}))},
          {R"(say _"hi_")", "2", url_of(test::image_path({"2", ""}))},
          {"_u306e__", "3", url_of(test::image_path({"3", ""}))},
          {"", "4", url_of(test::image_path({"4", ""}))}}},
        {"fewer titles than images",
         untitled,
         {{"夏", "83000001", url_of(a_path)}, {"秋", "83000002", url_of(b_path)}}},
        {"path not ending in g", odd_html, {{"冬", "83000004", url_of(odd_taken)}}},
        {"listing without image fields", listing_answer(info, {}), {}},
        {"image field of another host",
         R"({"message":"搜索结果获取成功","data":[{"artistId":1,"title":"t","type":"x",)"
         R"("original":"https://elsewhere.example/img-original/img/2020/07/11/00/00/01/5_p0.jpg"}]})",
         {}},
    };

    test::scoped_workdir workdir;
    for (const pool_case& c : cases) {
        const listing_page read = get_downloadpool(info, c.html, mirror());
        EXPECT_EQ(read.outcome, listing_outcome::listing) << c.what;
        const downloadpool& pool = read.entries;
        ASSERT_EQ(pool.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < pool.size(); ++i) {
            EXPECT_EQ(pool[i].name, c.expected[i].name) << c.what << " #" << i;
            EXPECT_EQ(pool[i].id, c.expected[i].id) << c.what << " #" << i;
            EXPECT_EQ(pool[i].url, c.expected[i].url) << c.what << " #" << i;
        }
    }
    EXPECT_TRUE(test::list_dir("pixivimg").empty()) << "reading makes no folder";
}

TEST(DownloadPool, TitlesAndPathsCountCharactersNotBytes)
{
    // Four CJK characters stand where the year's four digits would.
    const std::string html =
        R"({"message":"搜索结果获取成功","data":[{"artistId":1,"title":"标题","type":"illust","imageUrls":[)"
        R"({"original":")" +
        std::string(origin_image_base) + R"(/img-original/img/二〇二〇/07/11/00/00/01/9_p0.jpg"}]}]})";
    const downloadpool pool = get_downloadpool(info, html, mirror()).entries;
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].url, url_of("二〇二〇/07/11/00/00/01/9_p0.jpg"));
}

// Each answer gives its verdict and the artist's name; entries come of a
// listing alone. Nothing is made anywhere, whatever the answer.
TEST(DownloadPool, GivesVerdictArtistAndEntriesAndMakesNothing)
{
    std::string no_marker = listing_answer(info, {{"1", "t"}}, "Ann");
    no_marker.insert(no_marker.find(",\"data\""), "\n");
    const struct {
        const char* what;
        std::string html;
        listing_outcome outcome;
        std::optional<std::string> artist;
        std::size_t entries;
    } rows[] = {
        {"listing with an artist", listing_answer(info, {{"1", "t"}, {"2", "u"}}, "Ann"), listing_outcome::listing,
         "Ann", 2},
        {"listing without one", listing_answer(info, {{"1", "t"}}), listing_outcome::listing, std::nullopt, 1},
        {"empty page", test::empty_answer(info) + R"(,"artist":{"name":".","account":"a"})",
         listing_outcome::empty_page, ".", 0},
        {"empty page, no artist", test::empty_answer(info), listing_outcome::empty_page, std::nullopt, 0},
        {"no marker", no_marker, listing_outcome::no_marker, "Ann", 0},
        {"error page", "<html>502</html>", listing_outcome::no_marker, std::nullopt, 0},
    };
    test::scoped_workdir workdir(/*with_pixivimg=*/false);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const listing_page read = get_downloadpool(info, row.html, mirror());
        EXPECT_EQ(read.outcome, row.outcome);
        EXPECT_EQ(read.artist, row.artist);
        EXPECT_EQ(read.entries.size(), row.entries);
    }
    EXPECT_TRUE(test::list_dir(".").empty());
}

// The patterns decide which works a page brings; the options that need the
// work objects read the answer as JSON too. On the tests' answers and the
// fuzz corpus both readers give the same works in the same order, and the
// first images' addresses do not change when the objects are read. An
// original that does not end in "g" makes the patterns run on into the next
// work (the corpus's gif_swallows), so such answers are left out.
TEST(DownloadPool, PatternsAndJsonGiveTheSameWorks)
{
    std::vector<std::pair<std::string, std::string>> answers = {
        {"two works", listing_answer(info, {{"83000001", "春"}, {"83000002", "夏", "png", 3}})},
        {"escaped title, artist page", listing_answer(info, {{"1", R"(a\/b \"c\")", "jpg", 2, "Ann"}}, "Ann")},
        {"no works", listing_answer(info, {})},
    };
    for (const auto& entry : std::filesystem::directory_iterator(PIXIV_LISTING_CORPUS))
        answers.emplace_back(entry.path().filename(), test::read_file(entry.path()));
    run_config with_objects = mirror();
    with_objects.naming.keep_extension = true;
    // Names may be cut shorter for the metadata file: only the works count.
    run_config with_metadata = mirror();
    with_metadata.naming.metadata = true;
    std::size_t compared = 0;
    for (const auto& [what, html] : answers) {
        SCOPED_TRACE(what);
        const std::vector<nlohmann::json> works = listing_works(html);
        if (std::ranges::any_of(works, [](const nlohmann::json& w) {
                const std::vector<std::string> originals = work_originals(w);
                return !originals.empty() && !originals[0].ends_with("g");
            }))
            continue;
        const downloadpool plain = get_downloadpool(info, html, mirror()).entries;
        const downloadpool read = get_downloadpool(info, html, with_objects).entries;
        const downloadpool described = get_downloadpool(info, html, with_metadata).entries;
        ASSERT_EQ(plain.size(), works.size());
        ASSERT_EQ(read.size(), works.size());
        ASSERT_EQ(described.size(), works.size());
        for (std::size_t i = 0; i < works.size(); ++i) {
            EXPECT_EQ(plain[i].id, work_id(works[i])) << i;
            EXPECT_EQ(read[i].id, plain[i].id) << i;
            EXPECT_EQ(read[i].url, plain[i].url) << i;
            EXPECT_EQ(read[i].name, plain[i].name) << i;
            EXPECT_FALSE(plain[i].work) << "no object without metadata";
            EXPECT_EQ(described[i].url, plain[i].url) << i;
            ASSERT_TRUE(described[i].work) << i;
            EXPECT_EQ(work_id(*described[i].work), plain[i].id) << i;
        }
        ++compared;
    }
    EXPECT_GE(compared, 6u);
}

// The names' fields a work's object gives, or nothing where its member is
// missing or of another kind.
TEST(WorkObject, DateBookmarksAndTypeOrNothing)
{
    const struct {
        const char* object;
        std::string date, bookmarks, type;
    } rows[] = {
        {R"({"createDate":"2020-07-10T23:59:59.000+08:00","totalBookmarks":1234,"type":"manga"})", "2020-07-10", "1234",
         "manga"},
        {R"({"createDate":"2020-07-10","totalBookmarks":0,"type":"ugoira"})", "2020-07-10", "0", "ugoira"},
        {R"({})", "", "", ""},
        {R"({"createDate":"07/10/2020","totalBookmarks":"12","type":2})", "", "", ""},
        {R"({"createDate":"2020-7-10T00:00","totalBookmarks":1.5,"type":null})", "", "", ""},
        {R"({"createDate":20200710,"totalBookmarks":[1],"type":["illust"]})", "", "", ""},
        {R"({"createDate":"x2020-07-10","totalBookmarks":{"n":1},"type":"illust"})", "", "", "illust"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.object);
        const nlohmann::json work = nlohmann::json::parse(row.object);
        EXPECT_EQ(work_date(work), row.date);
        EXPECT_EQ(work_bookmarks(work), row.bookmarks);
        EXPECT_EQ(work_type(work), row.type);
    }
}

TEST(QueryFolder, MadeOnceAndOneLevelUnderTheRootOnly)
{
    {
        test::scoped_workdir workdir;
        ensure_query_folder("女子5000users入り");
        EXPECT_TRUE(std::filesystem::is_directory("pixivimg/女子5000users入り"));
        // A second listing finds the folder there and goes on.
        EXPECT_NO_THROW(ensure_query_folder("女子5000users入り"));
    }
    {
        test::scoped_workdir workdir(/*with_pixivimg=*/false);
        EXPECT_THROW(ensure_query_folder("q"), std::system_error);
        EXPECT_TRUE(test::list_dir(".").empty()) << "the root itself is never created";
    }
    {
        test::scoped_workdir workdir;
        for (const std::string& name :
             {std::string("a/b"), std::string("x\0y", 3), std::string(""), std::string("."), std::string("..")})
            EXPECT_THROW(ensure_query_folder(name), std::system_error) << name;
        EXPECT_TRUE(test::list_dir("pixivimg").empty());
    }
    {
        // Anything already under the path, a file included, is left as it is.
        test::scoped_workdir workdir;
        std::ofstream("pixivimg/q") << "not a folder";
        EXPECT_NO_THROW(ensure_query_folder("q"));
        EXPECT_EQ(test::read_file("pixivimg/q"), "not a folder");
    }
}

} // namespace
} // namespace pixiv
