#include "settings/setting_rows.h"

#include "mirror/listing/listing_request.h"

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <re2/re2.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>
#include <memory>
#include <sstream>
#include <vector>

namespace pixiv {
namespace {

namespace fs = std::filesystem;

// Each check gives why a text is unfit, or nothing when it is fit.
using check = std::string (*)(const std::string& value);

std::string origin_problem(const std::string& value)
{
    static const RE2 origin(R"(https://[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?(?::0*([0-9]{1,5}))?)");
    std::string port;
    if (!RE2::FullMatch(value, origin, &port))
        return "it must be https:// and a host name, optionally with :port, without a path or a trailing slash";
    // libcurl would take port 0 for its default and refuse 99999 only when it connects.
    if (!port.empty() && (std::stoi(port) < 1 || std::stoi(port) > 65535)) return "its port must be from 1 to 65535";
    return {};
}

std::string token_problem(const std::string& value)
{
    static const RE2 token("[0-9a-f]{8}");
    if (RE2::FullMatch(value, token)) return {};
    return "it must be 8 lowercase hexadecimal digits";
}

std::string readable_file_problem(const std::string& value)
{
    // Empty: the system's trust store, as by default.
    if (value.empty()) return {};
    std::error_code error;
    if (fs::is_regular_file(value, error) && ::access(value.c_str(), R_OK) == 0) return {};
    return "there is no readable file there";
}

// A CA file is read when the settings are, so that a file of no certificate is
// refused here with its line, not at the first request.
std::string ca_file_problem(const std::string& value)
{
    if (std::string why = readable_file_problem(value); !why.empty() || value.empty()) return why;
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(value.c_str(), "r"), BIO_free);
    if (!in) {
        ERR_clear_error();
        return "it cannot be read";
    }
    const std::unique_ptr<X509, decltype(&X509_free)> first(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr),
                                                            X509_free);
    ERR_clear_error();
    if (!first) return "it holds no PEM certificate (-----BEGIN CERTIFICATE-----)";
    return {};
}

std::string proxy_problem(const std::string& value)
{
    // Empty: libcurl's own choice from the environment (https_proxy), as by default.
    static const RE2 proxy(R"((http|https|socks4|socks4a|socks5|socks5h)://)"
                           R"(([^@/[:space:][:cntrl:]]+@)?)"
                           R"(([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\]))"
                           R"((:[0-9]+)?/?)");
    if (value.empty() || RE2::FullMatch(value, proxy)) return {};
    return "it must be http://, https://, socks4://, socks4a://, socks5:// or socks5h:// and a host, "
           "optionally with user:password@ before it and :port after it";
}

std::string file_name_problem(const std::string& value)
{
    return name_template_problem(value);
}

// A value that must be one of a few words, as the mirror's addresses take them.
template <const auto& choices>
std::string choice_problem(const std::string& value)
{
    if (std::ranges::find(choices, value) != std::end(choices)) return {};
    std::string words;
    for (std::size_t i = 0; i < std::size(choices); ++i)
        words += std::string(i == 0 ? "" : i + 1 == std::size(choices) ? " or " : ", ") + std::string(choices[i]);
    return "it must be " + words;
}

// The powers of 1024 that k, M and G stand for, as wget takes them.
int rate_unit_shift(char unit)
{
    switch (unit) {
    case 'k':
    case 'K': return 10;
    case 'm':
    case 'M': return 20;
    case 'g':
    case 'G': return 30;
    default: return 0;
    }
}

// A rate as wget, curl and aria2c take it: bytes a second, also with a
// fraction, with k, M or G after the number for KiB, MiB or GiB ("1.5M" is
// 1572864); 0 for no limit.
std::string apply_rate(run_config& config, const std::string& value, const fs::path&)
{
    // At most 999999999G, which a 64-bit count of bytes still holds.
    static const RE2 rate(R"(([0-9]{1,9}(?:\.[0-9]{1,9})?)([kKmMgG]?))");
    std::string number, unit;
    if (!RE2::FullMatch(value, rate, &number, &unit))
        return "it must be a number of bytes a second, with k, M or G after it for KiB, MiB or GiB, as 500k, "
               "1.5M or 2G; 0 for no limit";
    double amount = 0;
    std::from_chars(number.data(), number.data() + number.size(), amount);
    const auto bytes = std::llround(std::ldexp(amount, unit.empty() ? 0 : rate_unit_shift(unit[0])));
    if (bytes == 0 && amount > 0) return "it comes to less than one byte a second; 0 is no limit";
    config.pace.rate_limit = bytes;
    return {};
}

