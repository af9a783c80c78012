#include "mirror/listing/listing_json.h"

#include <re2/re2.h>

#include <sstream>

namespace pixiv {
namespace {

using nlohmann::json;

// A number or a text as text; "" for anything else.
std::string scalar_text(const json* value)
{
    if (!value) return {};
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_integer()) return value->dump();
    return {};
}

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
    while (!(in >> std::ws).eof()) {
        json value;
        try {
            in >> value;
        } catch (const json::exception&) {
            break;
        }
        if (!value.is_object() || !value.contains("data") || !value["data"].is_array()) continue;
        for (json& work : value["data"])
            if (work.is_object()) works.push_back(std::move(work));
    }
    return works;
}

std::string work_id(const json& work) { return scalar_text(member(work, "id")); }

std::vector<std::string> work_originals(const json& work)
{
    std::vector<std::string> originals;
    const json* pages = member(work, "imageUrls");
    if (!pages || !pages->is_array()) return originals;
    for (const json& page : *pages) {
        const json* original = member(page, "original");
        originals.push_back(original && original->is_string() ? original->get<std::string>() : "");
    }
    return originals;
}

std::string work_artist(const json& work)
{
    const json* artist = member(work, "artistPreView");
    const json* name = artist ? member(*artist, "name") : nullptr;
    return name && name->is_string() ? name->get<std::string>() : "";
}

std::string work_artist_id(const json& work) { return scalar_text(member(work, "artistId")); }

std::string work_date(const json& work)
{
    static const RE2 day("([0-9]{4}-[0-9]{2}-[0-9]{2}).*");
    const json* created = member(work, "createDate");
    std::string date;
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
