// The listing reader finds exactly what its three patterns find when RE2 scans
// the whole answer with them: the same marker verdict, the same images and
// titles in the same order, on answers made to trip a faster scanner up.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/endpoints.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"
#include "support/listing_fixtures.h"
#include "support/plain_listing.h"

namespace pixiv {
namespace {

// Holds the fast listing reader to the plain patterns by running both on the same text and
// comparing the results, so no case states an expected outcome of its own. Hand-written bodies and
// randomly mangled ones go through expect_same_reading, which compares the marker verdict and then
// the images and titles; a further test varies the information text and compares the verdict
// alone. The strings below are the shared building blocks of the bodies. This one is the
// information text used wherever a test does not bring its own.
constexpr std::string_view info = search_information;

using test::plain_downloadpool;
using test::plain_listing_test;

// Makes a body readable in a failure message: line feeds, control bytes and bytes from 0x80 up are
// written as escapes, one byte at a time, so broken UTF-8 stays visible. "春" comes out as
// \xe6\x98\xa5. A backslash is copied as it is.
std::string shown(std::string_view text)
{
    std::string out;
    // Unsigned, because where plain char is signed a byte such as 0xff would be negative and be
    // printed with extra leading digits.
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c >= 0x80) {
            // Backslash, x, two digits and the closing null make exactly five.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += char(c);
    }
    return out;
}

// Goes in front of every padded answer, so the marker is present even if the body has none. Its
// line feed keeps it from running into the body.
const std::string marker_line = R"({"message":")" + std::string(info) + R"(","data":1})" + "\n";
const std::string image_of_padding =
    R"("original":")" + std::string(origin_image_base) + "/img-original/img/2020/01/01/00/00/00/1_p0.jpg\"";
const std::string title_of_padding = R"("artistId":1,"title":"pad","type")";

// Compares the reader with the plain patterns on `body`. The pool pairs the
// n-th image with the n-th title, so each kind is checked with enough of the
// other kind after a line feed (no match crosses one) that none goes unpaired.
void expect_same_reading(const std::string& body, const std::string& what)
{
    const run_config mirror = program_mirror();
    // Asked of the bare body: with marker_line in front, the marker would be found whatever the
    // body holds.
    EXPECT_EQ(listing_test(info, body), plain_listing_test(info, body)) << what << ": " << shown(body);

    // Title padding first, which brings out the body's images, then image padding for its titles.
    // A body with three images and no title would otherwise give no pair at all; padded, its
    // images each meet a "pad" title and can be compared.
    for (const std::string* padding : {&title_of_padding, &image_of_padding}) {
        std::string html = marker_line + body + "\n";
        const size_t pads = 2 + body.size() / 40; // more than the body can hold matches
        for (size_t i = 0; i < pads; ++i) html += *padding;
        const downloadpool expected = plain_downloadpool(html, mirror);
        const downloadpool pool = get_downloadpool(info, html, mirror).entries;
        // Ends this body's comparison if the sizes differ, as the loop indexes both pools by the
        // same i.
        ASSERT_EQ(pool.size(), expected.size()) << what << ": " << shown(body);
        for (size_t i = 0; i < pool.size(); ++i) {
            EXPECT_EQ(pool[i].name, expected[i].name) << what << " #" << i << ": " << shown(body);
            EXPECT_EQ(pool[i].id, expected[i].id) << what << " #" << i << ": " << shown(body);
            EXPECT_EQ(pool[i].url, expected[i].url) << what << " #" << i << ": " << shown(body);
        }
    }
}

// Everything of an image address up to its date part, opening quote included, so a row can go on
// with a good or a spoilt date.
const std::string lead = R"("original":")" + std::string(origin_image_base) + "/img-original/img/";
// Twenty characters: the year and its slash make five, then come five groups of two digits and a
// slash. Rows that replace characters keep to this count or miss it on purpose.
const std::string date = "2020/07/11/00/00/01/";
// Stops after the information's closing quote, with no brace yet. Each row decides what stands
// between the marker and its "}", or leaves the brace out.
const std::string marker = R"({"message":")" + std::string(info) + "\"";

