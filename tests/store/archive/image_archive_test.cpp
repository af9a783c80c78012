// The archive against real SQLite files: what it makes, what it keeps, and
// the files it must refuse and leave as they were.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "store/archive/image_archive.h"
#include "support/workdir.h"

namespace pixiv {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary) << bytes;
}

// A database made by hand, as another program (or an older archive) would.
void make_database(const fs::path& file, const char* sql)
{
    sqlite_connection db(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.execute(sql);
}

archived_image image(std::string id, int page, std::string file, std::uint64_t bytes = 100)
{
    return {std::move(id), page, std::move(file), bytes};
}

TEST(ImageArchive, KeepsWhatItRecordsAcrossConnectionsInALayoutItKnowsAgain)
{
    test::scoped_workdir dir(false);
    const std::string file = (dir.path() / "archive.db").string();
    {
        image_archive archive(file);
        EXPECT_FALSE(archive.holds("83000001", 0));
        archive.record_saved(image("83000001", 0, "/p/cat/春.jpg", 31234));
        archive.record_saved(image("83000001", 2, "/p/cat/春_p2.jpg"));
        EXPECT_TRUE(archive.holds("83000001", 0));
        EXPECT_FALSE(archive.holds("83000001", 1));
        EXPECT_FALSE(archive.holds("8300000", 0));
    }
    image_archive again(file);
    EXPECT_TRUE(again.holds("83000001", 0));
    EXPECT_TRUE(again.holds("83000001", 2));

    sqlite_connection db(file, SQLITE_OPEN_READONLY);
    EXPECT_EQ(db.integer("PRAGMA application_id"), archive_application_id);
    EXPECT_EQ(db.integer("PRAGMA user_version"), archive_schema_version);
    EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
    sqlite_statement row(db, "SELECT file, bytes, recorded FROM images WHERE work_id = '83000001' AND page = 0");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.text(0), "/p/cat/春.jpg");
    EXPECT_EQ(row.integer(1), 31234);
    EXPECT_EQ(row.text(2).size(), std::string("2020-07-11T08:30:00Z").size()) << row.text(2);
}

// A run that changes nothing reads the archive as it is: the files it
// recorded, none for a file not there yet or empty (and none is made), and
// the same refusal of a file that is no archive.
TEST(ImageArchive, ReadAloneGivesTheRecordedFilesAndMakesNothing)
{
    test::scoped_workdir dir(false);
    const fs::path file = dir.path() / "archive.db";
    EXPECT_EQ(archive_to_read(file.string()), nullptr);
    EXPECT_FALSE(fs::exists(file));
    write_file(file, "");
    EXPECT_EQ(archive_to_read(file.string()), nullptr);
    image_archive(file.string()).record_saved(image("83000001", 0, "/p/cat/春.jpg"));
    const std::vector<std::string> before = test::list_dir(dir.path());
    {
        const std::unique_ptr<image_archive> read = archive_to_read(file.string());
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->recorded_file("83000001", 0), "/p/cat/春.jpg");
        EXPECT_EQ(read->recorded_file("83000001", 1), std::nullopt);
        EXPECT_THROW(read->record_saved(image("83000002", 0, "/p/cat/夏.jpg")), sqlite_error);
    }
    EXPECT_EQ(test::list_dir(dir.path()), before);
    write_file(file, "83000001\n");
    EXPECT_THROW(archive_to_read(file.string()), archive_refused);
}

TEST(ImageArchive, AFoundFileIsRecordedOnlyWhenNoOtherImageIsThatFile)
{
    test::scoped_workdir dir(false);
    image_archive archive((dir.path() / "archive.db").string());
    // Two works of one title: the second found the first one's file.
    archive.record_saved(image("1", 0, "/p/無題.jpg"));
    archive.record_found(image("2", 0, "/p/無題.jpg"));
    EXPECT_FALSE(archive.holds("2", 0));
    // A file named before a kill, found by the next run.
    archive.record_found(image("3", 0, "/p/夏.jpg"));
    EXPECT_TRUE(archive.holds("3", 0));
    // Saving proves the file: a record of it replaces the page's old one.
    archive.record_saved(image("3", 0, "/q/夏.jpg"));
    archive.record_found(image("4", 0, "/p/夏.jpg"));
    EXPECT_TRUE(archive.holds("4", 0));
}

TEST(ImageArchive, AnEmptyFileBecomesAnArchive)
{
    test::scoped_workdir dir(false);
    const fs::path file = dir.path() / "archive.db";
    write_file(file, "");
    image_archive(file.string()).record_saved(image("5", 0, "/p/a.jpg"));
    EXPECT_TRUE(image_archive(file.string()).holds("5", 0));
}