// In the largest unit that gives it exactly in at most three decimals, as
// "1.5M"; else in bytes.
std::string show_rate(const run_config& config)
{
    const std::int64_t rate = config.pace.rate_limit;
    for (const char unit : {'G', 'M', 'k'}) {
        const std::int64_t size = std::int64_t{1} << rate_unit_shift(unit);
        if (rate < size || rate % size * 1000 % size != 0) continue;
        std::string text = std::to_string(rate / size);
        if (const std::int64_t thousandths = rate % size * 1000 / size; thousandths > 0) {
            char decimals[24];
            std::snprintf(decimals, sizeof decimals, ".%03lld", static_cast<long long>(thousandths));
            text += decimals;
            text.erase(text.find_last_not_of('0') + 1);
        }
        return toml_text(text + unit);
    }
    return toml_text(std::to_string(rate));
}

// Whether the archive's file can be there; what it holds is looked at when it
// is opened, before a command runs.
std::string archive_place_problem(const std::string& value)
{
    // Empty: no archive, as by default.
    if (value.empty()) return {};
    std::error_code error;
    if (fs::is_directory(value, error)) return "it is a folder, not a file";
    if (!fs::is_directory(fs::path(value).parent_path(), error)) return "there is no folder for it there";
    return {};
}

// The member a row sets, reached through a path of members.
template <auto... path>
auto& field(run_config& config)
{
    return (config.*....*path);
}
template <auto... path>
const auto& field(const run_config& config)
{
    return (config.*....*path);
}

template <check problem, auto... path>
std::string apply_text(run_config& config, const std::string& value, const fs::path&)
{
    if (std::string why = problem(value); !why.empty()) return why;
    field<path...>(config) = value;
    return {};
}

// A file named relative to where it was given: the settings file's folder,
// or the working directory of the command line.
template <check problem, auto... path>
std::string apply_path(run_config& config, const std::string& value, const fs::path& folder)
{
    const std::string resolved =
        value.empty() || fs::path(value).is_absolute() ? value : (folder / value).lexically_normal().string();
    return apply_text<problem, path...>(config, resolved, folder);
}

template <auto... path>
std::string show_text(const run_config& config)
{
    return toml_text(field<path...>(config));
}

template <long long low, long long high, auto... path>
std::string apply_number(run_config& config, const std::string& value, const fs::path&)
{
    long long number = 0;
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, number);
    if (error != std::errc{} || stop != end || number < low || number > high)
        return "it must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    field<path...>(config) = static_cast<std::remove_reference_t<decltype(field<path...>(config))>>(number);
    return {};
}

template <auto... path>
std::string show_number(const run_config& config)
{
    return std::to_string(field<path...>(config));
}

template <auto... path>
std::string apply_flag(run_config& config, const std::string& value, const fs::path&)
{
    if (value != "true" && value != "false") return "it must be true or false";
    field<path...>(config) = value == "true";
    return {};
}

template <auto... path>
std::string show_flag(const run_config& config)
{
    return field<path...>(config) ? "true" : "false";
}

// A list's items, each on a line of its own; none for an empty text.
std::vector<std::string> list_items(const std::string& value)
{
    std::vector<std::string> items;
    for (std::size_t from = 0; !value.empty() && from <= value.size();) {
        const std::size_t to = std::min(value.find(list_separator, from), value.size());
        items.push_back(value.substr(from, to - from));
        from = to + 1;
    }
    return items;
}

// Each item is checked as a text; an empty list is refused unless it means
// no filter at all.
template <check problem, bool may_be_empty, auto... path>
std::string apply_list(run_config& config, const std::string& value, const fs::path&)
{
    std::vector<std::string> items = list_items(value);
    if (items.empty() && !may_be_empty) return "it must name at least one";
    for (const std::string& item : items)
        if (std::string why = problem(item); !why.empty()) return toml_text(item) + ": " + why;
    field<path...>(config) = std::move(items);
    return {};
}

template <auto... path>
std::string show_list(const run_config& config)
{
    std::string items;
    for (const std::string& item : field<path...>(config))
        items += (items.empty() ? "" : std::string(1, list_separator)) + item;
    return toml_list_text(items);
}

// One of a few names, each standing for the value of an enumeration in its order.
template <const auto& names>
std::string names_text()
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + std::string(names[i]);
    return text;
}

template <const auto& names, auto... path>
std::string apply_choice(run_config& config, const std::string& value, const fs::path&)
{
    const auto found = std::ranges::find(names, value);
    if (found == names.end()) return "it must be " + names_text<names>();
    using choice = std::remove_reference_t<decltype(field<path...>(config))>;
    field<path...>(config) = static_cast<choice>(found - names.begin());
    return {};
}

template <const auto& names, auto... path>
std::string show_choice(const run_config& config)
{
    return toml_text(std::string(names[static_cast<std::size_t>(field<path...>(config))]));
}

template <const auto& names>
std::string one_of(const std::string& value)
{
    if (std::ranges::find(names, value) != names.end()) return {};
    return "it must be " + names_text<names>();
}

