#include "cli/console.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "log/log_port.h"

namespace pixiv {
namespace {

// Each thread collects its own line, so lines of two threads never mix.
thread_local std::string pending_note;

void write_line(std::FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

} // namespace

console::console(std::function<std::string()> status)
    : status_(std::move(status)), terminal_(status_ && ::isatty(STDERR_FILENO) == 1),
      out_terminal_(::isatty(STDOUT_FILENO) == 1)
{
    if (!terminal_) return;
    cerr_before_ = std::cerr.rdbuf(&cerr_buffer_);
    // The redraw thread takes no signal: one delivered to it would end the
    // process instead of reaching the thread that waits for SIGINT and SIGTERM.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    redraw_ = std::thread([this] { redraw_loop(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

console::~console()
{
    if (!terminal_) return;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    ending_.notify_all();
    redraw_.join();
    std::lock_guard lock(mutex_);
    clear_status();
    std::cerr.rdbuf(cerr_before_);
}

void console::line(const std::string& text)
{
    std::lock_guard lock(mutex_);
    const bool shown = out_terminal_ && clear_status();
    write_line(stdout, text);
    if (shown) draw_status();
}

void console::note(const std::string& text)
{
    std::lock_guard lock(mutex_);
    const bool shown = clear_status();
    // Notes carry typed text (a directory, an argument) as well as failure
    // lines that are one line already; one_line leaves those as they are.
    write_line(stderr, one_line(text));
    if (shown) draw_status();
}

bool console::clear_status()
{
    if (!shown_) return false;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
    return true;
}

void console::draw_status()
{
    if (!terminal_ || ended_) return;
    const std::string text = status_();
    std::fputs("\r\033[K", stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

void console::redraw_loop()
{
    // The first drawing waits too, so that a run that ends at once (a refused
    // argument) leaves no flicker.
    std::unique_lock lock(mutex_);
    while (!ending_.wait_for(lock, std::chrono::milliseconds(200), [this] { return ended_; })) draw_status();
}

console::note_buffer::int_type console::note_buffer::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    if (ch != '\n') {
        pending_note += ch;
        return c;
    }
    owner_.note(pending_note);
    pending_note.clear();
    return c;
}

std::streamsize console::note_buffer::xsputn(const char* s, std::streamsize n)
{
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
}

} // namespace pixiv