TEST(ListingScan, SameAsThePlainPatternsOnTrickyAnswers)
{
    // The label goes into failure messages only; the body is the whole input.
    struct row {
        const char* what;
        std::string body;
    };
    // The rows need no verdict, since the plain patterns supply it; a new case is just a label and
    // a body. In the date rows the CJK one keeps twenty characters but far more bytes, which tells
    // counting characters from counting bytes, while "20201/..." has 21 characters and "202/..."
    // 19. Where a hex escape comes before a hex digit, the literal is split, as in "20\xff" and
    // "0/07": C++ would otherwise read the digit as part of the escape.
    const std::vector<row> rows = {
        {"line feed inside the date part", lead + "2020/07/11/00\n/00/01/1_p0.jpg\"" + lead + date + "2_p0.jpg\""},
        {"line feed in the lazy tail", lead + date + "1_p0.jp\ng\"" + lead + date + "2_p0.png\""},
        {"tail runs over the next lead",
         lead + date + "1_p0.gif\"," + lead + date + "2_p0.jpg\"," + lead + date + "3_p0.jpg\""},
        {"tail never ends", lead + date + "1_p0.gif\"," + lead + date + "2_p0.gif\"," + lead + date + "3_p0"},
        {"later pages first", lead + date + "9_p1.jpg\"" + lead + date + "9_p2.jpg\"" + lead + date + "9_p0.jpg\""},
        {"_p1 then _p0 in the same path", lead + date + "5_p1_p0.jpg\""},
        {"CJK and four-byte characters in the date part",
         lead + "二〇二〇/七月/十一/００/😀😀/𠀋𠀋/77_p0.jpg\"" + lead + "二〇二/07/11/00/00/01/8_p0.jpg\""},
        {"slashes taken as characters",
         lead + "20/0/07/11/00/00/01/1_p0.jpg\"" + lead + "////////////////////2_p0.jpg\""},
        {"date part too long or short",
         lead + "20201/07/11/00/00/01/1_p0.jpg\"" + lead + "202/07/11/00/00/01/2_p0.jpg\""},
        {"long ID", lead + date + std::string(300, '7') + "_p0.jpg\""},
        {"no ID", lead + date + "_p0.jpg\""},
        {"g and quote inside the date part", lead + "g\"g\"/g\"/g\"/g\"/g\"/g\"/4_p0x\"g\""},
        {"broken UTF-8 in the date part and the tail", lead +
                                                           "20\xff"
                                                           "0/07/11/00/00/01/1_p0.jpg\"" +
                                                           lead + date + "2_p0.\xc0\x80jpg\"" + lead + date +
                                                           "3_p0.jpg\""},
        {"surrogate and overlong sequences",
         lead + "\xed\xa0\x80\xe0\x80\x80/07/11/00/00/01/1_p0.jpg\"" + lead + date + "2_p0\xf4\x90\x80\x80g\""},
        {"lead cut short at the end", lead + date + "1_p0.jpg\"" + lead.substr(0, 30)},
        {"lead last", lead + date + "1_p0.jpg\"" + lead},
        {"lead and a piece of path last", lead + date + "1_p0.jpg\"" + lead + "2020/07/11/00/00/01/2_p0.j"},
        {"lead inside a lead", "\"original\":\"" + lead + date + "1_p0.jpg\""},
        {"title", R"("artistId":7,"title":"星空","type")"},
        {"empty title and empty id run", R"("artistId":,"title":"","type")"},
        {"no type: the next work's title", R"("artistId":1,"title":"a","kind":1,"artistId":2,"title":"b","type")"},
        {"no title key: the next one", R"("artistId":1,"name":"a","artistId":2,"title":"b","type")"},
        {"title key twice", R"("artistId":1,"title":"x,"title":"y","type")"},
        {"type key inside the title key's reach", R"("artistId":1,"title":"","type","type")"},
        {"line feed between key and type",
         "\"artistId\":1,\"title\":\"a\n\",\"type\"\"artistId\":2,\"title\":\"b\",\"type\""},
        {"line feed after the lead", "\"artistId\":\n1,\"title\":\"a\",\"type\""},
        {"artistId without any title", R"("artistId":1,"artistId":2,"artistId":3)"},
        {"artistId last", R"("artistId":1,"title":"a","type")"
                          "\"artistId\":"},
        {"broken UTF-8 in a title",
         "\"artistId\":1,\"title\":\"a\xff\",\"type\"\"artistId\":2,\"title\":\"b\",\"type\""},
        {"broken UTF-8 before the title key",
         "\"artistId\":1\x80,\"title\":\"a\",\"type\"\"artistId\":2,\"title\":\"b\",\"type\""},
        {"title rule characters", R"("artistId":1,"title":"a/b\\c?d","type")"},
        {"marker, line feed, marker", marker + ",\n" + marker + ",\"x\":1}"},
        {"marker with a line feed then a later good one on the same line", marker + marker + ",\n" + marker + "}"},
        {"marker run with broken UTF-8, then a good one", marker + "\xff}" + marker + ",x}"},
        {"marker run with broken UTF-8 only", marker + "\xe4\xb8}" + marker + "\xff}"},
        {"marker run with surrogates", marker + "\xed\xa0\x80}"},
        {"marker runs with sequences at the edges of UTF-8",
         marker + "\xc0\x80}" + marker + "\xc1\xbf}" + marker + "\xe0\x80\x80}" + marker + "\xf0\x80\x80\x80}" +
             marker + "\xf4\x90\x80\x80}" + marker + "\xf5\x80\x80\x80}" + marker + "\xf8\x88\x80\x80\x80}"},
        {"the same, one at a time", marker + "\xf5\x80\x80\x80}"},
        {"two-byte overlong", marker + "\xc1\xbf}"},
        {"four-byte overlong", marker + "\xf0\x80\x80\x80}"},
        {"past U+10FFFF", marker + "\xf4\x90\x80\x80}"},
        {"marker and no brace", marker + ",\"data\":[" + marker},
        {"marker cut at the end", marker.substr(0, marker.size() - 2)},
        {"marker inside a marker", "{\"message\":\"" + marker + "x}"},
    };
    for (const row& r : rows) expect_same_reading(r.body, r.what);
}

