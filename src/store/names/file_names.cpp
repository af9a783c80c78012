#include "store/names/file_names.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace pixiv {
namespace {
constexpr std::string_view jpg_extension = ".jpg";
}

std::string title_rule(std::string_view title)
{
    std::string name;
    name.reserve(title.size());
    for (char c : title) {
        if (c == '\\' || c == '/')
            name += '_';
        else if (c != '?')
            name += c;
    }
    return name;
}

std::string cut_to(std::string_view text, std::size_t bytes)
{
    if (text.size() <= bytes) return std::string(text);
    // ICU's macro steps back from a trail byte to its character's lead byte;
    // bytes that are no UTF-8 are cut where they stand.
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto end = static_cast<int32_t>(std::min<std::size_t>(bytes, INT32_MAX));
    U8_SET_CP_START(s, 0, end);
    return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

std::string query_folder_name(std::string_view text)
{
    std::string name = cut_to(text, longest_name);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

std::string portable_characters(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The full-width forms of ASCII stand 0xFEE0 above it (U+FF01..U+FF5E).
        // By hand, since ICU's Halfwidth-Fullwidth transform would widen
        // every ASCII character, not these nine alone.
        if (std::string_view(R"(:*"<>|?\)").find(c) != std::string_view::npos) {
            uint8_t wide[U8_MAX_LENGTH];
            int32_t length = 0;
            U8_APPEND_UNSAFE(wide, length, UChar32(c) + 0xFEE0);
            out.append(reinterpret_cast<const char*>(wide), std::size_t(length));
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += '_';
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Windows takes these for devices in every folder, also with an extension
// after them (NUL.tar.gz) and spaces before it; Microsoft's naming rules list
// them, the superscript digits included.
bool device_name(std::string_view stem)
{
    static constexpr std::string_view devices[] = {"con", "prn", "aux", "nul"};
    std::string lower(stem);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (std::ranges::find(devices, lower) != std::end(devices)) return true;
    if (!lower.starts_with("com") && !lower.starts_with("lpt")) return false;
    const std::string_view number = std::string_view(lower).substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00b9" || number == "\u00b2" ||
           number == "\u00b3";
}

// A device's name gets "_" after it: "CON.jpg" becomes "CON_.jpg".
void mend_device(std::string& name, std::size_t room)
{
    std::size_t stem = std::min(name.find('.'), name.size());
    while (stem > 0 && name[stem - 1] == ' ') --stem;
    if (!device_name(std::string_view(name).substr(0, stem))) return;
    name.insert(stem, "_");
    name = cut_to(name, room);
}

// Windows drops a dot or a space at a name's end, so that the folder made
// would not be the one named: the last one becomes the full-width full stop
// or "_" (a full-width space would pass for the space it stands for).
void mend_end(std::string& name, std::size_t room)
{
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        const bool dot = name.back() == '.';
        name.pop_back();
        name = cut_to(name + (dot ? "\uFF0E" : "_"), room);
    }
}

} // namespace

std::string folder_name(std::string_view text, bool portable)
{
    if (!portable) return query_folder_name(text);
    std::string name = query_folder_name(portable_characters(text));
    mend_device(name, longest_name);
    mend_end(name, longest_name);
    return name;
}

std::string artist_folder_text(std::string_view name, std::string_view artist_id, bool portable)
{
    const std::string shown = portable ? portable_characters(title_rule(name)) : title_rule(name);
    const std::string id = portable ? portable_characters(artist_id) : std::string(artist_id);
    const std::size_t id_bytes = std::min(id.size(), longest_name);
    return cut_to(shown, longest_name - id_bytes) + id;
}

std::string ranking_folder_text(std::string_view date, std::string_view mode, bool portable)
{
    if (mode.empty() || mode == "day") return std::string(date);
    const std::string kept = "_" + (portable ? portable_characters(mode) : std::string(mode));
    const std::size_t kept_bytes = std::min(kept.size(), longest_name);
    return cut_to(portable ? portable_characters(date) : std::string(date), longest_name - kept_bytes) + kept;
}

namespace {

constexpr std::array<std::pair<std::string_view, name_field>, 8> field_names = {{
    {"title", name_field::title},
    {"id", name_field::id},
    {"page", name_field::page},
    {"artist", name_field::artist},
    {"artist_id", name_field::artist_id},
    {"date", name_field::date},
    {"bookmarks", name_field::bookmarks},
    {"type", name_field::type},
}};

// The template's parts, or the reason there are none.
std::string parse_parts(std::string_view text, name_template& form)
{
    while (!text.empty()) {
        const std::size_t brace = text.find_first_of("{}");
        const std::string_view fixed = text.substr(0, brace);
        if (fixed.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
            return "its fixed text holds a \"/\" or a NUL character, which no file name may hold";
        if (!fixed.empty()) form.parts.push_back({std::string(fixed)});
        if (brace == std::string_view::npos) break;
        const std::size_t close = text.find('}', brace);
        if (text[brace] == '}' || close == std::string_view::npos ||
            text.substr(brace + 1, close - brace - 1).find('{') != std::string_view::npos)
            return "a brace in it opens or closes no field";
        const std::string_view name = text.substr(brace + 1, close - brace - 1);
        const auto known = std::ranges::find(field_names, name, &std::pair<std::string_view, name_field>::first);
        if (known == field_names.end())
            return "it names the unknown field {" + std::string(name) +
                   "}; the fields are {title}, {id}, {page}, {artist}, {artist_id}, {date}, {bookmarks} and {type}";
        form.parts.push_back({{}, known->second, true});
        text.remove_prefix(close + 1);
    }
    return {};
}

struct field_values {
    std::string title, id, page, artist, artist_id, date = {}, bookmarks = {}, type = {};
    const std::string& of(name_field field) const
    {
        switch (field) {
        case name_field::title: return title;
        case name_field::id: return id;
        case name_field::page: return page;
        case name_field::artist: return artist;
        case name_field::artist_id: return artist_id;
        case name_field::date: return date;
        case name_field::bookmarks: return bookmarks;
        case name_field::type: return type;
        }
        return title;
    }
};

std::string filled(const name_template& form, const field_values& values)
{
    std::string name;
    for (const name_template::part& part : form.parts) name += part.is_field ? values.of(part.field) : part.text;
    return name;
}

std::size_t occurrences(const name_template& form, name_field field)
{
    return std::size_t(
        std::ranges::count_if(form.parts, [&](const auto& p) { return p.is_field && p.field == field; }));
}

// Cuts `value`, standing `times` times in the name, until the name fits
// `room` bytes or the value is empty.
void cut_field(std::string& value, std::size_t times, const name_template& form, const field_values& values,
               std::size_t room)
{
    for (std::size_t length = filled(form, values).size(); times > 0 && length > room && !value.empty();
         length = filled(form, values).size()) {
        const std::size_t over = (length - room + times - 1) / times;
        value = cut_to(value, value.size() > over ? value.size() - over : 0);
    }
}

// The least room a field needs in a name: a value the cut leaves whole (a
// number, a date) at its longest, a value the cut shortens (a title, a name,
// a type) one character.
std::size_t least_room(name_field field)
{
    constexpr std::size_t number = 20; // the digits of the largest 64-bit number
    constexpr std::size_t character = 4;
    switch (field) {
    case name_field::id:
    case name_field::artist_id:
    case name_field::bookmarks: return number;
    case name_field::page: return 4;  // far more pages than a work has
    case name_field::date: return 10; // 2020-07-11
    case name_field::title:
    case name_field::artist:
    case name_field::type: return character;
    }
    return number;
}

// Besides its fields, a name must leave room for the longest extension
// (".jpeg", ".webp", or ".json" beside it) and, without {page}, for the
// "_p<page>" that all_pages adds.
constexpr std::size_t extension_room = 5;
constexpr std::size_t page_suffix_room = 2 + 4;

// Why the template's fixed text leaves its fields no room, or nothing. The
// fixed text is measured as portable_names would write it, so that the
// template holds with it too.
std::string room_problem(const name_template& form)
{
    std::size_t fixed = 0, fields = extension_room + (form.has(name_field::page) ? 0 : page_suffix_room);
    for (const name_template::part& part : form.parts) {
        if (part.is_field)
            fields += least_room(part.field);
        else
            fixed += portable_characters(part.text).size();
    }
    if (fields + fixed <= longest_name) return {};
    return "its fixed text takes " + std::to_string(fixed) +
           " bytes; with room for its fields, a page and the "
           "extension, a name of " +
           std::to_string(longest_name) + " bytes leaves it " +
           std::to_string(longest_name - std::min(fields, longest_name)) + " at most";
}

} // namespace

bool name_template::has(name_field field) const
{
    return occurrences(*this, field) > 0;
}

std::string name_template_problem(std::string_view text)
{
    name_template form;
    if (std::string why = parse_parts(text, form); !why.empty()) return why;
    // Today's naming gives a title-less work the name ".jpg"; any other
    // template must give a name of its own even where every field that can
    // be empty is: an ID and a page always have digits.
    if (text == default_name_template) return {};
    const std::string least = filled(form, {"", "1", "0", "", ""});
    if (least.empty() || least == "." || least == "..")
        return "it can give the name \"" + least + "\": add {id} or fixed text";
    return room_problem(form);
}

name_template parse_name_template(std::string_view text)
{
    if (std::string why = name_template_problem(text); !why.empty()) throw std::invalid_argument(why);
    name_template form;
    parse_parts(text, form);
    return form;
}

std::string image_extension(std::string_view url, bool keep)
{
    if (keep) {
        const std::string_view file = url.substr(url.rfind('/') + 1);
        if (const std::size_t dot = file.rfind('.'); dot != std::string_view::npos) {
            std::string own(file.substr(dot));
            std::ranges::transform(own, own.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            for (std::string_view known : {".png", ".gif", ".jpg", ".jpeg", ".webp"})
                if (own == known) return own;
        }
    }
    return std::string(jpg_extension);
}

std::string image_name(const name_template& given, const name_fields& work, bool all_pages, std::string_view extension,
                       bool portable)
{
    field_values values{title_rule(work.title),     title_rule(work.id),        std::to_string(work.page),
                        title_rule(work.artist),    title_rule(work.artist_id), title_rule(work.date),
                        title_rule(work.bookmarks), title_rule(work.type)};
    name_template form = given;
    if (portable) {
        for (std::string* value : {&values.title, &values.id, &values.artist, &values.artist_id, &values.date,
                                   &values.bookmarks, &values.type})
            *value = portable_characters(*value);
        for (name_template::part& part : form.parts) part.text = portable_characters(part.text);
    }
    const std::string suffix =
        all_pages && work.page > 0 && !form.has(name_field::page) ? "_p" + std::to_string(work.page) : "";
    const std::size_t room = longest_name - std::min(longest_name, suffix.size() + extension.size());
    cut_field(values.title, occurrences(form, name_field::title), form, values, room);
    cut_field(values.artist, occurrences(form, name_field::artist), form, values, room);
    cut_field(values.type, occurrences(form, name_field::type), form, values, room);
    std::string name = cut_to(filled(form, values), room) + suffix;
    // The extension follows, so the name's end needs no mending.
    if (portable) mend_device(name, room + suffix.size());
    return name;
}

std::string_view name_room(std::string_view extension, bool metadata)
{
    return metadata && metadata_extension.size() > extension.size() ? metadata_extension : extension;
}

} // namespace pixiv
