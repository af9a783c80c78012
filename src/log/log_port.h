#pragma once
// The two ways the core reaches the output log: a direct append on the GUI
// thread, and a hand-over from any other thread. No toolkit types appear here,
// so the listing reader, the image worker and the commands run without a window.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace pixiv {

// A message as one line of the log, of standard output or of standard error.
// Titles and names come from the mirror's answers: a line break would split
// the line, and an escape sequence would drive the terminal (set its title,
// clear the screen). So each carriage return, line feed, U+2028 and U+2029
// becomes a visible sign (U+240D "␍", U+240A "␊", U+2424 "␤", U+00B6 "¶");
// every other C0 control and DEL its Control Pictures sign ("␛" for ESC);
// C1 controls, the bidirectional controls, the invisible characters (U+200B,
// U+2060, U+FEFF, U+FFF9 to U+FFFB, the tags U+E0000 to U+E007F) and the
// noncharacters "\u202E"- or "\U000E0041"-style text; a byte that is no
// UTF-8 "\xFF"-style text. Anything else stays, and the result passes
// unchanged.
std::string one_line(std::string message);

// The GUI thread's append, made to take every message as one line.
class line_append {
public:
    line_append() = default;
    template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, line_append> && std::is_invocable_v<F&, const std::string&>)
        line_append(F f)
        : append_(std::move(f))
    {}

    void operator()(const std::string& message) const { append_(one_line(message)); }
    explicit operator bool() const { return static_cast<bool>(append_); }

private:
    std::function<void(const std::string&)> append_;
};

// First-in, first-out line of messages handed over by worker threads. The GUI
// thread drains it whenever its event loop runs. The lock is held only to push
// or swap a deque, so a hand-over never waits for the GUI thread.
class log_handover {
public:
    // `wake` is called (under the lock, so never after close() has returned)
    // when a message lands in an empty line; it must only post, never block.
    explicit log_handover(std::function<void()> wake = {});

    // Any thread; the message is made one line. Does nothing once close() has run.
    void hand_over(std::string message);

    // GUI thread: everything pending, oldest first.
    std::vector<std::string> take_all();

    // After the event loop has ended: drop what is pending and refuse the rest.
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> pending_;
    std::function<void()> wake_;
    bool closed_ = false;
};

struct log_port {
    // GUI thread only: one line feed, then the message, at the end of the log.
    line_append append;
    // Any thread; may be shared by workers that outlive the window.
    std::shared_ptr<log_handover> handover;

    void hand_over(std::string message) const
    {
        if (handover) handover->hand_over(std::move(message));
    }
};

} // namespace pixiv