constexpr std::array<std::string_view, 3> rating_names = {"all-ages", "r-18", "r-18g"};
constexpr std::array<std::string_view, 3> type_names = {"illust", "manga", "ugoira"};
constexpr std::array<std::string_view, 3> ai_names = {"keep", "skip", "only"};
constexpr std::array<std::string_view, 3> size_names = {"original", "large", "medium"};

std::string tag_problem(const std::string& value)
{
    if (value.empty()) return "a tag must not be empty";
    return {};
}

// A day as the listings' createDate begins: "2024-01-31"; empty for no bound.
std::string date_problem(const std::string& value)
{
    if (value.empty()) return {};
    static const RE2 date("([0-9]{4})-([0-9]{2})-([0-9]{2})");
    int year = 0;
    unsigned month = 0, day = 0;
    if (!RE2::FullMatch(value, date, &year, &month, &day) ||
        !std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)).ok())
        return "it must be a date as 2024-01-31";
    return {};
}

template <check problem, auto... path>
constexpr setting_value text{setting_kind::text, apply_text<problem, path...>, show_text<path...>};
template <check problem, auto... path>
constexpr setting_value file{setting_kind::text, apply_path<problem, path...>, show_text<path...>};
template <long long low, long long high, auto... path>
constexpr setting_value whole_number{setting_kind::whole_number, apply_number<low, high, path...>,
                                     show_number<path...>};
template <auto... path>
constexpr setting_value flag{setting_kind::flag, apply_flag<path...>, show_flag<path...>};
template <check problem, bool may_be_empty, auto... path>
constexpr setting_value list{setting_kind::text_list, apply_list<problem, may_be_empty, path...>, show_list<path...>};
template <const auto& names, auto... path>
constexpr setting_value choice{setting_kind::text, apply_choice<names, path...>, show_choice<names, path...>};

// As many tries as wget makes by default; with the backoff's cap of a minute
// that is already a quarter of an hour for one image.
constexpr long long most_retries = 20;
// Far more than a page of images needs at once, even one connection each.
constexpr long long most_connections = 1000;
// Far more works than a listing has pages of.
constexpr long long most_known_in_a_row = 100000;
// Far more than any work has.
constexpr long long most_bookmarks = 100000000;

