#pragma once
// A listing answer read as the JSON it is, for what the patterns do not
// give: every page of a work, its artist, the whole work object. The
// patterns still decide which works a page brings; this reader adds to them.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixiv {

// The objects of the "data" array of each JSON value in the answer, in
// order. An answer may hold several values one after another; reading stops
// at the first text that is no JSON, keeping what came before it.
std::vector<nlohmann::json> listing_works(std::string_view html);

// A work's "id" as text ("" when it has none that is a number or a text).
std::string work_id(const nlohmann::json& work);

// The originals of a work's pages, in page order, as the answer names them
// (empty strings where a page names none).
std::vector<std::string> work_originals(const nlohmann::json& work);

// The addresses of a work's pages in one of the sizes imageUrls names:
// "original", "large" or "medium"; as work_originals otherwise.
std::vector<std::string> work_image_urls(const nlohmann::json& work, const char* size);

// A field of the work, or nullptr when it has none.
const nlohmann::json* work_field(const nlohmann::json& work, const char* key);
// A field that holds a whole number; nothing for a missing field or any
// other value (a text, a fraction, a list).
std::optional<long long> work_whole_number(const nlohmann::json& work, const char* key);
// A field that holds a text; nothing otherwise.
std::optional<std::string> work_text(const nlohmann::json& work, const char* key);
// Every name and translated name of the work's "tags", as the answer has
// them; a tag that is a text is its name, anything else in the list is
// passed over. Nothing when "tags" is missing or no list.
std::optional<std::vector<std::string>> work_tags(const nlohmann::json& work);

// The work's artist's name ("artistPreView"'s "name") and ID ("artistId"),
// "" where the work has none.
std::string work_artist(const nlohmann::json& work);
std::string work_artist_id(const nlohmann::json& work);

// The day the work was made: the date part of its "createDate"
// ("2020-07-11"), "" where that holds no such date at its start.
std::string work_date(const nlohmann::json& work);
// The work's "totalBookmarks" in decimal, "" where it is no whole number.
std::string work_bookmarks(const nlohmann::json& work);
// The work's "type" as the listing writes it (illust, manga, ugoira), ""
// where it is no text.
std::string work_type(const nlohmann::json& work);

} // namespace pixiv
