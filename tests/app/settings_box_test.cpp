// The window's settings: a refused file is told in a message box, which
// holds the file, the line and the reason; a good one reaches the mirror.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/program.h"
#include "support/workdir.h"

namespace pixiv {
namespace {

namespace fs = std::filesystem;

TEST(WindowSettings, RefusedFileShownInAMessageBoxGoodFileTakenIn)
{
    test::scoped_workdir dir;
    const fs::path file = dir.path() / "config.toml";

    std::ofstream(file) << "api_base = \"https://api.mine.example\"\nretries = 5\n";
    const std::optional<mirror_config> taken = window_settings(file.string(), program_mirror());
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->api_base, "https://api.mine.example");
    EXPECT_EQ(taken->retries, 5);
    EXPECT_EQ(taken->image_base, program_mirror().image_base);

    std::ofstream(file) << "api_base = \"https://api.mine.example\"\nretries = \"many\"\n";
    // The box is modal: it is read and closed from inside its own loop.
    QString shown;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->accept();
        }
    });
    poll.start(10);
    const std::optional<mirror_config> refused = window_settings(file.string(), program_mirror());
    poll.stop();
    EXPECT_FALSE(refused.has_value());
    EXPECT_TRUE(shown.contains(QString::fromStdString(file.string() + ":2: retries must be a whole number")))
        << shown.toStdString();
}

} // namespace
} // namespace pixiv
