// The settings file and options: every key taking effect, the order of
// precedence, each kind of refusal with its line, and where the file is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "settings/setting_rows.h"
#include "settings/settings.h"
#include "support/test_certs.h"
#include "support/workdir.h"

namespace pixiv {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

run_config build_defaults()
{
    run_config m = program_mirror();
    m.api_base = "https://api.build.example";
    return m;
}

std::string origin_of(const settings& s, const std::string& key)
{
    for (const shown_setting& shown : s.shown)
        if (shown.key == key) return shown.origin;
    return "no key " + key;
}

// Why `file` is refused; "accepted" when it is not.
std::string refusal_of(const fs::path& file)
{
    try {
        load_settings(build_defaults(), file, {});
    } catch (const settings_refused& e) {
        return e.what();
    }
    return "accepted";
}

TEST(Settings, EveryKeyOfTheFileTakesEffectWithItsLine)
{
    test::scoped_workdir dir;
    write(dir.path() / "ca.pem", test::make_tls_identity().ca_cert_pem);
    const fs::path file = dir.path() / "config.toml";
    write(file, "# a mirror of my own\n"
                "api_base = \"https://api.mine.example:8443\"\n"
                "image_base = \"https://img.mine.example\"\n"
                "origin_image_base = \"https://origin.mine.example\"\n"
                "web_base = \"https://www.mine.example\"\n"
                "referer_token = \"0123abcd\"\n"
                "ca_file = \"ca.pem\"\n"
                "proxy = \"socks5h://user:secret@127.0.0.1:1080\"\n"
                "retries = 3\n"
                "ranking_mode = \"week_rookie_manga\"\n"
                "search_kind = \"manga\"\n"
                "max_sanity_level = 6\n"
                "all_pages = true\n"
                "file_name = \"{id} {title}\"\n"
                "keep_extension = true\n"
                "metadata = true\n"
                "portable_names = true\n"
                "max_connections = 2\n"
                "limit_rate = \"2M\"\n"
                "archive = \"saved.db\"\n"
                "stop_after_known = 5\n"
                "ratings = [\"all-ages\", \"r-18\"]\n"
                "ai = \"skip\"\n"
                "skip_tags = [\"AI生成\", \"R-18G\"]\n"
                "need_tags = [\"風景\"]\n"
                "min_bookmarks = 100\n"
                "date_after = \"2024-01-01\"\n"
                "date_before = \"2024-12-31\"\n"
                "types = [\"illust\"]\n"
                "image_size = \"large\"\n");
    const settings s = load_settings(build_defaults(), file, {});
    EXPECT_EQ(s.mirror.api_base, "https://api.mine.example:8443");
    EXPECT_EQ(s.mirror.image_base, "https://img.mine.example");
    EXPECT_EQ(s.mirror.origin_image_base, "https://origin.mine.example");
    EXPECT_EQ(s.mirror.web_base, "https://www.mine.example");
    EXPECT_EQ(s.mirror.referer_token, "0123abcd");
    // Relative to the settings file's folder, not the working directory.
    EXPECT_EQ(s.mirror.ca_file, (dir.path() / "ca.pem").string());
    EXPECT_EQ(s.mirror.proxy, "socks5h://user:secret@127.0.0.1:1080");
    EXPECT_EQ(s.mirror.retries, 3);
    EXPECT_TRUE(s.mirror.naming.all_pages);
    EXPECT_EQ(s.mirror.naming.file_name, "{id} {title}");
    EXPECT_TRUE(s.mirror.naming.keep_extension);
    EXPECT_TRUE(s.mirror.naming.metadata);
    EXPECT_EQ(s.mirror.listing.ranking_mode, "week_rookie_manga");
    EXPECT_EQ(s.mirror.listing.search_kind, "manga");
    EXPECT_EQ(s.mirror.listing.max_sanity_level, 6);
    EXPECT_TRUE(s.mirror.naming.portable_names);
    EXPECT_EQ(s.mirror.pace.max_connections, 2);
    EXPECT_EQ(s.mirror.pace.rate_limit, 2 << 20);
    EXPECT_EQ(s.mirror.archive.file, (dir.path() / "saved.db").string());
    EXPECT_EQ(s.mirror.archive.stop_after_known, 5);
    const filter_options& filters = s.mirror.filters;
    EXPECT_EQ(filters.ratings, (std::vector<std::string>{"all-ages", "r-18"}));
    EXPECT_EQ(filters.ai, ai_choice::skip);
    EXPECT_EQ(filters.skip_tags, (std::vector<std::string>{"AI生成", "R-18G"}));
    EXPECT_EQ(filters.need_tags, std::vector<std::string>{"風景"});
    EXPECT_EQ(filters.min_bookmarks, 100);
    EXPECT_EQ(filters.date_after, "2024-01-01");
    EXPECT_EQ(filters.date_before, "2024-12-31");
    EXPECT_EQ(filters.types, std::vector<std::string>{"illust"});
    EXPECT_EQ(s.mirror.naming.size, image_size::large);
    const std::vector<std::string> keys = {"api_base",
                                           "image_base",
                                           "origin_image_base",
                                           "web_base",
                                           "referer_token",
                                           "ca_file",
                                           "proxy",
                                           "retries",
                                           "ranking_mode",
                                           "search_kind",
                                           "max_sanity_level",
                                           "all_pages",
                                           "file_name",
                                           "keep_extension",
                                           "metadata",
                                           "portable_names",
                                           "max_connections",
                                           "limit_rate",
                                           "archive",
                                           "stop_after_known",
                                           "ratings",
                                           "ai",
                                           "skip_tags",
                                           "need_tags",
                                           "min_bookmarks",
                                           "date_after",
                                           "date_before",
                                           "types",
                                           "image_size"};
    ASSERT_EQ(s.shown.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(s.shown[i].key, keys[i]);
        EXPECT_EQ(s.shown[i].origin, file.string() + ":" + std::to_string(i + 2));
    }
    EXPECT_EQ(s.shown[0].value, "\"https://api.mine.example:8443\"");
    EXPECT_EQ(s.shown[7].value, "3");
    EXPECT_EQ(s.shown[22].value, "[\"AI生成\", \"R-18G\"]");
    EXPECT_EQ(s.shown[28].value, "\"large\"");
}

TEST(Settings, OptionBeforeFileBeforeBuildDefault)
{
    test::scoped_workdir dir;
    const fs::path file = dir.path() / "config.toml";
    write(file, "api_base = \"https://api.file.example\"\nimage_base = \"https://img.file.example\"\n"
                "retries = 2\n");
    const settings s = load_settings(build_defaults(), file,
                                     {{"image_base", "https://img.option.example", "--image-base"},
                                      {"retries", "0", "--retries"},
                                      {"skip_tags", "Fate, 風景,R-18", "--skip-tags"}});
    EXPECT_EQ(s.mirror.api_base, "https://api.file.example");
    // An option's list is parted by commas, spaces after them left out.
    EXPECT_EQ(s.mirror.filters.skip_tags, (std::vector<std::string>{"Fate", "風景", "R-18"}));
    EXPECT_EQ(origin_of(s, "api_base"), file.string() + ":1");
    EXPECT_EQ(s.mirror.image_base, "https://img.option.example");
    EXPECT_EQ(origin_of(s, "image_base"), "--image-base");
    EXPECT_EQ(s.mirror.retries, 0);
    EXPECT_EQ(origin_of(s, "retries"), "--retries");
    EXPECT_EQ(s.mirror.web_base, program_mirror().web_base);
    EXPECT_EQ(origin_of(s, "web_base"), "build default");

    const settings without_file = load_settings(build_defaults(), std::nullopt, {});
    EXPECT_EQ(without_file.mirror.api_base, "https://api.build.example");
    EXPECT_EQ(without_file.mirror.retries, 0);
    EXPECT_EQ(origin_of(without_file, "proxy"), "build default");
}

// As wget takes them: bytes, or k, M or G for KiB, MiB or GiB, with a
// fraction too; shown in the largest unit that gives the value exactly.
TEST(Settings, RatesInBytesKibibytesMebibytesOrGibibytes)
{
    struct rate_case {
        std::string given;
        std::int64_t bytes;
        std::string shown;
    };
    const std::vector<rate_case> cases = {
        {"0", 0, "\"0\""},
        {"1000", 1000, "\"1000\""},
        {"2048", 2048, "\"2k\""},
        {"500k", 512000, "\"500k\""},
        {"500K", 512000, "\"500k\""},
        {"2M", 2 << 20, "\"2M\""},
        {"2m", 2 << 20, "\"2M\""},
        {"1024k", 1 << 20, "\"1M\""},
        {"999999999M", 999999999LL << 20, "\"999999999M\""},
        {"1.5M", 3 << 19, "\"1.5M\""},
        {"2G", 2LL << 30, "\"2G\""},
        {"2g", 2LL << 30, "\"2G\""},
        {"0.5G", 1 << 29, "\"512M\""},
        {"1.25k", 1280, "\"1.25k\""},
        {"1.1M", 1153434, "\"1153434\""},
        {"2.5", 3, "\"3\""},
        {"0.001k", 1, "\"1\""},
        {"999999999G", 999999999LL << 30, "\"999999999G\""},
    };
    for (const rate_case& c : cases) {
        SCOPED_TRACE(c.given);
        const settings s = load_settings(build_defaults(), std::nullopt, {{"limit_rate", c.given, "--limit-rate"}});
        EXPECT_EQ(s.mirror.pace.rate_limit, c.bytes);
        EXPECT_EQ(std::ranges::count(s.shown, "limit_rate", &shown_setting::key), 1);
        for (const shown_setting& shown : s.shown) {
            if (shown.key == "limit_rate") {
                EXPECT_EQ(shown.value, c.shown);
            }
        }
    }
}

// The key rate_limit, as files written before limit_rate named it, still
// sets the rate; both in one file are refused, whichever line comes first.
TEST(Settings, FormerKeyOfTheRateStillRead)
{
    test::scoped_workdir dir;
    const fs::path file = dir.path() / "config.toml";
    write(file, "retries = 1\nrate_limit = \"1.5M\"\n");
    const settings s = load_settings(build_defaults(), file, {});
    EXPECT_EQ(s.mirror.pace.rate_limit, 3 << 19);
    EXPECT_EQ(origin_of(s, "limit_rate"), file.string() + ":2");
    EXPECT_EQ(origin_of(s, "rate_limit"), "no key rate_limit");

    for (const std::string text :
         {"rate_limit = \"1M\"\nlimit_rate = \"2M\"\n", "limit_rate = \"2M\"\nrate_limit = \"1M\"\n"}) {
        SCOPED_TRACE(text);
        write(file, text);
        const std::string what = refusal_of(file);
        EXPECT_EQ(what.rfind(file.string() + ":2: ", 0), 0u) << what;
        EXPECT_NE(what.find("are one setting, given twice; keep limit_rate alone"), std::string::npos) << what;
    }
}

TEST(Settings, RefusalsNameFileLineAndReason)
{
    struct refusal_case {
        const char* name;
        std::string text;
        std::string expected; // after "FILE:"
    };
    const std::vector<refusal_case> cases = {
        {"unknown key", "retries = 1\n\napi_bse = \"https://a.example\"\n", "3: unknown key \"api_bse\""},
        {"path in an address", "image_base = \"https://img.example/img\"\n",
         "1: image_base is \"https://img.example/img\": it must be https:// and a host name"},
        {"plain http", "\napi_base = \"http://api.example\"\n", "2: api_base is \"http://api.example\""},
        {"trailing slash", "web_base = \"https://www.example/\"\n", "1: web_base is"},
        {"highest port", "api_base = \"https://a.example:65535\"\nretries = -1\n", "2: retries is -1"},
        {"token in capitals", "referer_token = \"0123ABCD\"\n",
         "1: referer_token is \"0123ABCD\": it must be 8 lowercase hexadecimal digits"},
        {"token too short", "referer_token = \"0123abc\"\n", "1: referer_token is"},
        {"missing CA file", "ca_file = \"/nonexistent/ca.pem\"\n",
         "1: ca_file is \"/nonexistent/ca.pem\": there is no readable file there"},
        {"CA file a folder", "ca_file = \"/\"\n", "1: ca_file is \"/\""},
        {"port 0", "api_base = \"https://a.example:0\"\n",
         "1: api_base is \"https://a.example:0\": its port must be from 1 to 65535"},
        {"port past 65535", "web_base = \"https://a.example:65536\"\n",
         "1: web_base is \"https://a.example:65536\": its port"},
        {"proxy of another scheme", "proxy = \"ftp://proxy.example:21\"\n", "1: proxy is \"ftp://proxy.example:21\""},
        {"proxy with a path", "proxy = \"http://proxy.example/x\"\n", "1: proxy is"},
        {"negative retries", "retries = -1\n", "1: retries is -1: it must be a whole number from 0 to 20"},
        {"too many retries", "retries = 21\n", "1: retries is 21"},
        {"retries as text", "retries = \"3\"\n", "1: retries must be a whole number"},
        {"too many connections", "max_connections = 1001\n",
         "1: max_connections is 1001: it must be a whole number from 0 to 1000"},
        {"rate in T", "limit_rate = \"2T\"\n", "1: limit_rate is \"2T\": it must be a number of bytes a second"},
        {"rate with a comma", "limit_rate = \"1,5M\"\n", "1: limit_rate is \"1,5M\""},
        {"rate with a point alone", "limit_rate = \"1.M\"\n", "1: limit_rate is \"1.M\""},
        {"rate with two units", "limit_rate = \"1kM\"\n", "1: limit_rate is \"1kM\""},
        {"rate above 0 below a byte", "retries = 1\nlimit_rate = \"0.4\"\n",
         "2: limit_rate is \"0.4\": it comes to less than one byte a second; 0 is no limit"},
        {"rate of ten digits", "limit_rate = \"1234567890\"\n", "1: limit_rate is \"1234567890\""},
        {"negative rate", "limit_rate = \"-1\"\n", "1: limit_rate is \"-1\""},
        {"rate without a number", "limit_rate = \"M\"\n", "1: limit_rate is \"M\""},
        {"rate as a number", "limit_rate = 2\n", "1: limit_rate must be a text in double quotes"},
        {"rate of the former key, refused", "rate_limit = \"2T\"\n", "1: limit_rate is \"2T\""},
        {"address as number", "api_base = 1\n", "1: api_base must be a text in double quotes"},
        {"control character", "api_base = \"https://a\\u0007.example\"\n",
         "1: api_base is \"https://a\\u0007.example\""},
        {"unknown field", "file_name = \"{id}{name}\"\n",
         "1: file_name is \"{id}{name}\": it names the unknown field {name}"},
        {"empty template", "file_name = \"\"\n", "1: file_name is \"\": it can give the name \"\""},
        {"template of fields that can be empty", "file_name = \"{artist}{title}\"\n",
         "1: file_name is \"{artist}{title}\": it can give the name \"\""},
        {"template of dots", "file_name = \".{title}.\"\n",
         "1: file_name is \".{title}.\": it can give the name \"..\""},
        {"brace of no field", "file_name = \"{id\"\n", "1: file_name is \"{id\": a brace in it"},
        {"closing brace alone", "file_name = \"id}\"\n", "1: file_name is \"id}\": a brace in it"},
        {"slash in the template", "file_name = \"a/{id}\"\n", "1: file_name is \"a/{id}\": its fixed text holds"},
        {"flag as text", "all_pages = \"yes\"\n", "1: all_pages must be"},
        {"unknown ranking", "retries = 1\nranking_mode = \"weekly\"\n",
         "2: ranking_mode is \"weekly\": it must be day, week, month, day_male, day_female, week_original, "
         "week_rookie, day_manga, week_manga, month_manga or week_rookie_manga"},
        {"ranking in capitals", "ranking_mode = \"WEEK\"\n", "1: ranking_mode is \"WEEK\": it must be day"},
        {"ranking as a number", "ranking_mode = 7\n", "1: ranking_mode must be a text in double quotes"},
        {"unknown search kind", "search_kind = \"novel\"\n", "1: search_kind is \"novel\": it must be illust or manga"},
        {"sanity level past 10", "max_sanity_level = 11\n",
         "1: max_sanity_level is 11: it must be a whole number from 0 to 10"},
        {"negative sanity level", "max_sanity_level = -1\n", "1: max_sanity_level is -1"},
        {"portable_names as text", "portable_names = \"yes\"\n", "1: portable_names must be true or false"},
        {"fixed text that leaves the ID no room", "file_name = \"" + std::string(240, 'x') + "{id}\"\n",
         "1: file_name is \"" + std::string(240, 'x') + "{id}\": its fixed text takes 240 bytes"},
        {"section", "[mirror]\napi_base = \"https://a.example\"\n", "1: unknown key \"mirror\""},
        {"TOML error", "retries = 1\napi_base = https://a.example\n", "2: "},
        {"archive in no folder", "archive = \"/nonexistent/a.db\"\n",
         "1: archive is \"/nonexistent/a.db\": there is no folder for it there"},
        {"archive a folder", "archive = \"/\"\n", "1: archive is \"/\": it is a folder"},
        {"stop_after_known without archive", "retries = 1\nstop_after_known = 3\n",
         "2: stop_after_known is 3: it needs archive"},
        {"stop_after_known negative", "archive = \"a.db\"\nstop_after_known = -1\n",
         "2: stop_after_known is -1: it must be a whole number from 0 to 100000"},
        {"unknown rating", "ratings = [\"all-ages\", \"r18\"]\n",
         "1: ratings is [\"all-ages\", \"r18\"]: \"r18\": it must be all-ages, r-18 or r-18g"},
        {"no rating", "ratings = []\n", "1: ratings is []: it must name at least one"},
        {"ratings as a text", "ratings = \"r-18\"\n", "1: ratings must be a list of texts"},
        {"list of numbers", "skip_tags = [1, 2]\n", "1: skip_tags must be a list of texts"},
        {"tag of two lines", "skip_tags = [\"a\\nb\"]\n",
         "1: skip_tags must not hold an empty text or one of two lines"},
        {"empty tag", "need_tags = [\"\"]\n", "1: need_tags must not hold an empty text"},
        {"unknown ai", "ai = \"drop\"\n", "1: ai is \"drop\": it must be keep, skip or only"},
        {"unknown type", "types = [\"novel\"]\n",
         "1: types is [\"novel\"]: \"novel\": it must be illust, manga or ugoira"},
        {"date of no day", "date_after = \"2024-02-30\"\n", "1: date_after is \"2024-02-30\": it must be a date"},
        {"date as a TOML date", "date_before = 2024-01-31\n", "1: date_before must be a text in double quotes"},
        {"negative bookmarks", "min_bookmarks = -1\n", "1: min_bookmarks is -1: it must be a whole number from 0"},
        {"unknown size", "image_size = \"small\"\n",
         "1: image_size is \"small\": it must be original, large or medium"},
    };
    test::scoped_workdir dir;
    const fs::path file = dir.path() / "config.toml";
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        write(file, c.text);
        const std::string what = refusal_of(file);
        EXPECT_EQ(what.rfind(file.string() + ":" + c.expected, 0), 0u) << what;
    }
}

