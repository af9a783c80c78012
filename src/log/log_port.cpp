#include "log/log_port.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace pixiv {

namespace {

// The four line breaks keep the signs they have always had.
std::string_view line_break_sign(UChar32 c)
{
    switch (c) {
    case '\r': return "\u240D";
    case '\n': return "\u240A";
    case 0x2028: return "\u2424";
    case 0x2029: return "\u00B6";
    default: return {};
    }
}

void append_code_point(std::string& line, UChar32 c)
{
    uint8_t utf8[U8_MAX_LENGTH];
    std::size_t n = 0;
    U8_APPEND_UNSAFE(utf8, n, c);
    line.append(reinterpret_cast<const char*>(utf8), n);
}

void append_hex(std::string& line, std::string_view prefix, unsigned value, int digits)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    line += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) line += hex[(value >> shift) & 0xF];
}

// Characters a terminal and the window show as nothing, or act on: the
// bidirectional controls reorder what follows (a title could make a line read
// as another), the invisible ones hide text or join it to what follows, and
// noncharacters are no text at all (Qt takes U+FDD0 and U+FDD1 for frame
// borders, a line break in the window). C1 controls have no sign of their own.
bool shown_as_code_point(UChar32 c)
{
    if (c >= 0x80 && c <= 0x9F) return true;
    if (u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) || U_IS_UNICODE_NONCHAR(c)) return true;
    switch (c) {
    case 0x200B: // zero width space
    case 0x2060: // word joiner
    case 0xFEFF: // zero width no-break space, the byte order mark
        return true;
    default:
        // The interlinear annotation marks hide the text between them; the
        // tags are invisible, and carry a language or an emoji flag's region.
        return (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
    }
}

} // namespace

std::string one_line(std::string message)
{
    const bool printable_ascii = std::all_of(message.begin(), message.end(), [](char ch) {
        return ch >= 0x20 && ch < 0x7F; // char may be signed: bytes from 0x80 are negative
    });
    if (printable_ascii) return message;

    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    const std::size_t length = message.size();
    std::string line;
    line.reserve(length + 8);
    for (std::size_t i = 0; i < length;) {
        const std::size_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            // No UTF-8: an 8-bit terminal would take 0x9B for a control
            // sequence, and the window would show U+FFFD. Each byte as \xNN
            // gives both the same line.
            for (std::size_t b = start; b < i; ++b) append_hex(line, "\\x", bytes[b], 2);
        } else if (const std::string_view sign = line_break_sign(c); !sign.empty()) {
            line += sign;
        } else if (c < 0x20) {
            append_code_point(line, 0x2400 + c); // the Control Pictures sign, ␛ for ESC
        } else if (c == 0x7F) {
            append_code_point(line, 0x2421); // ␡
        } else if (shown_as_code_point(c)) {
            // As its code point: \u009B, \u202E, \U000E0041.
            if (c <= 0xFFFF)
                append_hex(line, "\\u", static_cast<unsigned>(c), 4);
            else
                append_hex(line, "\\U", static_cast<unsigned>(c), 8);
        } else {
            line.append(message, start, i - start);
        }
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
