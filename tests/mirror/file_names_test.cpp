// Every name rule in one table: titles made one path component, names cut to
// what a file system takes (at a character's start, the same every time),
// image and folder names.
#include <gtest/gtest.h>

#include <functional>

#include "mirror/names/file_names.h"
#include "support/listing_fixtures.h"

namespace pixiv {
namespace {

using test::repeated;

// Each row runs one rule on a text and compares the result. Rules that need more than the text,
// such as a limit, an ID or a template, have it bound beforehand by a small lambda, so that all
// fit one function type and one loop.
TEST(FileNames, EveryRuleOnItsCases)
{
    const auto cut = [](std::size_t bytes) { return [bytes](std::string_view t) { return cut_to(t, bytes); }; };
    // The image rule below holds this template by reference, so it has to live as long as the
    // rows.
    const name_template by_title = parse_name_template(default_name_template);
    const std::function<std::string(std::string_view)> title = title_rule, folder = query_folder_name;
    // The extension is passed so that its four bytes are kept free: of 255 bytes 251 remain for
    // the name, which is 83 three-byte characters (249 bytes).
    const auto image = [&by_title](std::string_view t) { return image_name(by_title, {t, "1", "", ""}, false, ".jpg"); };
    // The ID is added after the name has been through the title rule and is not changed itself, so
    // "/7" keeps its slash. Its length comes off the name's share: with "12345", 250 bytes are
    // left.
    const auto artist = [](std::string_view id) {
        return [id](std::string_view name) { return artist_folder_text(name, id); };
    };
    const std::string cjk = repeated("漢", 100); // 300 bytes
    // The word before the colon in a row's name matters: the second loop picks its rows by
    // "image:". In the cut rows a limit inside a character goes back to that character's start, so
    // "a漢" cut to 2 or 3 bytes gives "a". Bytes that are no UTF-8 are cut right at the limit.
    const struct {
        const char* what;
        std::function<std::string(std::string_view)> rule;
        std::string text, made;
    } rows[] = {
        {"title: slashes to _, ? goes", title, R"(a/b\c?d)", "a_b_cd"},
        {"title: escapes stay text", title, R"(\"q\")", R"(_"q_")"},
        {"title: escaped characters", title, R"(\u306e\/x)", "_u306e__x"},
        {"title: nothing left", title, "??", ""},
        {"title: the rest stays", title, "星空:*<>|", "星空:*<>|"},
        {"title: controls stay", title, "a\x1b\tb", "a\x1b\tb"},

        {"cut: fits", cut(3), "abc", "abc"},
        {"cut: ASCII", cut(3), "abcd", "abc"},
        {"cut: two-byte character", cut(2), "aé", "a"},
        {"cut: two-byte character fits", cut(3), "aé", "aé"},
        {"cut: three-byte character after its first byte", cut(2), "a漢", "a"},
        {"cut: ... after its second", cut(3), "a漢", "a"},
        {"cut: three-byte character fits", cut(4), "a漢b", "a漢"},
        {"cut: four-byte character", cut(4), "a😀", "a"},
        {"cut: after a four-byte character", cut(5), "😀😀", "😀"},
        {"cut: no UTF-8, where the limit falls", cut(2), "a\xff\xfe\xfd", "a\xff"},
        {"cut: trail bytes alone", cut(2), "\x80\x80\x80", "\x80\x80"},
        {"cut: nothing", cut(0), "", ""},

        {"image: short", image, "春", "春"},
        {"image: 251 bytes fit with .jpg", image, repeated("a", 251), repeated("a", 251)},
        {"image: 300 bytes of ASCII", image, repeated("a", 300), repeated("a", 251)},
        {"image: 300 bytes of CJK", image, cjk, repeated("漢", 83)},
        {"image: the title rule first", image, "a/b", "a_b"},

        {"folder: slashes", folder, "Fate/GrandOrder", "Fate_GrandOrder"},
        {"folder: slash alone", folder, "/", "_"},
        {"folder: dots stay", folder, "..", ".."},
        {"folder: 255 bytes fit", folder, repeated("t", 255), repeated("t", 255)},
        {"folder: 300 bytes", folder, repeated("t", 300), repeated("t", 255)},
        {"folder: CJK over the limit", folder, "x" + cjk, "x" + repeated("漢", 84)},
        {"folder: slash beyond the cut", folder, repeated("t", 255) + "/x", repeated("t", 255)},

        {"artist: name then ID", artist("7"), "Ann", "Ann7"},
        {"artist: title rule on the name alone", artist("/7"), "a/b?", "a_b/7"},
        {"artist: no name", artist("7"), "", "7"},
        {"artist: long name cut, ID kept", artist("12345"), repeated("a", 300), repeated("a", 250) + "12345"},
        {"artist: CJK name cut at a character", artist("1"), cjk, repeated("漢", 84) + "1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.rule(row.text), row.made);
    }
    // The expected image names are taken once more as whole file names, to show that the bytes
    // kept free are enough: 251 bytes and a four-byte extension make exactly 255.
    for (const auto& row : rows) {
        if (std::string_view(row.what).starts_with("image:")) {
            EXPECT_LE(image_file_name(row.made, "https://i.example/a.png", false).size(), longest_name) << row.what;
        }
    }
}

} // namespace
} // namespace pixiv
