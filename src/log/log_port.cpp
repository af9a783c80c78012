#include "log/log_port.h"

namespace pixiv {

log_handover::log_handover(std::function<void()> wake) : wake_(std::move(wake)) {}

void log_handover::hand_over(std::string message)
{
    std::lock_guard lock(mutex_);
    if (closed_) return;
    const bool was_empty = pending_.empty();
    pending_.push_back(std::move(message));
    // One wake-up per batch is enough: the drain takes everything pending.
    if (was_empty && wake_) wake_();
}

std::vector<std::string> log_handover::take_all()
{
    std::deque<std::string> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(pending_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void log_handover::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.clear();
}

bool log_handover::closed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

} // namespace pixiv