// A database that has the archive's number in its header, with this layout
// version and one table.
std::function<void(const fs::path&)> with_our_header(int version, std::string table)
{
    return [=](const fs::path& f) {
        make_database(f, ("PRAGMA application_id = " + std::to_string(archive_application_id) +
                          "; PRAGMA user_version = " + std::to_string(version) + "; CREATE TABLE " + table + ";")
                             .c_str());
    };
}

struct refused_case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason; // what the refusal says
};

TEST(ImageArchive, RefusesAFileThatIsNoArchiveOfItsAndLeavesItAsItWas)
{
    const std::vector<refused_case> cases = {
        {"text", [](const fs::path& f) { write_file(f, "favourite works:\n83000001\n"); }, "not a SQLite database"},
        {"binary", [](const fs::path& f) { write_file(f, std::string(8192, '\xA5')); }, "not a SQLite database"},
        {"foreign",
         [](const fs::path& f) { make_database(f, "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('x');"); },
         "another program"},
        {"foreign in WAL",
         [](const fs::path& f) {
             make_database(f,
                           "PRAGMA journal_mode = WAL; CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('x');");
         },
         "another program"},
        {"foreign, empty tables", [](const fs::path& f) { make_database(f, "PRAGMA user_version = 3;"); },
         "another program"},
        {"newer", with_our_header(9, "images (x)"), "newer version"},
        {"tables gone", with_our_header(1, "other (x)"), "damaged"},
        // The first layout, with a table in the way of the second's: the
        // upgrade fails whole, and the file stays at the first layout.
        {"an upgrade that cannot be made",
         [](const fs::path& f) {
             make_database(f, ("PRAGMA journal_mode = WAL; CREATE TABLE images (work_id TEXT NOT NULL,"
                               " page INTEGER NOT NULL, file TEXT NOT NULL, bytes INTEGER NOT NULL,"
                               " recorded TEXT NOT NULL, PRIMARY KEY (work_id, page));"
                               "CREATE TABLE watch_entries (x); PRAGMA application_id = " +
                               std::to_string(archive_application_id) + "; PRAGMA user_version = 1;")
                                  .c_str());
         },
         "cannot bring its tables up to date"},
        {"a page overwritten",
         [](const fs::path& f) {
             {
                 image_archive archive(f.string());
                 for (int i = 0; i < 300; ++i)
                     archive.record_saved(image(std::to_string(i), 0, "/p/" + std::to_string(i)));
             }
             std::string bytes = test::read_file(f);
             ASSERT_GT(bytes.size(), 4u * 4096);
             // A leaf of a table's tree, past page 1 and the tables' roots.
             std::fill_n(bytes.end() - 4096, 4096, '\x5A');
             write_file(f, bytes);
         },
         "damaged"},
        {"cut short",
         [](const fs::path& f) {
             {
                 image_archive archive(f.string());
                 for (int i = 0; i < 200; ++i)
                     archive.record_saved(image(std::to_string(i), 0, "/p/" + std::to_string(i)));
             }
             std::string bytes = test::read_file(f);
             bytes.resize(1024);
             write_file(f, bytes);
         },
         "damaged"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        test::scoped_workdir dir(false);
        const fs::path file = dir.path() / "archive.db";
        c.make(file);
        const std::string before = test::read_file(file);
        const std::vector<std::string> names = test::list_dir(dir.path());
        try {
            image_archive archive(file.string());
            ADD_FAILURE() << "not refused";
        } catch (const archive_refused& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
        EXPECT_EQ(test::read_file(file), before);
        EXPECT_EQ(test::list_dir(dir.path()), names);
    }
}

// An archive the first layout's program made: its records are kept, it gains
// the watch list's table, and it still serves.
TEST(ImageArchive, AnArchiveOfTheFirstLayoutIsBroughtUpToDateInPlace)
{
    test::scoped_workdir dir(false);
    const fs::path file = dir.path() / "archive.db";
    make_database(file, ("CREATE TABLE images (work_id TEXT NOT NULL, page INTEGER NOT NULL, file TEXT NOT NULL,"
                         " bytes INTEGER NOT NULL, recorded TEXT NOT NULL, PRIMARY KEY (work_id, page));"
                         "CREATE INDEX images_by_file ON images (file);"
                         "INSERT INTO images VALUES ('83000001', 0, '/p/春.jpg', 5, '2020-07-11T08:30:00Z');"
                         "PRAGMA application_id = " +
                         std::to_string(archive_application_id) + "; PRAGMA user_version = 1;")
                            .c_str());
    {
        image_archive archive(file.string());
        EXPECT_TRUE(archive.holds("83000001", 0));
        EXPECT_TRUE(archive.watch_states().empty());
        archive.record_check("search cat 1", 2, std::nullopt);
    }
    sqlite_connection db(file.string(), SQLITE_OPEN_READONLY);
    EXPECT_EQ(db.integer("PRAGMA user_version"), 2);
    EXPECT_EQ(db.integer("SELECT count(*) FROM images"), 1);
    EXPECT_EQ(db.integer("SELECT count(*) FROM watch_entries"), 1);
}

// Each run of an entry: how many it brought, in all too, and its last
// failure, kept after a run that succeeded.
TEST(ImageArchive, KeepsTheStateOfEachWatchEntry)
{
    test::scoped_workdir dir(false);
    const std::string file = (dir.path() / "archive.db").string();
    {
        image_archive archive(file);
        archive.record_check("search cat 2", 5, std::nullopt);
        archive.record_check("artist 7 1", 0, "no listing");
        archive.record_check("search cat 2", 3, "2 images failed");
        archive.record_check("search cat 2", 1, std::nullopt);
    }
    const std::map<std::string, watch_state> states = image_archive(file).watch_states();
    ASSERT_EQ(states.size(), 2u);
    const watch_state& cat = states.at("search cat 2");
    EXPECT_EQ(cat.new_images, 1);
    EXPECT_EQ(cat.all_new_images, 9);
    EXPECT_TRUE(cat.succeeded);
    EXPECT_EQ(cat.failure, "2 images failed");
    EXPECT_EQ(cat.checked.size(), std::string("2020-07-11T08:30:00Z").size()) << cat.checked;
    EXPECT_EQ(cat.failed.size(), cat.checked.size());
    const watch_state& artist = states.at("artist 7 1");
    EXPECT_FALSE(artist.succeeded);
    EXPECT_EQ(artist.failure, "no listing");
    EXPECT_EQ(artist.failed, artist.checked);
}

TEST(ImageArchive, RefusesAPlaceWhereNoFileCanBeMade)
{
    test::scoped_workdir dir(false);
    EXPECT_THROW(image_archive((dir.path() / "missing" / "archive.db").string()), archive_refused);
    EXPECT_THROW(image_archive(dir.path().string()), archive_refused);
}

// Two connections to one new file, as two programs would have: both make
// it, both write at once, and neither is told the database is locked.
TEST(ImageArchive, TwoConnectionsShareOneFileWithoutLockFailures)
{
    test::scoped_workdir dir(false);
    const std::string file = (dir.path() / "archive.db").string();
    constexpr int images = 300;
    std::vector<std::string> failures(2);
    auto writer = [&](int which) {
        try {
            image_archive archive(file);
            for (int i = 0; i < images; ++i) {
                const std::string id = std::to_string(which * images + i);
                archive.record_saved(image(id, 0, "/p/" + id));
                archive.holds(std::to_string((1 - which) * images + i), 0);
            }
        } catch (const std::exception& e) {
            failures[static_cast<std::size_t>(which)] = e.what();
        }
    };
    std::thread first(writer, 0), second(writer, 1);
    first.join();
    second.join();
    EXPECT_EQ(failures, std::vector<std::string>(2));
    sqlite_connection db(file, SQLITE_OPEN_READONLY);
    EXPECT_EQ(db.integer("SELECT count(*) FROM images"), 2 * images);
}

// Both make the same new file at once, again and again: SQLite refuses one
// of two connections switching a new file to WAL at once without waiting,
// which the archive must wait out like any other lock.
TEST(ImageArchive, TwoConnectionsMakingOneNewFileAreNeitherRefused)
{
    test::scoped_workdir dir(false);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const std::string file = (dir.path() / ("archive" + std::to_string(round) + ".db")).string();
        std::vector<std::string> failures(2);
        auto open = [&](std::size_t which) {
            try {
                image_archive(file).record_saved(image(std::to_string(which), 0, "/p/" + std::to_string(which)));
            } catch (const std::exception& e) {
                failures[which] = e.what();
            }
        };
        std::thread first(open, 0), second(open, 1);
        first.join();
        second.join();
        EXPECT_EQ(failures, std::vector<std::string>(2));
    }
}

} // namespace
} // namespace pixiv