TEST(ListingScan, SameAsThePlainPatternsForEveryInformationText)
{
    // Texts with braces, line feeds, quotes, nothing at all, broken UTF-8 and
    // a surrogate: the marker's fixed part is whatever the caller gives.
    const std::vector<std::string> informations = {
        "",
        "a}b",
        "x\ny",
        "q\"",
        "\\",
        "搜索",
        "😀",
        "\xff",
        "\xed\xa0\x80",
        "\xc0\x80",
        "\xe0\x80\x80",
        "\xf0\x80\x80\x80",
        "\xf4\x90\x80\x80",
        "\xf5\x80\x80\x80",
        "\xe4\xb8",
        std::string("n\0l", 3),
        std::string(5000, 'i'),
    };
    for (const std::string& information : informations) {
        // Hides the image lead of the same name above: in this test it is the marker built around
        // the information at hand.
        const std::string lead = "{\"message\":\"" + information + "\"";
        // Among these, the brace comes at once, after other text, after a line feed, after a
        // second marker or not at all. With lead + "\xff}" + lead + "}" a broken first run is
        // followed by a good one.
        const std::vector<std::string> bodies = {
            lead + "}",
            lead + ",x}",
            lead + "\n}",
            lead + ",\n" + lead + "y}",
            lead,
            lead + lead + "}",
            "{\"message\":\"" + lead + "}",
            lead + "\xff}" + lead + "}",
            "nothing",
        };
        for (const std::string& body : bodies)
            EXPECT_EQ(listing_test(information, body), plain_listing_test(information, body))
                << shown(information) << ": " << shown(body.substr(0, 200));
    }
}

// Answers made by cutting, copying and splicing pieces of real-looking
// listings and the pieces the patterns care about, at random byte positions
// (so in the middle of characters too).
TEST(ListingScan, SameAsThePlainPatternsOnMangledAnswers)
{
    // Whole keys, halves of keys, and broken or incomplete UTF-8, so that splicing can both build
    // a match and spoil one.
    const std::vector<std::string> pieces = {
        lead,
        lead.substr(0, 20),
        date,
        "二〇二〇/07/11/00/00/01/",
        "😀😀/",
        "2020/07/",
        "12345",
        "_p0",
        "_p1",
        ".jpg\"",
        ".gif\"",
        "g\"",
        "g",
        "\"",
        "/",
        "\n",
        "}",
        "\xff",
        "\x80",
        "\xe4\xb8",
        "星空",
        "\"artistId\":",
        "7,",
        ",\"title\":\"",
        "\",\"type\"",
        ",\"type\"",
        "a/b\\c?",
        marker,
        marker + "}",
        ",",
        "\xc0\x80",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xf5\x80\x80\x80",
    };
    // The empty seed gives bodies made of pieces alone; the other two start from complete
    // listings, one of them with an escaped slash, an empty title and a question mark in its
    // titles.
    const std::vector<std::string> seeds = {
        "",
        test::listing_answer(info, {{"83000001", "春"}, {"83000002", "夏", "png", 3}, {"83000003", "秋", "gif"}}),
        test::listing_answer(info, {{"1", R"(a\/b)", "jpg", 2}, {"22", "", "jpeg"}, {"333", "x?"}}, "画师"),
    };

    // A fixed seed, so running the same build again goes through the same rounds and a failing
    // round can be repeated by its number.
    std::mt19937 random(20200711);
    // Gives 0 to n - 1, and n must not be 0. Positions are drawn with size() + 1, which lets an
    // edit fall at the very end and keeps an empty body valid: below(1) is 0.
    auto below = [&](size_t n) { return size_t(random() % n); };
    for (int round = 0; round < 2500; ++round) {
        std::string body = seeds[below(seeds.size())];
        // The number of edits, 1 to 12, is drawn once, before the first edit.
        for (int edit = 0, edits = 1 + int(below(12)); edit < edits; ++edit) {
            const size_t at = below(body.size() + 1);
            // Two of the four cases insert a piece, so inserting is about twice as likely as
            // cutting or copying.
            switch (below(4)) {
            case 0:
            case 1: body.insert(at, pieces[below(pieces.size())]); break;
            // Removes up to 39 bytes; erase stops at the end of the body if fewer are left.
            case 2: body.erase(at, below(40)); break;
            // substr makes a copy of up to 119 bytes first, so putting a part of the body into
            // itself does not read from a string that is changing.
            case 3: body.insert(at, body.substr(below(body.size() + 1), below(120))); break;
            }
        }
        expect_same_reading(body, "round " + std::to_string(round));
        // Stops at the first round that differs, so the log ends with the body that caused it.
        if (HasFailure()) break;
    }
}

} // namespace
} // namespace pixiv
