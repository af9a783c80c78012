#include "app/scroll_link.h"

#include <QPlainTextEdit>
#include <QScrollBar>

#include <functional>
#include <utility>

namespace pixiv {
namespace {

// The log does not signal every change of its view: it sets its page step
// without a signal, and moves its top line with the bar's signals blocked.
// This bar, installed as the log's own (hidden) vertical bar, reports every
// change of range, steps and value all the same.
class view_bar final : public QScrollBar {
public:
    view_bar() : QScrollBar(Qt::Vertical) {}

    void on_change(std::function<void()> call) { on_change_ = std::move(call); }

protected:
    void sliderChange(SliderChange change) override
    {
        QScrollBar::sliderChange(change);
        if (on_change_) on_change_();
    }

private:
    std::function<void()> on_change_;
};

} // namespace

void link_scroll_bar(QPlainTextEdit& log, QScrollBar& bar)
{
    log.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log.setLineWrapMode(QPlainTextEdit::WidgetWidth);

    auto* view = new view_bar;
    // Takes over range, steps and value of the bar it replaces.
    log.setVerticalScrollBar(view);

    QScrollBar* shown = &bar;
    auto follow = [shown, view] {
        shown->setRange(view->minimum(), view->maximum());
        shown->setPageStep(view->pageStep());
        shown->setSingleStep(view->singleStep());
        shown->setValue(view->value());
    };
    follow();
    view->on_change(follow);
    // Moving `bar` moves the view through the log's own bar, which scrolls it.
    QObject::connect(shown, &QScrollBar::valueChanged, view, &QScrollBar::setValue);
    // Either bar may go first when the window is torn down.
    QObject::connect(shown, &QObject::destroyed, view, [view] { view->on_change({}); });
}

} // namespace pixiv
