#pragma once
// Carries messages that worker threads hand over into the log on the GUI
// thread. A worker's hand-over posts one queued call when the line of pending
// messages was empty; the call drains the whole line, oldest first. While a
// command runs the GUI thread serves no posted call, so everything handed
// over meanwhile lands after the command's own lines.

#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "log/log_port.h"

namespace pixiv {

class log_bridge final : public QObject {
public:
    // `append` runs on the thread that owns the bridge (the GUI thread).
    explicit log_bridge(std::function<void(const std::string&)> append);
    // Closes the hand-over first: once it is closed no worker posts to us.
    ~log_bridge() override;

    log_bridge(const log_bridge&) = delete;
    log_bridge& operator=(const log_bridge&) = delete;

    // Shared so that workers may keep it after the window has gone.
    const std::shared_ptr<log_handover>& handover() const { return handover_; }

    // Pending messages are dropped and later ones refused.
    void close();

private:
    void drain();

    std::function<void(const std::string&)> append_;
    std::shared_ptr<log_handover> handover_;
};

} // namespace pixiv
