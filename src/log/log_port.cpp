#include "log/log_port.h"

#include <string_view>

namespace pixiv {

std::string one_line(std::string message)
{
    if (message.find_first_of("\r\n\xE2") == std::string::npos) return message;
    std::string line;
    line.reserve(message.size() + 8);
    for (std::size_t i = 0; i < message.size(); ++i) {
        const std::string_view rest = std::string_view(message).substr(i);
        if (rest[0] == '\r') line += "\u240D";
        else if (rest[0] == '\n') line += "\u240A";
        else if (rest.starts_with("\u2028")) line += "\u2424", i += 2;
        else if (rest.starts_with("\u2029")) line += "\u00B6", i += 2;
        else line += rest[0];
    }
    return line;
}

log_handover::log_handover(std::function<void()> wake) : wake_(std::move(wake)) {}

void log_handover::hand_over(std::string message)
{
    message = one_line(std::move(message));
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
