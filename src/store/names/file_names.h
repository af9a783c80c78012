#pragma once
// Every rule that makes a name on the disk out of what an answer or the user
// brings: the title rule, the cut to what a file system takes, an image's
// file name and a query's folder name.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pixiv {

// The longest name that Linux file systems take for one folder level, in bytes.
inline constexpr std::size_t longest_name = 255;

// Makes a title one path component: "\" and "/" become "_", "?" goes. Any
// other byte, a control character included, stays as the title has it.
std::string title_rule(std::string_view title);

// The text cut to at most `bytes` bytes, at the start of the UTF-8 character
// that would not fit whole: a long name gets the same shorter name every time.
std::string cut_to(std::string_view text, std::size_t bytes);

// A query's text as its folder's name: each "/" becomes "_", as in titles, and
// the name is cut to `longest_name`.
std::string query_folder_name(std::string_view text);
// The same, and with `portable` a name that FAT, exFAT and NTFS take too
// (portable_characters, then the end and a device's name mended). Their
// limit is 255 UTF-16 units, which 255 bytes of UTF-8 never pass.
std::string folder_name(std::string_view text, bool portable);
// The text that names an artist's folder: the name after the title rule, then
// the ID as typed. A long name is cut, not the ID after it: two artists whose
// names begin alike keep folders of their own. With `portable` both go
// through portable_characters before the cut, so that the ID stays whole.
std::string artist_folder_text(std::string_view name, std::string_view artist_id, bool portable = false);
// The text that names a ranking's folder: the date as typed for the day's
// ranking ("day"), else the date, "_" and the mode ("2020-07-11_week"), so
// that no two rankings share a folder. A long date is cut, not the mode.
std::string ranking_folder_text(std::string_view date, std::string_view mode, bool portable = false);

// Every character that FAT, exFAT or NTFS refuse in a name: each of
// : * " < > | ? \ becomes its full-width form (U+FF1A...), which reads the
// same, as Japanese titles often write them anyway; a C0 control, which has
// no form to show, becomes "_". Every other byte stays.
std::string portable_characters(std::string_view text);

// A file-name template: fixed text and the fields {title}, {id}, {page},
// {artist}, {artist_id}, {date}, {bookmarks} and {type}.
enum class name_field { title, id, page, artist, artist_id, date, bookmarks, type };
struct name_template {
    struct part {
        std::string text; // fixed text; empty for a field
        name_field field = name_field::title;
        bool is_field = false;
    };
    std::vector<part> parts;

    bool has(name_field field) const;
};
inline constexpr std::string_view default_name_template = "{title}";

// Why `text` is no template to name images by (an unknown field, a brace
// that opens or closes none, a "/" or NUL in its fixed text, a name that
// can be empty, "." or "..", or fixed text so long that the cut to
// `longest_name` would take its fields away), or nothing when it is one.
std::string name_template_problem(std::string_view text);
// Throws std::invalid_argument with the problem.
name_template parse_name_template(std::string_view text);

// What a work brings to its images' names, as the answer writes it: each
// value goes through the title rule.
struct name_fields {
    std::string_view title, id, artist, artist_id;
    int page = 0;
    // The work's creation day ("2020-07-11"), its bookmarks and its type
    // (illust, manga, ugoira), "" where the answer has none.
    std::string_view date{}, bookmarks{}, type{};
};

// The extension an image's file gets: ".jpg" whatever the image is, or with
// `keep` the image's own (.png, .gif, .jpg, .jpeg, .webp) as its address
// ends; ".jpg" for an address that ends in none of them.
std::string image_extension(std::string_view url, bool keep);

// The extension of the metadata file beside an image, after the image's name.
inline constexpr std::string_view metadata_extension = ".json";
// What an image's name must leave room for: its extension, or with a metadata
// file beside it the longer of that and `metadata_extension`.
std::string_view name_room(std::string_view extension, bool metadata);

// An image's name without its extension, from the template. With `all_pages`
// and a template without {page}, the pages after the first get "_p<page>".
// A name that would not fit `longest_name` bytes with `extension` is cut in
// its title first, then in its artist's name and its type, then at its end,
// so that the ID, the page and the extension survive wherever they can. With
// `portable` the fields and the fixed text go through portable_characters
// before the cut, and a device's name gets "_" after it (CON.jpg: CON_.jpg).
std::string image_name(const name_template& form, const name_fields& work, bool all_pages, std::string_view extension,
                       bool portable = false);

} // namespace pixiv
