#pragma once
// The program's only window: the query fields, the three command buttons and
// the output log with its scroll bar, at fixed positions in a fixed-size area.

#include <QWidget>

#include <functional>
#include <string>

#include "app/log_bridge.h"
#include "commands/commands.h"
#include "log/log_port.h"

class QCloseEvent;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollBar;

namespace pixiv {

// What the three buttons run, each on the GUI thread, to its end.
struct button_commands {
    std::function<void()> search;
    std::function<void()> artist;
    std::function<void()> daily;
};

class main_window final : public QWidget {
    Q_OBJECT

public:
    explicit main_window(button_commands commands);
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
    QPushButton* search_button() const { return search_; }
    QPushButton* artist_button() const { return artist_; }
    QPushButton* daily_button() const { return daily_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    button_commands commands_;
    log_bridge bridge_;
    QLineEdit* tag_ = nullptr;
    QLineEdit* page_ = nullptr;
    QLineEdit* id_ = nullptr;
    QLineEdit* date_ = nullptr;
    QScrollBar* scrollbar_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QPushButton* search_ = nullptr;
    QPushButton* artist_ = nullptr;
    QPushButton* daily_ = nullptr;
};

} // namespace pixiv