TEST(Settings, EveryProblemOfAFileInTheOrderOfItsLines)
{
    test::scoped_workdir dir;
    const fs::path file = dir.path() / "config.toml";
    write(file, "web_base = \"x\"\nretries = 99\napi_base = \"y\"\n");
    try {
        load_settings(build_defaults(), file, {});
        ADD_FAILURE() << "accepted";
    } catch (const settings_refused& e) {
        const std::string what = e.what();
        const std::string f = file.string() + ":";
        EXPECT_LT(what.find(f + "1: web_base"), what.find(f + "2: retries"));
        EXPECT_LT(what.find(f + "2: retries"), what.find(f + "3: api_base"));
        EXPECT_NE(what.find(f + "3: api_base"), std::string::npos) << what;
    }
}

TEST(Settings, RefusedOptionsAndUnreadableFile)
{
    struct option_case {
        option_setting option;
        std::string expected;
    };
    const std::vector<option_case> cases = {
        {{"retries", "two", "--retries"}, "--retries: retries is \"two\": it must be a whole number"},
        {{"retries", "3x", "--retries"}, "--retries: retries is \"3x\""},
        {{"retries", "30", "--retries"}, "--retries: retries is 30: it must be a whole number from 0 to 20"},
        {{"api_base", "https://a.example/api", "--api-base"}, "--api-base: api_base is"},
        {{"ca_file", "missing.pem", "--ca-file"}, "--ca-file: ca_file is"},
        {{"proxy", "proxy.example:3128", "--proxy"}, "--proxy: proxy is \"proxy.example:3128\""},
        {{"ratings", "all-ages, r18", "--ratings"}, "--ratings: ratings is [\"all-ages\", \"r18\"]: \"r18\""},
        {{"types", "", "--types"}, "--types: types is []: it must name at least one"},
        {{"need_tags", "a,,b", "--need-tags"},
         "--need-tags: need_tags is [\"a\", \"\", \"b\"]: \"\": a tag must not be empty"},
    };
    test::scoped_workdir dir;
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.option.value);
        try {
            load_settings(build_defaults(), std::nullopt, {c.option});
            ADD_FAILURE() << "accepted";
        } catch (const settings_refused& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
        }
    }
    const fs::path missing = dir.path() / "none.toml";
    EXPECT_THROW(load_settings(build_defaults(), missing, {}), settings_refused);
}

