/*
 * Makes file and folder names from titles, artists, IDs and queries, keeping "/" out of titles and
 * cutting long text between UTF-8 characters. A file-name template is first checked and split into
 * parts by parse_name_template; image_name then fills those parts with one work's values and
 * shortens them to the room left by the page suffix and the extension. image_file_name adds the
 * extension that image_extension picks. The functions share no changing state, so the same input
 * gives the same name.
 */
#include "mirror/names/file_names.h"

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
        if (c == '\\' || c == '/') name += '_';
        else if (c != '?') name += c;
    }
    return name;
}

std::string cut_to(std::string_view text, std::size_t bytes)
{
    if (text.size() <= bytes) return std::string(text);
    // ICU's macro steps back from a trail byte to its character's lead byte;
    // bytes that are no UTF-8 are cut where they stand.
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    // The macro works on an int32_t index, hence the clamp. The byte at `end` exists, since the
    // text is longer than `bytes`. "aé" cut to 2 bytes: index 2 is the trail byte of "é", so `end`
    // steps back to 1 and "a" is left.
    auto end = static_cast<int32_t>(std::min<std::size_t>(bytes, INT32_MAX));
    U8_SET_CP_START(s, 0, end);
    return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

std::string query_folder_name(std::string_view text)
{
    // Cutting before replacing is fine: one byte takes the place of one byte, so the length stays.
    std::string name = cut_to(text, longest_name);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

std::string artist_folder_text(std::string_view name, std::string_view artist_id)
{
    // Without the minimum, an ID longer than `longest_name` would make the subtraction below wrap
    // round to a huge size. An ID of 8 bytes leaves 247 for the name.
    const std::size_t id_bytes = std::min(artist_id.size(), longest_name);
    return cut_to(title_rule(name), longest_name - id_bytes) + std::string(artist_id);
}

namespace {

// Names match exactly, so "{ID}" is unknown. A new field needs an entry here, a member and a case
// in field_values, and a mention in the message of parse_parts.
constexpr std::array<std::pair<std::string_view, name_field>, 5> field_names = {{
    {"title", name_field::title},
    {"id", name_field::id},
    {"page", name_field::page},
    {"artist", name_field::artist},
    {"artist_id", name_field::artist_id},
}};

// The template's parts, or the reason there are none.
std::string parse_parts(std::string_view text, name_template& form)
{
    // Each round takes the fixed text up to the next brace and then one field. "{id}_x" gives the
    // field id in the first round and the fixed text "_x" in the second, which finds no brace and
    // ends the loop.
    while (!text.empty()) {
        const std::size_t brace = text.find_first_of("{}");
        const std::string_view fixed = text.substr(0, brace);
        // The length 2 is given because a view made from the literal alone would end at the NUL
        // and not search for it.
        if (fixed.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
            return "its fixed text holds a \"/\" or a NUL character, which no file name may hold";
        if (!fixed.empty()) form.parts.push_back({std::string(fixed)});
        if (brace == std::string_view::npos) break;
        const std::size_t close = text.find('}', brace);
        if (text[brace] == '}' || close == std::string_view::npos || text.substr(brace + 1, close - brace - 1).find('{') != std::string_view::npos)
            return "a brace in it opens or closes no field";
        const std::string_view name = text.substr(brace + 1, close - brace - 1);
        const auto known = std::ranges::find(field_names, name, &std::pair<std::string_view, name_field>::first);
        if (known == field_names.end())
            return "it names the unknown field {" + std::string(name) +
                   "}; the fields are {title}, {id}, {page}, {artist} and {artist_id}";
        form.parts.push_back({{}, known->second, true});
        text.remove_prefix(close + 1);
    }
    return {};
}

// Filled by position in name_template_problem and image_name, so the order of these members must
// not change alone.
struct field_values {
    std::string title, id, page, artist, artist_id;
    const std::string& of(name_field field) const
    {
        switch (field) {
        case name_field::title: return title;
        case name_field::id: return id;
        case name_field::page: return page;
        case name_field::artist: return artist;
        case name_field::artist_id: return artist_id;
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
    return std::size_t(std::ranges::count_if(form.parts, [&](const auto& p) { return p.is_field && p.field == field; }));
}

// Cuts `value`, standing `times` times in the name, until the name fits
// `room` bytes or the value is empty.
void cut_field(std::string& value, std::size_t times, const name_template& form, const field_values& values,
               std::size_t room)
{
    // `value` is a member of `values`, so filling the template again sees each cut. A field the
    // template lacks has `times` 0 and must not reach the division.
    for (std::size_t length = filled(form, values).size(); times > 0 && length > room && !value.empty();
         length = filled(form, values).size()) {
        // Rounded up, so that one cut is enough. A title of 200 bytes standing twice in a room of
        // 251 is 149 over: (149 + 1) / 2 = 75 go, and 2 * 125 = 250 fits.
        const std::size_t over = (length - room + times - 1) / times;
        value = cut_to(value, value.size() > over ? value.size() - over : 0);
    }
}

} // namespace

bool name_template::has(name_field field) const { return occurrences(*this, field) > 0; }

std::string name_template_problem(std::string_view text)
{
    name_template form;
    if (std::string why = parse_parts(text, form); !why.empty()) return why;
    // Today's naming gives a title-less work the name ".jpg"; any other
    // template must give a name of its own even where every field that can
    // be empty is: an ID and a page always have digits.
    if (text == default_name_template) return {};
    // The shortest values stand in for a work: "{artist}" gives "" and "{title}." gives ".", both
    // refused, while "{title}{id}" gives "1" and passes.
    const std::string least = filled(form, {"", "1", "0", "", ""});
    if (least.empty() || least == "." || least == "..")
        return "it can give the name \"" + least + "\": add {id} or fixed text";
    return {};
}

name_template parse_name_template(std::string_view text)
{
    if (std::string why = name_template_problem(text); !why.empty()) throw std::invalid_argument(why);
    name_template form;
    // The result can be ignored, since the same text has just passed the same parser.
    parse_parts(text, form);
    return form;
}

std::string image_extension(std::string_view url, bool keep)
{
    if (keep) {
        // Only the last segment counts, so a dot in the host or a folder is not taken for an
        // extension. Without any "/", npos + 1 is 0 and the whole address is searched.
        const std::string_view file = url.substr(url.rfind('/') + 1);
        if (const std::size_t dot = file.rfind('.'); dot != std::string_view::npos) {
            std::string own(file.substr(dot));
            std::ranges::transform(own, own.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            // The match is exact after lower-casing: "5.PNG" gives ".png", but "5.png?x" ends in
            // ".png?x" and falls through to ".jpg".
            for (std::string_view known : {".png", ".gif", ".jpg", ".jpeg", ".webp"})
                if (own == known) return own;
        }
    }
    return std::string(jpg_extension);
}

std::string image_file_name(std::string_view name, std::string_view url, bool keep_extension)
{
    return std::string(name) + image_extension(url, keep_extension);
}

std::string image_name(const name_template& form, const name_fields& work, bool all_pages,
                       std::string_view extension)
{
    field_values values{title_rule(work.title), title_rule(work.id), std::to_string(work.page),
                        title_rule(work.artist), title_rule(work.artist_id)};
    const std::string suffix =
        all_pages && work.page > 0 && !form.has(name_field::page) ? "_p" + std::to_string(work.page) : "";
    // The suffix and the extension are set aside before anything is cut: "_p12" and ".json" take 9
    // bytes and leave 246. The inner minimum keeps the room at 0 when they alone are too long.
    const std::size_t room = longest_name - std::min(longest_name, suffix.size() + extension.size());
    cut_field(values.title, occurrences(form, name_field::title), form, values, room);
    cut_field(values.artist, occurrences(form, name_field::artist), form, values, room);
    // This cut bites only when emptying both fields was not enough. The suffix is added after it,
    // so two pages of a work still differ.
    return cut_to(filled(form, values), room) + suffix;
}

std::string_view name_room(std::string_view extension, bool metadata)
{
    // ".jpg" with metadata gives ".json", one byte longer, so a name cut for it fits both files.
    // The view may be the caller's own `extension`, whose text must outlive it.
    return metadata && metadata_extension.size() > extension.size() ? metadata_extension : extension;
}

} // namespace pixiv
