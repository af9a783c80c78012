// The window's settings: a refused file is told in a message box, which
// holds the file, the line and the reason; a good one reaches the mirror.
// Likewise the archive they name.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "app/program.h"
#include "support/workdir.h"

namespace pixiv {
namespace {

namespace fs = std::filesystem;

// The text of the message box that `run` shows. The box is modal: it is read
// and closed from inside its own loop.
QString box_text_while(const std::function<void()>& run)
{
    QString shown;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->accept();
        }
    });
    poll.start(10);
    run();
    poll.stop();
    return shown;
}

TEST(WindowSettings, RefusedFileShownInAMessageBoxGoodFileTakenIn)
{
    test::scoped_workdir dir;
    const fs::path file = dir.path() / "config.toml";

    std::ofstream(file) << "api_base = \"https://api.mine.example\"\nretries = 5\n";
    const std::optional<run_config> taken = window_settings(file.string(), program_mirror());
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->api_base, "https://api.mine.example");
    EXPECT_EQ(taken->retries, 5);
    EXPECT_EQ(taken->image_base, program_mirror().image_base);

    std::ofstream(file) << "api_base = \"https://api.mine.example\"\nretries = \"many\"\n";
    std::optional<run_config> refused;
    const QString shown = box_text_while([&] { refused = window_settings(file.string(), program_mirror()); });
    EXPECT_FALSE(refused.has_value());
    EXPECT_TRUE(shown.contains(QString::fromStdString(file.string() + ":2: retries must be a whole number")))
        << shown.toStdString();
}

// A file the reader must not take in: the box tells why, and the window
// program neither crashes nor waits.
TEST(WindowSettings, HostileFilesShownInAMessageBox)
{
    test::scoped_workdir dir;
    const fs::path fifo = dir.path() / "fifo.toml", deep = dir.path() / "deep.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string key = "a";
    for (int i = 0; i < 40000; ++i) key += ".a";
    std::ofstream(deep) << key << " = 1\n";
    const struct {
        fs::path file;
        std::string reason;
    } rows[] = {
        {fifo, fifo.string() + ": is a FIFO, not a regular file"},
        {deep, deep.string() + ":1: a key or table name of more than 32 parts"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file.string());
        const QString shown =
            box_text_while([&] { EXPECT_FALSE(window_settings(row.file.string(), program_mirror()).has_value()); });
        EXPECT_TRUE(shown.contains(QString::fromStdString(row.reason))) << shown.toStdString();
    }
}

TEST(WindowSettings, RefusedArchiveShownInAMessageBoxAndLeftAsItWas)
{
    test::scoped_workdir dir;
    run_config mirror = program_mirror();
    std::unique_ptr<image_archive> archive;
    EXPECT_TRUE(window_archive(mirror, archive));
    EXPECT_EQ(archive, nullptr);

    mirror.archive.file = (dir.path() / "archive.db").string();
    EXPECT_EQ(box_text_while([&] { EXPECT_TRUE(window_archive(mirror, archive)); }), "");
    EXPECT_NE(archive, nullptr);
    archive.reset();

    const std::string notes = "not an archive\n";
    std::ofstream(mirror.archive.file) << notes;
    const QString shown = box_text_while([&] { EXPECT_FALSE(window_archive(mirror, archive)); });
    EXPECT_TRUE(shown.contains(QString::fromStdString(mirror.archive.file + ": not a SQLite database")))
        << shown.toStdString();
    EXPECT_EQ(test::read_file(mirror.archive.file), notes);
}

// Neither a FIFO, which would hang the window before it shows, nor a damaged
// archive is used: each is told in the box and left as it was.
TEST(WindowSettings, UntrustedArchivesShownInAMessageBox)
{
    struct untrusted_case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const std::vector<untrusted_case> cases = {
        {"a FIFO", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         ": a FIFO, not a regular file"},
        {"a page overwritten",
         [](const std::string& file) {
             {
                 image_archive archive(file);
                 for (int i = 0; i < 300; ++i)
                     archive.record_saved({std::to_string(i), 0, "/p/" + std::to_string(i), 1});
             }
             std::string bytes = test::read_file(file);
             std::fill_n(bytes.end() - 4096, 4096, '\x5A');
             std::ofstream(file, std::ios::binary) << bytes;
         },
         ": damaged"},
    };
    for (const untrusted_case& c : cases) {
        SCOPED_TRACE(c.name);
        test::scoped_workdir dir;
        run_config mirror = program_mirror();
        mirror.archive.file = (dir.path() / "archive.db").string();
        c.make(mirror.archive.file);
        std::unique_ptr<image_archive> archive;
        const QString shown = box_text_while([&] { EXPECT_FALSE(window_archive(mirror, archive)); });
        EXPECT_TRUE(shown.contains(QString::fromStdString(mirror.archive.file + c.reason))) << shown.toStdString();
        EXPECT_EQ(archive, nullptr);
    }
}

} // namespace
} // namespace pixiv