// What the parser says of a value that is no TOML gets a hint where that
// value is a bare word that would be fine in double quotes.
TEST(Settings, ParseErrorOfABareWordSuggestsDoubleQuotes)
{
    struct hint_case {
        const char* name;
        std::string text;
        std::string hint; // at the end of the message; empty: none
    };
    const std::vector<hint_case> cases = {
        {"address", "retries = 1\napi_base = https://a.example\n",
         "; a text goes in double quotes: api_base = \"https://a.example\""},
        {"path with a comment", "ca_file = /etc/ca.pem  # mine\n",
         "; a text goes in double quotes: ca_file = \"/etc/ca.pem\""},
        {"unknown key", "proxi = socks5h://p.example:1080\n",
         "; a text goes in double quotes: proxi = \"socks5h://p.example:1080\""},
        {"word for a number", "retries = three\n", ""},
        {"quote left open", "api_base = \"https://a.example\n", ""},
    };
    test::scoped_workdir dir;
    const fs::path file = dir.path() / "config.toml";
    for (const hint_case& c : cases) {
        SCOPED_TRACE(c.name);
        write(file, c.text);
        const std::string what = refusal_of(file);
        if (c.hint.empty())
            EXPECT_EQ(what.find("double quotes"), std::string::npos) << what;
        else
            EXPECT_TRUE(what.ends_with(c.hint)) << what;
    }
}

