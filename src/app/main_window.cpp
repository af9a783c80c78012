#include "app/main_window.h"

#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include "app/output_log.h"
#include "app/scroll_link.h"

namespace pixiv {
namespace {

// Only the size is set, so the family stays the toolkit's default.
QFont default_family(int point_size)
{
    QFont font;
    font.setPointSize(point_size);
    return font;
}

QLabel* place_label(QWidget* window, const QString& text, const QFont& font, int x, int y)
{
    auto* label = new QLabel(text, window);
    label->setFont(font);
    label->resize(label->sizeHint());
    label->move(x, y);
    return label;
}

QLineEdit* place_field(QWidget* window, int y)
{
    auto* field = new QLineEdit(window);
    field->setFont(default_family(10));
    field->setFixedWidth(248);
    field->resize(248, field->sizeHint().height());
    field->move(100, y);
    return field;
}

QPushButton* place_button(QWidget* window, const QString& text, int y)
{
    auto* button = new QPushButton(text, window);
    button->setFixedWidth(248);
    button->resize(248, button->sizeHint().height());
    button->move(100, y);
    return button;
}

} // namespace

main_window::main_window(worker_threads& workers, listing_commands commands, const run_config& mirror,
                         image_archive* archive)
    : commands_(std::move(commands)), bridge_([this](const std::string& m) { append(m); }), workers_(workers),
      mirror_(mirror), archive_(archive)
{
    mirror_.stop = stopping_.get_token();
    setWindowTitle(QStringLiteral("Virelmo @Lumbrosk Yorvane"));
    // Min and max alike: the window system offers no resizing.
    setFixedSize(980, 500);

    // Creation order is the order of the window's children, which keyboard
    // focus follows too.
    place_label(this, QStringLiteral("遇到任何问题请联系原作者解决，本软件仅供学习交流使用！"),
                QFont(QStringLiteral("华文行楷"), 13), 50, 20);
    place_label(this, QStringLiteral("Tag："), default_family(13), 40, 100);
    place_label(this, QStringLiteral("Page："), default_family(13), 40, 150);
    place_label(this, QStringLiteral("ID："), default_family(13), 40, 200);
    place_label(this, QStringLiteral("Date："), default_family(13), 40, 250);
    place_label(this, QStringLiteral("Try："), default_family(13), 40, 300);
    place_label(this, QStringLiteral("Output："), default_family(13), 400, 60);
    place_label(this, QStringLiteral("By Yorvane"), QFont(QStringLiteral("Times New Roman"), 13), 890, 460);

    tag_ = place_field(this, 100);
    page_ = place_field(this, 150);
    id_ = place_field(this, 200);
    date_ = place_field(this, 250);

    scrollbar_ = new QScrollBar(Qt::Vertical, this);
    scrollbar_->setFixedHeight(350);
    scrollbar_->resize(scrollbar_->sizeHint().width(), 350);
    scrollbar_->move(900, 100);

    text_ = new QPlainTextEdit(this);
    text_->setFont(default_family(10));
    text_->setFixedSize(500, 350);
    text_->move(400, 100);
    link_scroll_bar(*text_, *scrollbar_);
    text_->setPlainText(log_opening_text());

    for (std::size_t row = 0; row < commands_.size(); ++row) {
        QPushButton* button = place_button(this, QString::fromStdString(commands_[row].label), 300 + 50 * int(row));
        // A failing command ends where it failed; the window and its log carry on.
        connect(button, &QPushButton::clicked, this, [this, row] { run_row(row); });
        buttons_.push_back(button);
    }
}

main_window::~main_window()
{
    // Before any widget goes: no drain may reach a half-destroyed log.
    close_log();
    stopping_.request_stop();
}

void main_window::run_row(std::size_t row)
{
    command_outcome& outcome = notices_.begin();
    run_command(commands_[row], {fields(), log(), mirror_, workers_, outcome, archive_});
    notices_.returned(commands_[row], outcome);
}

QPushButton* main_window::button(std::string_view command) const
{
    for (std::size_t row = 0; row < commands_.size(); ++row)
        if (commands_[row].name == command) return buttons_[row];
    return nullptr;
}

void main_window::append(const std::string& message)
{
    append_to_log(*text_, QString::fromStdString(message));
}

field_reader main_window::fields() const
{
    // Each field is found when read, so that the reader can be made before
    // the fields are.
    auto reader = [this](QLineEdit* main_window::*field) {
        return [this, field] { return (this->*field)->text().toStdString(); };
    };
    return {reader(&main_window::tag_), reader(&main_window::page_), reader(&main_window::id_),
            reader(&main_window::date_)};
}

log_port main_window::log()
{
    return {[this](const std::string& message) { append(message); }, bridge_.handover()};
}

void main_window::close_log()
{
    bridge_.close();
}

void main_window::closeEvent(QCloseEvent* event)
{
    // Closing ends the event loop; messages handed over from here on are
    // dropped, also those that would have been drained before the loop stops.
    // The downloads under way finish, but none is tried again.
    close_log();
    stopping_.request_stop();
    QWidget::closeEvent(event);
}

} // namespace pixiv
