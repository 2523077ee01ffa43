#include "console/plain_console.h"

#include <langinfo.h>
#include <locale.h>

#include <cstring>

#include "console/curses_console.h"

namespace qorval {

namespace {

// A line goes out whole however long it is: an error line read from a file
// or a log must not be broken at column 80 (a terminal wraps by itself). Only
// a row that never ends (radio texts without line ends) is given out at this
// length, so the row held here stays bounded.
constexpr std::size_t row_limit = 4096;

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

PlainConsole::PlainConsole(std::FILE* out) : PlainConsole(out, user_locale_is_utf8()) {}

PlainConsole::PlainConsole(std::FILE* out, bool utf8) : out_(out), utf8_(utf8) {}

PlainConsole::~PlainConsole() { restore(); }

bool PlainConsole::open(std::string&) { return true; }

void PlainConsole::restore() {
    if (!row_.empty()) put_line();
    col_ = 0;
    std::fflush(out_);
}

void PlainConsole::put_line() {
    std::string line;
    line.reserve(row_.size() + 1);
    for (char ch : row_) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b <= 0x7E)
            line += ch;
        else if (utf8_)
            append_utf8(line, cp437_unicode(b));
        else
            line += cp437_ascii(b);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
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
    for (char ch : bytes) {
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
