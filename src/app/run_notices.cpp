#include "app/run_notices.h"

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QMetaObject>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include <unistd.h>

#include "log/log_port.h"
#include "store/files/download_folder.h"

namespace pixiv {

// Lets a worker post a call to the GUI thread until the window closes it,
// as the log's hand-over does: the lock keeps a post from racing the close.
// Posts that come while one waits make one call: hundreds of images ending
// at once need one look at the counts, not hundreds.
class gui_wake {
public:
    gui_wake(QObject* target, std::function<void()> call) : target_(target), call_(std::move(call)) {}

    void post()
    {
        std::lock_guard lock(mutex_);
        if (closed_ || waiting_.exchange(true)) return;
        QMetaObject::invokeMethod(
            target_,
            [this] {
                // Cleared before the counts are read: an image ending
                // meanwhile posts again.
                waiting_ = false;
                call_();
            },
            Qt::QueuedConnection);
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
    std::atomic<bool> waiting_{false};
    bool closed_ = false;
};

namespace {

QString shown(const std::string& core_text)
{
    return QString::fromStdString(one_line(core_text));
}

// Where the reasons of failed images went: the launcher appends standard
// error to a file, a terminal shows it.
QString error_output()
{
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink("/proc/self/fd/2", error);
    if (!error && std::filesystem::is_regular_file(target, error)) return QString::fromStdString(target.string());
    if (::isatty(2)) return QCoreApplication::translate("run_notices", "the terminal");
    return QCoreApplication::translate("run_notices", "the error output");
}

// Who failed to answer, and the setting that names it.
struct server {
    QString name;
    QString key;
};

server listing_server()
{
    return {QCoreApplication::translate("run_notices", "the mirror"), QStringLiteral("api_base")};
}

server image_server()
{
    return {QCoreApplication::translate("run_notices", "the image server"), QStringLiteral("image_base")};
}

// What the user can do about a failure of this kind, before its technical
// detail.
QString advice(failure_kind kind, const server& from, long status)
{
    const QString here = QDir::currentPath();
    switch (kind) {
    case failure_kind::unreachable:
        return QCoreApplication::translate("run_notices", "%1 could not be reached: check %2 or proxy in config.toml")
            .arg(from.name, from.key);
    case failure_kind::unknown_host:
        return QCoreApplication::translate("run_notices",
                                           "the host name of %1 is not known: check %2 in config.toml and the network")
            .arg(from.name, from.key);
    case failure_kind::proxy:
        return QCoreApplication::translate("run_notices", "the proxy could not be reached: check proxy in config.toml");
    case failure_kind::tls:
        return QCoreApplication::translate("run_notices", "the certificate of %1 was refused: check %2 and ca_file in "
                                                          "config.toml, and the computer's clock")
            .arg(from.name, from.key);
    case failure_kind::timeout:
        return QCoreApplication::translate(
                   "run_notices",
                   "%1 did not answer in time: check the network or proxy in config.toml, then try again")
            .arg(from.name);
    case failure_kind::dropped:
        return QCoreApplication::translate(
                   "run_notices",
                   "the connection to %1 broke off: run the command again; images already saved are skipped")
            .arg(from.name);
    case failure_kind::status:
        if (status == 429)
            return QCoreApplication::translate(
                       "run_notices", "%1 answered %2, too many requests: lower max_connections in config.toml")
                .arg(from.name, QString::number(status));
        if (status >= 500)
            return QCoreApplication::translate("run_notices", "%1 answered %2, a failure of its own: try again later")
                .arg(from.name, QString::number(status));
        return QCoreApplication::translate("run_notices",
                                           "%1 answered %3: the image may be gone, or %2 in config.toml is wrong")
            .arg(from.name, from.key, QString::number(status));
    case failure_kind::no_listing:
        return QCoreApplication::translate(
                   "run_notices", "the answer of %1 held no listing: check %2 in config.toml, or try again later")
            .arg(from.name, from.key);
    case failure_kind::folder:
        if (download_root_missing())
            return QCoreApplication::translate("run_notices",
                                               "the folder pixivimg does not exist in %1: create it first")
                .arg(here);
        return QCoreApplication::translate("run_notices", "a folder or file under pixivimg in %1 could not be made or "
                                                          "written: check the disk space and the folder's permissions")
            .arg(here);
    case failure_kind::other: break;
    }
    return QCoreApplication::translate("run_notices", "an unexpected failure");
}

QString reason_text(failure_kind kind, const server& from, long status, const std::string& detail)
{
    return QCoreApplication::translate("run_notices", "%1.\nDetail: %2").arg(advice(kind, from, status), shown(detail));
}

QString ended_downloads_text(const command_outcome& outcome)
{
    QString counts = QCoreApplication::translate("run_notices", "Saved %1, already there %2, failed %3.")
                         .arg(outcome.saved.load())
                         .arg(outcome.already_there.load())
                         .arg(outcome.failed.load());
    if (outcome.left_out > 0)
        counts += QCoreApplication::translate("run_notices", " Left out by a filter: %1.").arg(outcome.left_out.load());
    QStringList lines{counts};
    if (!outcome.folder.empty())
        lines << QCoreApplication::translate("run_notices", "Folder: %1")
                     .arg(QDir::current().absoluteFilePath(shown(outcome.folder)));
    if (const std::optional<image_failure> first = outcome.image_failures.first()) {
        lines << QCoreApplication::translate("run_notices", "First failure: %1")
                     .arg(reason_text(first->kind, image_server(), first->status, first->reason));
        if (outcome.failed > 1)
            lines << QCoreApplication::translate("run_notices", "The other failures are in the output log and in %1.")
                         .arg(error_output());
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

run_notices::run_notices(QWidget& window)
    : window_(window), notifier_(this), wake_(std::make_shared<gui_wake>(this, [this] { images_ended(); }))
{}

run_notices::~run_notices()
{
    wake_->close();
    dock_.clear();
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
    if (!outcome.failure.empty()) tell_failure(label, outcome);
    // A run that read its pages and found nothing to download has ended
    // too, and is told so: its log may have no line at all.
    if (outcome.started > 0 || (outcome.pages > 0 && outcome.failure.empty())) {
        downloading_.push_back({label, &outcome});
        images_ended();
    }
}

void run_notices::tell(const QString& summary, const QString& body, bool box)
{
    std::function<void()> unsent;
    if (box)
        unsent = [this, summary, body] {
            // Not modal: the window goes on answering while the box is open.
            auto* message = new QMessageBox(QMessageBox::Warning, QStringLiteral("pixiv downloader"),
                                            summary + QLatin1Char('\n') + body, QMessageBox::Ok, &window_);
            message->setAttribute(Qt::WA_DeleteOnClose);
            message->setWindowModality(Qt::NonModal);
            message->show();
        };
    notifier_.notify(summary, body, std::move(unsent));
}

void run_notices::tell_failure(const QString& label, const command_outcome& outcome)
{
    const QString reason = reason_text(outcome.failure_class, listing_server(), 0, outcome.failure);
    tell(QCoreApplication::translate("run_notices", "%1 could not finish").arg(label),
         QCoreApplication::translate("run_notices", "Stopped: %1").arg(reason), true);
}

void run_notices::images_ended()
{
    // A run's counts are whole once as many images have ended as it started;
    // its workers only count up, and a run that has returned starts no more.
    long long started = 0;
    long long ended = 0;
    std::erase_if(downloading_, [&](const run& r) {
        const command_outcome& outcome = *r.outcome;
        if (outcome.ended() < outcome.started) {
            started += outcome.started;
            ended += outcome.ended();
            return false;
        }
        // Every end is told; a box only for failures that the log lacks,
        // since the log has a line for each other image.
        tell(QCoreApplication::translate("run_notices", "%1: downloads ended").arg(r.label),
             ended_downloads_text(outcome), outcome.image_failures.unlogged() > 0);
        return true;
    });
    if (downloading_.empty())
        dock_.clear();
    else
        dock_.show(static_cast<double>(ended) / static_cast<double>(started), started - ended);
}

} // namespace pixiv
