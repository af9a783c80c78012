#pragma once
// The program's only window: the query fields, a button for each command and
// the output log with its scroll bar, at fixed positions in a fixed-size area.

#include <QWidget>

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/log_bridge.h"
#include "app/run_notices.h"
#include "commands/commands.h"
#include "log/log_port.h"

class QCloseEvent;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollBar;

namespace pixiv {

class main_window final : public QWidget {
    Q_OBJECT

public:
    // A button per command, from the top; a pressed button runs its command
    // on the GUI thread, to its end, with the window's fields and log and
    // with `mirror`, `workers` and `archive` (if any), which must outlive the window.
    explicit main_window(worker_threads& workers, listing_commands commands = program_commands(),
                         const run_config& mirror = program_mirror(), image_archive* archive = nullptr);
    ~main_window() override;

    // GUI thread: one line feed and the message (UTF-8) at the end of the log.
    void append(const std::string& message);

    // The four fields, read as typed; valid while the window lives.
    field_reader fields() const;
    // Direct append plus the hand-over that workers share.
    log_port log();

    // From here on nothing reaches the log: pending messages are dropped and
    // later hand-overs refused. Closing the window does it too.
    void close_log();

    QLineEdit* tag_field() const { return tag_; }
    QLineEdit* page_field() const { return page_; }
    QLineEdit* id_field() const { return id_; }
    QLineEdit* date_field() const { return date_; }
    QPlainTextEdit* text() const { return text_; }
    QScrollBar* scrollbar() const { return scrollbar_; }
    // The button of the command named `command`; null when there is none.
    QPushButton* button(std::string_view command) const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Runs the command of row `row` to its end, then tells what its log does not.
    void run_row(std::size_t row);

    listing_commands commands_;
    log_bridge bridge_;
    // Asked for when the window closes: its workers send no request again.
    std::stop_source stopping_;
    worker_threads& workers_;
    run_config mirror_;
    image_archive* archive_;
    run_notices notices_{*this};
    QLineEdit* tag_ = nullptr;
    QLineEdit* page_ = nullptr;
    QLineEdit* id_ = nullptr;
    QLineEdit* date_ = nullptr;
    QScrollBar* scrollbar_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    std::vector<QPushButton*> buttons_; // in the order of commands_
};

} // namespace pixiv
