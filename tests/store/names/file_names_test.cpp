// Every name rule in one table: titles made one path component, names cut to
// what a file system takes (at a character's start, the same every time),
// image and folder names.
#include <gtest/gtest.h>

#include <functional>

#include "store/names/file_names.h"
#include "support/listing_fixtures.h"

namespace pixiv {
namespace {

using test::repeated;

// The rows pair a rule with an input and the exact result wanted. The lambdas first bring rules
// with different parameters to one shape, text in and name out, so a single loop can run the
// table. A new case is a new row; a rule with another signature needs a small adapter beside
// these.
TEST(FileNames, EveryRuleOnItsCases)
{
    // The limit is captured by value because the returned closure outlives this call inside the
    // table. As an example, in "aé" the second character fills bytes two and three, so cut(2)
    // falls inside it and steps back to "a", while cut(3) keeps both.
    const auto cut = [](std::size_t bytes) { return [bytes](std::string_view t) { return cut_to(t, bytes); }; };
    // The image lambda holds this by reference, so it has to stay declared before the table and
    // live as long as the rows.
    const name_template by_title = parse_name_template(default_name_template);
    const std::function<std::string(std::string_view)> title = title_rule, folder = query_folder_name;
    // The name comes back without its extension, but ".jpg" still counts against the limit: 255
    // bytes less 4 leaves 251 for the name. For CJK that is 83 characters of three bytes, 249 in
    // all, since an 84th would need 252.
    const auto image = [&by_title](std::string_view t) {
        return image_name(by_title, {t, "1", "", ""}, false, ".jpg");
    };
    // The ID is kept as a view, which holds here because the rows pass string literals. Pass a
    // temporary string and the view would dangle by the time the loop runs. The "/7" row shows
    // that the ID is appended as given, outside the title rule.
    const auto artist = [](std::string_view id) {
        return [id](std::string_view name) { return artist_folder_text(name, id); };
    };
    // Three bytes a character makes the limit fall inside one. After "x", 84 characters end at
    // byte 253 and an 85th would reach 256, so the folder row expects 84.
    const std::string cjk = repeated("漢", 100); // 300 bytes
    const struct {
        const char* what;
        std::function<std::string(std::string_view)> rule;
        // Owned strings, not views: many rows build their text with repeated(), whose temporaries
        // are gone once the table is built.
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
    // EXPECT rather than ASSERT, so one failing row does not hide the results of the rows after
    // it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.rule(row.text), row.made);
    }
    // A second pass over the expected names, which the loop above has compared with the real ones.
    // It takes the extension from a URL in place of the fixed ".jpg". The label's "image:" prefix
    // selects the rows, so keep it on new ones.
    for (const auto& row : rows) {
        if (std::string_view(row.what).starts_with("image:")) {
            EXPECT_LE((row.made + image_extension("https://i.example/a.png", false)).size(), longest_name) << row.what;
        }
    }
}

// With portable_names, every name a drive of FAT, exFAT or NTFS refuses:
// in a title, in fixed text, in a query's folder and at a name's end.
TEST(FileNames, PortableNamesOnTheirCases)
{
    // The parsed template is moved into the closure, so a row owns its form and nothing refers
    // back to the argument. Portable is the default here; the two rows that pass false show the
    // same signs and device name left alone.
    const auto image = [](std::string_view form, bool portable = true) {
        return [form = parse_name_template(form), portable](std::string_view t) {
            return image_name(form, {t, "83000006", "", ""}, false, ".jpg", portable);
        };
    };
    // The cut can expose a new last character. 254 letters and ".z" make 256 bytes; cutting to 255
    // would end the name in a dot, and a full-width dot of three bytes would no longer fit, so the
    // dot is dropped.
    const auto folder = [](std::string_view t) { return folder_name(t, true); };
    // Mapping comes before the cut and the ID's bytes are set aside first: 255 less 5 leaves 250,
    // which holds 83 full-width colons (249 bytes).
    const auto artist = [](std::string_view id) {
        return [id](std::string_view name) { return artist_folder_text(name, id, true); };
    };
    // Here portable is off unless asked for, unlike in the image lambda. The mode's suffix is set
    // aside before the date is cut: "_week_rookie_manga" takes 18 bytes, leaving 237, which are
    // the 10 of the date and 227 of the filler.
    const auto ranking = [](std::string_view mode, bool portable = false) {
        return [mode, portable](std::string_view date) { return ranking_folder_text(date, mode, portable); };
    };
    // As typed these are 100 bytes and would fit, so a cut made before the mapping would let the
    // name grow to 300. With "_83000006" and ".jpg" set aside, 242 bytes remain and 80 colons fit.
    const std::string colons = repeated(":", 100); // 300 bytes once full-width
    const struct {
        const char* what;
        std::function<std::string(std::string_view)> rule;
        std::string text, made;
    } rows[] = {
        {"image: colon full-width", image("{title}"), "Re:ゼロ", "Re：ゼロ"},
        {"image: the title rule drops ? first", image("{title}"), "なに?", "なに"},
        {"image: every refused sign", image("{title}"), R"(a*b<c>d|e"f)", "a＊b＜c＞d｜e＂f"},
        {"image: controls to _", image("{title}"),
         "a\x01"
         "b\tc\x1f",
         "a_b_c_"},
        {"image: DEL and the rest stay", image("{title}"), "a\x7f#%&", "a\x7f#%&"},
        {"image: a trailing dot stays before the extension", image("{title}"), "a.", "a."},
        {"image: device name", image("{title}"), "CON", "CON_"},
        {"image: device name in lower case", image("{title}"), "nul", "nul_"},
        {"image: device name before an extension", image("{title}"), "Aux.tar", "Aux_.tar"},
        {"image: device name and spaces before the dot", image("{title}"), "lpt9 .x", "lpt9_ .x"},
        {"image: device with a superscript digit", image("{title}"), "COM¹", "COM¹_"},
        {"image: no device", image("{title}"), "CONSOLE", "CONSOLE"},
        {"image: COM10 is none", image("{title}"), "COM10", "COM10"},
        {"image: device name of the ID and fixed text", image("PRN{title}"), "", "PRN_"},
        {"image: fixed text too", image("{id}:{title}"), "t", "83000006：t"},
        {"image: long title keeps the ID", image("{title}_{id}"), colons, repeated("：", 80) + "_83000006"},
        {"image: default keeps every sign", image("{title}", false), "Re:*CON", "Re:*CON"},
        {"image: default keeps a device name", image("{title}", false), "CON", "CON"},

        {"folder: colon full-width", folder, "Re:ゼロ", "Re：ゼロ"},
        {"folder: ? and \\ full-width", folder, "なに?\\", "なに？＼"},
        {"folder: slash still _", folder, "a/b", "a_b"},
        {"folder: trailing dot", folder, "a.", "a．"},
        {"folder: trailing space", folder, "a ", "a_"},
        {"folder: dot alone", folder, ".", "．"},
        {"folder: two dots", folder, "..", ".．"},
        {"folder: device name", folder, "con", "con_"},
        {"folder: device name with extension", folder, "NUL.txt", "NUL_.txt"},
        {"folder: cut counts full-width bytes", folder, colons, repeated("：", 85)},
        {"folder: a dot the cut leaves at the end", folder, repeated("t", 254) + ".z", repeated("t", 254)},

        {"artist: name mapped, ID kept", artist("7"), "a:b", "a：b7"},
        {"artist: long name cut after mapping, ID kept", artist("12345"), colons, repeated("：", 83) + "12345"},

        {"ranking: the day's as today", ranking("day"), "2020-07-11", "2020-07-11"},
        {"ranking: another mode", ranking("week"), "2020-07-11", "2020-07-11_week"},
        {"ranking: long date cut, mode kept", ranking("week_rookie_manga"), "2020-07-11" + repeated("x", 300),
         "2020-07-11" + repeated("x", 227) + "_week_rookie_manga"},
        {"ranking: portable", ranking("month", true), "2020-07-11:a", "2020-07-11：a_month"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string made = row.rule(row.text);
        EXPECT_EQ(made, row.made);
        // Image names come back without ".jpg", hence the 4 added for them; folder names are whole
        // as they are. The row's label decides which applies.
        EXPECT_LE(made.size() + (std::string_view(row.what).starts_with("image:") ? 4 : 0), longest_name);
    }
}

// A template whose fixed text would push its fields out of the cut is
// refused; the new fields that can be empty cannot name an image alone.
TEST(FileNames, TemplatesThatCannotKeepTheirFields)
{
    // The limits follow from the longest values. For "{page}{id}", 226 fixed bytes, a page of 4,
    // an ID of 20 and an extension of 5 make exactly 255, so 227 is refused. Fixed text between
    // fields counts too: the underscore after {id} turns 204 into 205.
    const struct {
        std::string form;
        std::string problem_start; // empty: taken
    } rows[] = {
        {repeated("x", 224) + "{id}", ""},
        {repeated("x", 225) + "{id}", "its fixed text takes 225 bytes; with room for its fields, a page and the "
                                      "extension, a name of 255 bytes leaves it 224 at most"},
        {repeated("x", 300) + "{id}", "its fixed text takes 300 bytes"},
        {repeated("x", 226) + "{page}{id}", ""},
        {repeated("x", 227) + "{page}{id}", "its fixed text takes 227 bytes"},
        {repeated(":", 75) + "{id}", "its fixed text takes 225 bytes"}, // as portable_names writes it
        {repeated("x", 240) + "{title}", ""},
        {repeated("x", 241) + "{title}", "its fixed text takes 241 bytes"},
        {"{id}_" + repeated("x", 203) + "{artist_id}", ""},
        {"{id}_" + repeated("x", 204) + "{artist_id}", "its fixed text takes 205 bytes"},
        {"{date}", "it can give the name \"\""},
        {"{bookmarks}{type}", "it can give the name \"\""},
        {"{date}_{bookmarks}_{type}_{id}", ""},
        {"{tags}", "it names the unknown field {tags}; the fields are {title}, {id}, {page}, {artist}, {artist_id}, "
                   "{date}, {bookmarks} and {type}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.form);
        const std::string problem = name_template_problem(row.form);
        if (row.problem_start.empty()) {
            // Being accepted is not enough: the template is also used, with the largest values and
            // portable mapping on, to show that the promise of the check holds in the name itself.
            EXPECT_EQ(problem, "");
            // A name of the longest ID, page and extension fits whole.
            const std::string name = image_name(parse_name_template(row.form),
                                                {"t", "12345678901234567890", "", "12345678901234567890", 9999,
                                                 "2020-07-11", "12345678901234567890", "ugoira"},
                                                true, ".json", true);
            // The 5 is ".json", which image_name counts but does not append.
            EXPECT_LE(name.size() + 5, longest_name);
            // Templates of {title} alone have no ID to look for.
            if (row.form.find("{id}") != std::string::npos) {
                EXPECT_NE(name.find("12345678901234567890"), std::string::npos) << name;
            }
        } else {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. It lets most rows give just the beginning of a long message.
            EXPECT_EQ(problem.rfind(row.problem_start, 0), 0u) << problem;
        }
    }
}

} // namespace
} // namespace pixiv
