#include "app/log_bridge.h"

#include <QMetaObject>

#include <utility>

#include "log/failure_report.h"

namespace pixiv {

log_bridge::log_bridge(std::function<void(const std::string&)> append) : append_(std::move(append))
{
    // Runs on a worker, under the hand-over's lock: posting is all it may do.
    // `this` stays valid there, since the destructor closes the hand-over,
    // which takes that same lock, before the bridge goes away.
    handover_ = std::make_shared<log_handover>([this] {
        QMetaObject::invokeMethod(
            this, [this] { drain(); }, Qt::QueuedConnection);
    });
}

log_bridge::~log_bridge()
{
    close();
}

void log_bridge::close()
{
    handover_->close();
}

void log_bridge::drain()
{
    run_or_report("log", [this] {
        for (const std::string& message : handover_->take_all()) append_(message);
    });
}

} // namespace pixiv