// A proxy that only the environment names is the one in force, as libcurl
// takes it; `settings` would otherwise say there is none.
TEST(Settings, ProxyFromTheEnvironmentShownWithItsVariable)
{
    struct proxy_case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::vector<option_setting> options;
        std::string value, origin;
    };
    const std::vector<proxy_case> cases = {
        {"https_proxy", {{"https_proxy", "http://p.example:3128"}}, {}, "\"http://p.example:3128\"", "https_proxy"},
        {"lower case first",
         {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
         {},
         "\"http://lower:1\"",
         "https_proxy"},
        {"HTTPS_PROXY",
         {{"HTTPS_PROXY", "http://upper:1"}, {"all_proxy", "http://all:1"}},
         {},
         "\"http://upper:1\"",
         "HTTPS_PROXY"},
        {"all_proxy",
         {{"all_proxy", "socks5h://all:1080"}, {"http_proxy", "http://plain:1"}},
         {},
         "\"socks5h://all:1080\"",
         "all_proxy"},
        {"ALL_PROXY", {{"ALL_PROXY", "http://all:1"}}, {}, "\"http://all:1\"", "ALL_PROXY"},
        {"only http_proxy, which https does not use", {{"http_proxy", "http://plain:1"}}, {}, "\"\"", "build default"},
        {"an option before the environment",
         {{"https_proxy", "http://p.example:3128"}},
         {{"proxy", "http://opt.example:1", "--proxy"}},
         "\"http://opt.example:1\"",
         "--proxy"},
    };
    for (const proxy_case& c : cases) {
        SCOPED_TRACE(c.name);
        settings in_force = load_settings(build_defaults(), std::nullopt, c.options);
        show_environment_proxy(in_force, [&c](const char* name) {
            const auto it = c.environment.find(name);
            return it == c.environment.end() ? std::string() : it->second;
        });
        const auto proxy = std::ranges::find(in_force.shown, "proxy", &shown_setting::key);
        ASSERT_NE(proxy, in_force.shown.end());
        EXPECT_EQ(proxy->value, c.value);
        EXPECT_EQ(proxy->origin, c.origin);
        // Only shown: libcurl still reads the variable itself.
        EXPECT_EQ(in_force.mirror.proxy, c.options.empty() ? "" : c.options[0].value);
    }
}

