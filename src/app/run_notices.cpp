#include "app/run_notices.h"

#include <QDir>
#include <QMessageBox>
#include <QMetaObject>
#include <QWidget>

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include "mirror/files/download_folder.h"

namespace pixiv {

// Lets a worker post a call to the GUI thread until the window closes it,
// as the log's hand-over does: the lock keeps a post from racing the close.
class gui_wake {
public:
    gui_wake(QObject* target, std::function<void()> call) : target_(target), call_(std::move(call)) {}

    void post()
    {
        std::lock_guard lock(mutex_);
        if (!closed_) QMetaObject::invokeMethod(target_, call_, Qt::QueuedConnection);
    }
    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

private:
    std::mutex mutex_;
    QObject* target_;
    std::function<void()> call_;
    bool closed_ = false;
};

namespace {

// Where the reasons of failed images went: the launcher appends standard
// error to a file, a terminal shows it.
QString error_output()
{
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink("/proc/self/fd/2", error);
    if (error || !std::filesystem::is_regular_file(target, error)) return QStringLiteral("错误输出");
    return QString::fromStdString(target.string());
}

QString ended_downloads_text(const command_outcome& outcome)
{
    QString text = QStringLiteral("已保存 %1 张，已存在 %2 张，失败 %3 张。")
                       .arg(outcome.saved.load())
                       .arg(outcome.already_there.load())
                       .arg(outcome.failed.load());
    if (outcome.failed > 0) text += QStringLiteral("失败的原因见输出日志和%1。").arg(error_output());
    return text;
}

QString failure_text(const std::string& failure)
{
    QString text = QStringLiteral("因错误中止：%1。").arg(QString::fromStdString(failure));
    if (download_root_missing())
        text += QStringLiteral("文件夹 %1 不存在，请先在 %2 中创建它。")
                    .arg(QString::fromUtf8(download_root.data(), qsizetype(download_root.size())),
                         QDir::currentPath());
    return text;
}

} // namespace

run_notices::run_notices(QWidget& window)
    : window_(window), notifier_(this),
      wake_(std::make_shared<gui_wake>(this, [this] { tell_ended_downloads(); }))
{
}

run_notices::~run_notices()
{
    wake_->close();
}

command_outcome& run_notices::begin()
{
    // One a run, a few hundred bytes, never freed: a worker may end after
    // the window and this object have gone, and still counts into it.
    static std::deque<command_outcome> outcomes;
    command_outcome& outcome = outcomes.emplace_back();
    outcome.image_ended = [wake = wake_] { wake->post(); };
    return outcome;
}

void run_notices::returned(const listing_command& command, command_outcome& outcome)
{
    const QString label = QString::fromStdString(command.label);
    if (!outcome.failure.empty()) tell_failure(label, outcome.failure);
    if (outcome.started > 0) {
        downloading_.push_back({label, &outcome});
        tell_ended_downloads();
    }
}

void run_notices::tell_failure(const QString& label, const std::string& failure)
{
    const QString summary = QStringLiteral("%1未能完成").arg(label);
    const QString body = failure_text(failure);
    notifier_.notify(summary, body, [this, summary, body] {
        // Not modal: the window goes on answering while the box is open.
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("pixiv downloader"),
                                    summary + QLatin1Char('\n') + body, QMessageBox::Ok, &window_);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        box->show();
    });
}

void run_notices::tell_ended_downloads()
{
    // A run's counts are whole once as many images have ended as it started;
    // its workers only count up, and a run that has returned starts no more.
    std::erase_if(downloading_, [this](const run& r) {
        if (r.outcome->ended() < r.outcome->started) return false;
        if (!window_.isActiveWindow())
            notifier_.notify(QStringLiteral("%1：下载完毕").arg(r.label), ended_downloads_text(*r.outcome));
        return true;
    });
}

} // namespace pixiv