// In the order of the documentation and of `settings` output.
const setting_row rows[] = {
    {"api_base", "--api-base", "URL", "the mirror's listing API, as https://host[:port]",
     text<origin_problem, &run_config::api_base>},
    {"image_base", "--image-base", "URL", "the mirror's image server, as https://host[:port]",
     text<origin_problem, &run_config::image_base>},
    {"origin_image_base", "", "URL", "pixiv's image server as the listings name it, as https://host[:port]",
     text<origin_problem, &run_config::origin_image_base>},
    {"web_base", "", "URL", "the mirror's web front end, in the images' Referer, as https://host[:port]",
     text<origin_problem, &run_config::web_base>},
    {"referer_token", "", "TOKEN", "the token in the images' Referer: 8 lowercase hexadecimal digits",
     text<token_problem, &run_config::referer_token>},
    {"ca_file", "--ca-file,--cacert", "FILE",
     "also trust the CA certificates in FILE (PEM) for the mirror; the certificate is always checked",
     file<ca_file_problem, &run_config::ca_file>},
    {"proxy", "--proxy", "URL", "send every request through this proxy, as http://host:port",
     text<proxy_problem, &run_config::proxy>},
    {"retries", "--retries", "N", "send a request that failed for a passing reason again, up to N times",
     whole_number<0, most_retries, &run_config::retries>},
    {"ranking_mode", "--mode,--ranking-mode", "MODE",
     "the ranking daily downloads: day, week, month, day_male, day_female, week_original, week_rookie, "
     "day_manga, week_manga, month_manga or week_rookie_manga; all but day go to pixivimg/DATE_MODE",
     text<choice_problem<ranking_modes>, &run_config::listing, &listing_options::ranking_mode>},
    {"search_kind", "--search-kind", "KIND", "the works a search asks for: illust or manga",
     text<choice_problem<search_kinds>, &run_config::listing, &listing_options::search_kind>},
    {"max_sanity_level", "--max-sanity-level", "N",
     "the most adult works a search or an artist's works ask the mirror for, 1 to 10; "
     "0: 4 for a search, 10 for an artist's works",
     whole_number<0, 10, &run_config::listing, &listing_options::max_sanity_level>},
    {"all_pages", "--all-pages", "", "download every page of a work with several, not only its first",
     flag<&run_config::naming, &naming_options::all_pages>},
    {"file_name", "--file-name", "TEMPLATE",
     "name images after TEMPLATE, of the fields {title}, {id}, {page}, {artist}, {artist_id}, {date}, "
     "{bookmarks} and {type}",
     text<file_name_problem, &run_config::naming, &naming_options::file_name>},
    {"keep_extension", "--keep-extension", "", "give each image its own extension (.png, .gif), not .jpg",
     flag<&run_config::naming, &naming_options::keep_extension>},
    {"metadata", "--metadata", "", "write beside each image <name>.json: its work as the listing has it",
     flag<&run_config::naming, &naming_options::metadata>},
    {"portable_names", "--portable-names", "",
     "make every folder and file name one that FAT, exFAT and NTFS take: : * \" < > | ? \\ full-width, "
     "controls _, a trailing dot or space and a device's name (CON) mended",
     flag<&run_config::naming, &naming_options::portable_names>},
    {"max_connections", "--max-connections", "N",
     "open at most N connections to the mirror at once; 0: as many as carry more",
     whole_number<0, most_connections, &run_config::pace, &download_pace::max_connections>},
    {"limit_rate",
     "--limit-rate",
     "RATE",
     "download at most RATE bytes a second in all, as 500k, 1.5M or 2G (k: KiB, M: MiB, G: GiB); 0: no limit",
     {setting_kind::text, apply_rate, show_rate}},
    {"archive", "--archive", "FILE",
     "record every image saved or found in this SQLite file, and request no image it holds",
     file<archive_place_problem, &run_config::archive, &archive_options::file>},
    {"stop_after_known", "--stop-after-known", "N",
     "with archive: request no further listing page once N works in a row are in the archive; 0: every page",
     whole_number<0, most_known_in_a_row, &run_config::archive, &archive_options::stop_after_known>},
    {"ratings", "--ratings", "LIST", "keep only works of these ratings: all-ages, r-18, r-18g (parted by commas)",
     list<one_of<rating_names>, false, &run_config::filters, &filter_options::ratings>},
    {"ai", "--ai", "CHOICE", "AI-generated works: keep them, skip them, or keep only them (keep, skip, only)",
     choice<ai_names, &run_config::filters, &filter_options::ai>},
    {"skip_tags", "--skip-tags", "TAGS", "leave out works with any of these tags (parted by commas)",
     list<tag_problem, true, &run_config::filters, &filter_options::skip_tags>},
    {"need_tags", "--need-tags", "TAGS", "keep only works with at least one of these tags (parted by commas)",
     list<tag_problem, true, &run_config::filters, &filter_options::need_tags>},
    {"min_bookmarks", "--min-bookmarks", "N", "keep only works bookmarked at least N times; 0: all",
     whole_number<0, most_bookmarks, &run_config::filters, &filter_options::min_bookmarks>},
    {"date_after", "--date-after", "DATE", "keep only works created on DATE (as 2024-01-31) or later",
     text<date_problem, &run_config::filters, &filter_options::date_after>},
    {"date_before", "--date-before", "DATE", "keep only works created on DATE (as 2024-01-31) or earlier",
     text<date_problem, &run_config::filters, &filter_options::date_before>},
    {"types", "--types", "LIST", "keep only works of these types: illust, manga, ugoira (parted by commas)",
     list<one_of<type_names>, false, &run_config::filters, &filter_options::types>},
    {"image_size", "--image-size", "SIZE", "fetch each page's original, or the mirror's smaller large or medium",
     choice<size_names, &run_config::naming, &naming_options::size>},
};

// Keys that settings files written before still hold: the key a row had
// before it took its option's name.
constexpr std::pair<std::string_view, std::string_view> former_keys[] = {{"rate_limit", "limit_rate"}};

} // namespace

std::span<const setting_row> setting_rows()
{
    return rows;
}

const setting_row* setting_row_for(std::string_view key)
{
    const auto found = std::ranges::find(rows, key, &setting_row::key);
    return found == std::end(rows) ? nullptr : &*found;
}

const setting_row* setting_row_read_as(std::string_view key)
{
    const auto former = std::ranges::find(former_keys, key, &std::pair<std::string_view, std::string_view>::first);
    return setting_row_for(former == std::end(former_keys) ? key : former->second);
}

std::string setting_keys_text()
{
    std::string text;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        if (i > 0) text += i + 1 == std::size(rows) ? " and " : ", ";
        text += rows[i].key;
    }
    return text;
}

std::string toml_list_text(const std::string& items)
{
    std::string text;
    for (const std::string& item : list_items(items)) text += (text.empty() ? "" : ", ") + toml_text(item);
    return "[" + text + "]";
}

std::string list_option_text(std::string typed)
{
    // Spaces after a comma are the typist's, not the item's.
    static const RE2 comma(" *, *");
    RE2::GlobalReplace(&typed, comma, std::string(1, list_separator));
    return typed;
}

std::string toml_text(const std::string& text)
{
    const toml::value<std::string> value(text);
    std::ostringstream out;
    out << toml::toml_formatter(value,
                                toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings);
    return out.str();
}

} // namespace pixiv
