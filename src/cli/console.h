#pragma once
// The command-line program's two output streams: log lines on standard
// output, notes on standard error, and on a terminal a status line at the
// foot of standard error that every other line is written above.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

namespace pixiv {

class console {
public:
    // `status` gives the status line's text; it is drawn only when standard
    // error is a terminal, and then a few times a second. Without `status`
    // there is no status line.
    explicit console(std::function<std::string()> status);
    // Takes the status line away again.
    ~console();
    console(const console&) = delete;
    console& operator=(const console&) = delete;

    // One line on standard output, written out at once.
    void line(const std::string& text);
    // One line on standard error.
    void note(const std::string& text);

private:
    // Lines written to std::cerr by the core go through note(), so that they
    // too stand above the status line instead of being glued to it.
    class note_buffer final : public std::streambuf {
    public:
        explicit note_buffer(console& owner) : owner_(owner) {}

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        console& owner_;
    };

    bool clear_status(); // under mutex_; gives whether it was shown
    void draw_status();  // under mutex_
    void redraw_loop();

    std::function<std::string()> status_;
    const bool terminal_;     // standard error: the status line is drawn there
    const bool out_terminal_; // standard output: its lines must not run into the status line
    std::mutex mutex_;
    std::condition_variable ending_;
    bool ended_ = false;
    bool shown_ = false;
    note_buffer cerr_buffer_{*this};
    std::streambuf* cerr_before_ = nullptr;
    std::thread redraw_;
};

} // namespace pixiv
