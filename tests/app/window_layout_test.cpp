// The window's make-up: every widget, in creation order, with its text, the
// font it asks for, its place and the dimensions that are fixed.

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <vector>

#include "app/main_window.h"
#include "app/output_log.h"

namespace pixiv {
namespace {

// No real width or height is negative, so -1 can stand in the size columns for a dimension left to
// the toolkit.
constexpr int natural = -1;

struct widget_row {
    const char* kind;
    QString text;
    // Empty: the toolkit's default family. A size of 0: no font of its own.
    QString family;
    // A 0 here also skips the family check, so a family named in such a row would go untested.
    int point_size;
    int x;
    int y;
    int width;  // or natural
    int height; // or natural
};

// Widgets of other kinds, such as the scroll bar, give a null string, which compares equal to the
// empty text in their rows.
QString text_of(const QObject* widget)
{
    if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (auto* field = qobject_cast<const QLineEdit*>(widget)) return field->text();
    if (auto* log = qobject_cast<const QPlainTextEdit*>(widget)) return log->toPlainText();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    return {};
}

// A fixed dimension has minimum and maximum both at the expected number, as with a field's width
// of 248. A natural one is compared with the size hint, since its pixels depend on font and style,
// and its two limits must differ.
void expect_dimension(const char* what, int actual, int min, int max, int hint, int expected)
{
    if (expected == natural) {
        EXPECT_EQ(actual, hint) << what << " takes the toolkit's size";
        EXPECT_NE(min, max) << what << " is not fixed";
    } else {
        EXPECT_EQ(actual, expected) << what;
        EXPECT_EQ(min, expected) << what << " is fixed";
        EXPECT_EQ(max, expected) << what << " is fixed";
    }
}

TEST(window_layout, widgets_in_creation_order_with_text_font_place_and_fixed_sizes)
{
    const std::vector<widget_row> table = {
        {"QLabel", QStringLiteral("遇到任何问题请联系原作者解决，本软件仅供学习交流使用！"), QStringLiteral("华文行楷"),
         13, 50, 20, natural, natural},
        {"QLabel", QStringLiteral("Tag："), {}, 13, 40, 100, natural, natural},
        {"QLabel", QStringLiteral("Page："), {}, 13, 40, 150, natural, natural},
        {"QLabel", QStringLiteral("ID："), {}, 13, 40, 200, natural, natural},
        {"QLabel", QStringLiteral("Date："), {}, 13, 40, 250, natural, natural},
        {"QLabel", QStringLiteral("Try："), {}, 13, 40, 300, natural, natural},
        {"QLabel", QStringLiteral("Output："), {}, 13, 400, 60, natural, natural},
        {"QLabel", QStringLiteral("By Yorvane"), QStringLiteral("Times New Roman"), 13, 890, 460, natural, natural},
        {"QLineEdit", {}, {}, 10, 100, 100, 248, natural},
        {"QLineEdit", {}, {}, 10, 100, 150, 248, natural},
        {"QLineEdit", {}, {}, 10, 100, 200, 248, natural},
        {"QLineEdit", {}, {}, 10, 100, 250, 248, natural},
        {"QScrollBar", {}, {}, 0, 900, 100, natural, 350},
        {"QPlainTextEdit", log_opening_text(), {}, 10, 400, 100, 500, 350},
        {"QPushButton", QStringLiteral("pixiv搜索【Tag+Page】"), {}, 0, 100, 300, 248, natural},
        {"QPushButton", QStringLiteral("pixiv画师【ID+Page】"), {}, 0, 100, 350, 248, natural},
        {"QPushButton", QStringLiteral("pixiv日榜【Page+Date】"), {}, 0, 100, 400, 248, natural},
    };

    worker_threads workers;
    main_window window(workers);
    window.show();

    const QObjectList children = window.children();
    ASSERT_EQ(children.size(), static_cast<qsizetype>(table.size()));
    for (std::size_t row = 0; row < table.size(); ++row) {
        SCOPED_TRACE(testing::Message() << "row " << row + 1);
        const widget_row& expected = table[row];
        auto* widget = qobject_cast<QWidget*>(children[static_cast<qsizetype>(row)]);
        ASSERT_NE(widget, nullptr);

        EXPECT_STREQ(widget->metaObject()->className(), expected.kind);
        EXPECT_EQ(text_of(widget), expected.text);

        const QFont font = widget->font();
        if (expected.point_size == 0) {
            EXPECT_FALSE(widget->testAttribute(Qt::WA_SetFont)) << "no font of its own";
        } else {
            EXPECT_TRUE(widget->testAttribute(Qt::WA_SetFont));
            EXPECT_TRUE(font.resolveMask() & QFont::SizeResolved);
            EXPECT_EQ(font.pointSize(), expected.point_size);
            const bool family_set = font.resolveMask() & (QFont::FamilyResolved | QFont::FamiliesResolved);
            if (expected.family.isEmpty()) {
                EXPECT_FALSE(family_set) << "the default family is not asked for by name";
            } else {
                EXPECT_TRUE(family_set);
                EXPECT_EQ(font.families().value(0), expected.family) << "asked for first";
            }
        }

        EXPECT_EQ(widget->pos(), QPoint(expected.x, expected.y));
        expect_dimension("width", widget->width(), widget->minimumWidth(), widget->maximumWidth(),
                         widget->sizeHint().width(), expected.width);
        expect_dimension("height", widget->height(), widget->minimumHeight(), widget->maximumHeight(),
                         widget->sizeHint().height(), expected.height);
        EXPECT_TRUE(widget->isVisible());
    }
}

TEST(window_layout, plain_window_with_title_and_a_size_the_user_cannot_change)
{
    worker_threads workers;
    main_window window(workers);
    window.show();

    EXPECT_TRUE(window.isWindow());
    // The cast gives null for anything not derived from QMainWindow, so this rules out a main
    // window with its menu and status bar areas.
    EXPECT_EQ(qobject_cast<QMainWindow*>(&window), nullptr);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Virelmo @Lumbrosk Yorvane"));
    EXPECT_EQ(window.size(), QSize(980, 500));
    // Equal minimum and maximum sizes are what fix the window.
    EXPECT_EQ(window.minimumSize(), QSize(980, 500));
    EXPECT_EQ(window.maximumSize(), QSize(980, 500));

    // resize() is held within those limits, so asking for 1200 by 700 still leaves 980 by 500.
    window.resize(1200, 700);
    EXPECT_EQ(window.size(), QSize(980, 500));
}

} // namespace
} // namespace pixiv
