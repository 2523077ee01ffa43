// SPDX-License-Identifier: MIT
#include "console/plain_console.h"

#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "console/curses_console.h"

namespace qorval {

namespace {

// A line goes out whole however long it is: an error line read from a file
// or a log must not be broken at column 80 (a terminal wraps by itself). Only
// a row that never ends (radio texts without line ends) is given out at this
// length, so the row held here stays bounded.
constexpr std::size_t row_limit = 4096;
constexpr unsigned char esc = 0x1B;
// An Esc is a key of its own when nothing follows it this soon; the rest of
// an escape sequence comes with it or right behind.
constexpr int sequence_gap_ms = 25;
// Longer than any sequence a key sends; what runs on longer is dropped.
constexpr std::size_t longest_sequence = 16;
// The keyboard is looked at no more often than this, so a busy loop does
// not ask the terminal on every pass; no one notices the delay on a key.
constexpr auto read_interval = std::chrono::milliseconds(10);

bool user_locale_is_utf8() {
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (!loc) return false;
    const bool utf8 = std::strcmp(nl_langinfo_l(CODESET, loc), "UTF-8") == 0;
    freelocale(loc);
    return utf8;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

PlainConsole::PlainConsole(std::FILE* out)
    : PlainConsole(out, user_locale_is_utf8(), STDIN_FILENO) {}

PlainConsole::PlainConsole(std::FILE* out, bool utf8) : out_(out), utf8_(utf8) {}

PlainConsole::PlainConsole(std::FILE* out, bool utf8, int keyboard)
    : out_(out), utf8_(utf8), keyboard_(keyboard) {}

PlainConsole::~PlainConsole() { restore(); }

bool PlainConsole::open(std::string&) {
    if (raw_ || keyboard_ < 0 || !isatty(keyboard_) || tcgetattr(keyboard_, &saved_) != 0)
        return true;
    termios keys = saved_;
    // Signals stay: Ctrl-C ends the run in order, as it does on the screen.
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 0;
    keys.c_cc[VTIME] = 0;
    raw_ = tcsetattr(keyboard_, TCSANOW, &keys) == 0;
    return true;
}

void PlainConsole::restore() {
    if (!row_.empty()) put_line();
    col_ = 0;
    std::fflush(out_);
    if (!raw_) return;
    tcflush(keyboard_, TCIFLUSH);
    tcsetattr(keyboard_, TCSANOW, &saved_);
    raw_ = false;
}

void PlainConsole::read_keys() {
    char buf[64];
    for (;;) {
        const ssize_t n = ::read(keyboard_, buf, sizeof buf);
        if (n <= 0) return;
        typed_.append(buf, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buf) return;
    }
}

// Waits a moment for the rest of an escape sequence; true if more came.
bool PlainConsole::more_within_a_moment() {
    pollfd p{keyboard_, POLLIN, 0};
    if (poll(&p, 1, sequence_gap_ms) <= 0) return false;
    const std::size_t before = typed_.size();
    read_keys();
    return typed_.size() > before;
}

// Turns what was typed into keys. A sequence the program has no key for
// (arrows, other function keys) is dropped whole.
void PlainConsole::take_keys() {
    while (!typed_.empty()) {
        const auto first = static_cast<unsigned char>(typed_[0]);
        if (first != esc) {
            // A NUL would read as the start of an extended key.
            if (first != 0) keys_.push_back(first);
            typed_.erase(0, 1);
            continue;
        }
        if (typed_.size() == 1 && !more_within_a_moment()) {
            keys_.push_back(esc);
            typed_.clear();
            return;
        }
        const char kind = typed_[1];
        if (kind != '[' && kind != 'O') {
            keys_.push_back(esc);
            typed_.erase(0, 1);
            continue;
        }
        // ESC [ parameters final, or ESC O final.
        std::size_t end = 2;
        for (;;) {
            while (end < typed_.size() && end < longest_sequence && kind == '[' &&
                   (static_cast<unsigned char>(typed_[end]) < 0x40 ||
                    static_cast<unsigned char>(typed_[end]) > 0x7E))
                ++end;
            if (end < typed_.size() || end >= longest_sequence || !more_within_a_moment()) break;
        }
        if (end >= typed_.size() || end >= longest_sequence) {
            typed_.clear();
            return;
        }
        const std::string sequence = typed_.substr(0, end + 1);
        typed_.erase(0, end + 1);
        if (sequence == "\x1B[19~")
            keys_.insert(keys_.end(), {key_extended, scan_f8});
        else if (sequence == "\x1B[20~")
            keys_.insert(keys_.end(), {key_extended, scan_f9});
        else if (sequence == "\x1B[21~")
            keys_.insert(keys_.end(), {key_extended, scan_f10});
    }
}

bool PlainConsole::kbhit() {
    if (!raw_) return false;
    if (keys_.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_read_ < read_interval) return false;
        last_read_ = now;
        read_keys();
        take_keys();
    }
    return !keys_.empty();
}

int PlainConsole::getch() {
    if (keys_.empty() && raw_) {
        read_keys();
        take_keys();
    }
    if (keys_.empty()) return -1;
    const int k = keys_.front();
    keys_.pop_front();
    return k;
}

void PlainConsole::put_line() {
    // Nearly every row is printable ASCII alone, and goes out as it is.
    const auto printable = [](char ch) { return static_cast<unsigned char>(ch - 0x20) < 0x5F; };
    if (std::all_of(row_.begin(), row_.end(), printable)) {
        row_ += '\n';
        std::fwrite(row_.data(), 1, row_.size(), out_);
    } else {
        std::string line;
        line.reserve(row_.size() + 1);
        for (char ch : row_) {
            const auto b = static_cast<unsigned char>(ch);
            if (printable(ch))
                line += ch;
            else if (utf8_)
                append_utf8(line, cp437_unicode(b));
            else
                line += cp437_ascii(b);
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), out_);
    }
    std::fflush(out_);
    row_.clear();
}

// Nothing can be erased from a stream: what the row holds is kept as a line.
void PlainConsole::clrscr() {
    if (!row_.empty()) put_line();
    col_ = 0;
}

void PlainConsole::clreol() {
    if (row_.size() > col_) row_.resize(col_);
}

void PlainConsole::cputs(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char ch = bytes[i];
        // Text at the end of the row, the usual case, is taken a run at once.
        if (col_ == row_.size() && ch != '\r' && ch != '\n' && ch != '\a') {
            const std::size_t most = std::min(bytes.size(), i + (row_limit - 1 - col_));
            const auto control = [](char c) { return c == '\r' || c == '\n' || c == '\a'; };
            const std::size_t end = static_cast<std::size_t>(
                std::find_if(bytes.begin() + i, bytes.begin() + most, control) - bytes.begin());
            if (end > i) {
                row_.append(bytes.substr(i, end - i));
                col_ += end - i;
                i = end - 1;
                continue;
            }
        }
        switch (ch) {
            case '\r': col_ = 0; break;
            // A new row keeps the column, as on the screen.
            case '\n': put_line(); break;
            case '\a': break;
            default:
                if (row_.size() < col_) row_.resize(col_, ' ');
                if (row_.size() == col_)
                    row_ += ch;
                else
                    row_[col_] = ch;
                if (++col_ == row_limit) {
                    put_line();
                    col_ = 0;
                }
                break;
        }
    }
}

}  // namespace qorval
