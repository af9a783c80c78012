/*
 * Parses a listing answer into JSON work objects and reads single fields out of them.
 * listing_works splits the text into works, and the other public functions each take one such
 * work. Their lookups go through member, which turns a missing key or a non-object into a null
 * pointer, so odd input yields an empty result instead of an exception. Apart from one compiled
 * date pattern, no state is kept between calls.
 */
#include "mirror/listing/listing_json.h"

#include <re2/re2.h>

#include <cstdint>
#include <sstream>

namespace pixiv {
namespace {

using nlohmann::json;

// A number or a text as text; "" for anything else.
std::string scalar_text(const json* value)
{
    if (!value) return {};
    // Text is taken with get because dump would keep the quotes: 123 and "123" both give 123,
    // while 1.5 gives "".
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_integer()) return value->dump();
    return {};
}

// The pointer refers into object, so it is valid only while that object lives unchanged.
const json* member(const json& object, const char* key)
{
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

} // namespace

std::vector<json> listing_works(std::string_view html)
{
    // The stream reads one value at a time and leaves the rest for the next.
    std::istringstream in{std::string(html)};
    std::vector<json> works;
    // Skipping whitespace first lets a trailing newline end the loop instead of being parsed as a
    // broken value.
    while (!(in >> std::ws).eof()) {
        json value;
        try {
            in >> value;
        } catch (const json::exception&) {
            // A value cut off midway adds none of its works, since they are moved out only after
            // it has parsed whole.
            break;
        }
        if (!value.is_object() || !value.contains("data") || !value["data"].is_array()) continue;
        for (json& work : value["data"])
            if (work.is_object()) works.push_back(std::move(work));
    }
    return works;
}

std::string work_id(const json& work)
{
    return scalar_text(member(work, "id"));
}

std::vector<std::string> work_originals(const json& work)
{
    return work_image_urls(work, "original");
}

std::vector<std::string> work_image_urls(const json& work, const char* size)
{
    std::vector<std::string> urls;
    const json* pages = member(work, "imageUrls");
    if (!pages || !pages->is_array()) return urls;
    for (const json& page : *pages) {
        const json* url = member(page, size);
        // The empty string holds the page's place, so an index into urls stays the page's index.
        urls.push_back(url && url->is_string() ? url->get<std::string>() : "");
    }
    return urls;
}

const json* work_field(const json& work, const char* key)
{
    return member(work, key);
}

std::optional<long long> work_whole_number(const json& work, const char* key)
{
    const json* value = member(work, key);
    // An unsigned value above INT64_MAX, such as 9223372036854775808, would turn negative in a
    // long long, so it counts as no number.
    if (value && value->is_number_integer() &&
        (!value->is_number_unsigned() || value->get<std::uint64_t>() <= INT64_MAX))
        return value->get<long long>();
    return std::nullopt;
}

std::optional<std::string> work_text(const json& work, const char* key)
{
    const json* value = member(work, key);
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

std::optional<std::vector<std::string>> work_tags(const json& work)
{
    const json* tags = member(work, "tags");
    if (!tags || !tags->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const json& tag : *tags) {
        // For a text tag the loop below adds nothing, as member gives null; an object with both
        // keys adds two names.
        if (tag.is_string()) names.push_back(tag.get<std::string>());
        for (const char* key : {"name", "translatedName"})
            if (const json* name = member(tag, key); name && name->is_string())
                names.push_back(name->get<std::string>());
    }
    return names;
}

std::string work_artist(const json& work)
{
    const json* artist = member(work, "artistPreView");
    const json* name = artist ? member(*artist, "name") : nullptr;
    return name && name->is_string() ? name->get<std::string>() : "";
}

std::string work_artist_id(const json& work)
{
    return scalar_text(member(work, "artistId"));
}

std::string work_date(const json& work)
{
    static const RE2 day("([0-9]{4}-[0-9]{2}-[0-9]{2}).*");
    const json* created = member(work, "createDate");
    std::string date;
    // The type check must precede get_ref, which throws on a value that is no string.
    if (!created || !created->is_string() || !RE2::FullMatch(created->get_ref<const std::string&>(), day, &date))
        return {};
    return date;
}

std::string work_bookmarks(const json& work)
{
    const json* bookmarks = member(work, "totalBookmarks");
    return bookmarks && bookmarks->is_number_integer() ? bookmarks->dump() : "";
}

std::string work_type(const json& work)
{
    const json* type = member(work, "type");
    return type && type->is_string() ? type->get<std::string>() : "";
}

} // namespace pixiv
