// Names cut to what a file system takes: at a character's start, the same
// every time.
#include <gtest/gtest.h>

#include "mirror/files/download_folder.h"
#include "support/listing_fixtures.h"

namespace pixiv {
namespace {

using test::repeated;

TEST(FileNames, CutsAtTheStartOfTheCharacterThatDoesNotFit)
{
    const struct {
        std::string text;
        std::size_t bytes;
        std::string cut;
    } rows[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"aé", 2, "a"},         // two-byte character
        {"aé", 3, "aé"},
        {"a漢", 2, "a"},        // three-byte character, cut after its first byte
        {"a漢", 3, "a"},        // ... after its second
        {"a漢b", 4, "a漢"},
        {"a😀", 4, "a"},        // four-byte character
        {"😀😀", 5, "😀"},
        {"a\xff\xfe\xfd", 2, "a\xff"}, // no UTF-8: cut where the limit falls
        {"\x80\x80\x80", 2, "\x80\x80"},
        {"", 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text + " to " + std::to_string(row.bytes));
        EXPECT_EQ(cut_to(row.text, row.bytes), row.cut);
    }
}

TEST(FileNames, ImageAndFolderNamesFitOneFolderLevel)
{
    const std::string cjk = repeated("漢", 100); // 300 bytes
    const struct {
        const char* what;
        std::string name, wanted;
    } images[] = {
        {"short", "春", "春"},
        {"251 bytes fit with .jpg", repeated("a", 251), repeated("a", 251)},
        {"300 bytes of ASCII", repeated("a", 300), repeated("a", 251)},
        {"300 bytes of CJK", cjk, repeated("漢", 83)},
        {"slash kept for the title rule to judge", "a/b", "a/b"},
    };
    for (const auto& row : images) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(image_name(row.name), row.wanted);
        EXPECT_LE(image_file_name(image_name(row.name)).size(), longest_name);
    }
    const struct {
        const char* what;
        std::string query, folder;
    } folders[] = {
        {"slashes", "Fate/GrandOrder", "Fate_GrandOrder"},
        {"slash alone", "/", "_"},
        {"dots stay", "..", ".."},
        {"255 bytes fit", repeated("t", 255), repeated("t", 255)},
        {"300 bytes", repeated("t", 300), repeated("t", 255)},
        {"CJK over the limit", "x" + cjk, "x" + repeated("漢", 84)},
        {"slash beyond the cut", repeated("t", 255) + "/x", repeated("t", 255)},
    };
    for (const auto& row : folders) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(query_folder_name(row.query), row.folder);
    }
}

} // namespace
} // namespace pixiv