TEST(Settings, FileFoundInConfigHomeThenConfigDirs)
{
    test::scoped_workdir dir;
    const fs::path home = dir.path() / "home", config_home = dir.path() / "config", first = dir.path() / "first",
                   second = dir.path() / "second";
    auto file_in = [](const fs::path& folder) { return folder / "pixiv-downloader" / "config.toml"; };
    write(file_in(home / ".config"), "");
    write(file_in(config_home), "");
    write(file_in(second), "");

    struct lookup_case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::optional<fs::path> found;
    };
    const std::vector<lookup_case> cases = {
        {"config home", {{"HOME", home}, {"XDG_CONFIG_HOME", config_home}}, file_in(config_home)},
        {"home's .config by default", {{"HOME", home}}, file_in(home / ".config")},
        {"relative config home ignored", {{"HOME", home}, {"XDG_CONFIG_HOME", "config"}}, file_in(home / ".config")},
        {"first config dir that has one",
         {{"XDG_CONFIG_HOME", first}, {"XDG_CONFIG_DIRS", "relative:" + first.string() + ":" + second.string()}},
         file_in(second)},
        {"none", {{"XDG_CONFIG_HOME", first}, {"XDG_CONFIG_DIRS", first.string()}}, std::nullopt},
    };
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(c.name);
        const environment_lookup environment = [&c](const char* name) {
            const auto it = c.environment.find(name);
            return it == c.environment.end() ? std::string() : it->second;
        };
        EXPECT_EQ(find_settings_file(environment), c.found);
        EXPECT_EQ(settings_file_to_read("named.toml", environment), fs::path("named.toml"));
    }
}

// README's table of keys is the user's reference: a key added to the rows
// and not to it (or the other way round) is a key nobody can find.
TEST(Settings, ReadmeTableHoldsEveryKeyInOrder)
{
    std::ifstream readme(PIXIV_README);
    ASSERT_TRUE(readme) << PIXIV_README;
    std::vector<std::string> documented;
    bool in_settings = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("## ", 0) == 0) in_settings = line == "## Settings";
        if (in_settings && line.rfind("| `", 0) == 0) documented.push_back(line.substr(3, line.find('`', 3) - 3));
    }
    std::vector<std::string> keys;
    for (const setting_row& row : setting_rows()) keys.emplace_back(row.key);
    EXPECT_EQ(documented, keys);
}

} // namespace
} // namespace pixiv
