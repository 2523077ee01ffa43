// SPDX-License-Identifier: MIT
#include "console/console.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/format.h"

namespace qorval {

// Carries the program's text to the console in use and breaks it into rows that stay clear of the
// status fields. Formatted text and radio bytes both end in write_text(), which has
// kept_left_of_fields() put in the line ends when the console is addressable, then hands the
// result to cputs(). The free functions work through the one pointer con and write nothing while
// it is null.
Console* con = nullptr;

namespace {

// The cast keeps bytes from 0x80 up from counting as control bytes where char is signed.
bool takes_column(char c) { return static_cast<unsigned char>(c) >= 0x20; }

std::size_t width(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), takes_column));
}

// How many bytes of `text` fill at most `columns` columns.
std::size_t fitting(std::string_view text, std::size_t columns) {
    std::size_t i = 0;
    for (std::size_t used = 0; i < text.size(); ++i) {
        if (!takes_column(text[i])) continue;
        if (used == columns) break;
        ++used;
    }
    return i;
}

}  // namespace

std::string kept_left_of_fields(std::string_view text, std::size_t column) {
    std::string out;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
        std::string_view run = text.substr(0, end);
        for (;;) {
            // Past column 65 the room is 0, so the row is broken first; the next pass has all 65
            // columns.
            const std::size_t room = column <= text_columns ? text_columns + 1 - column : 0;
            const std::size_t fits = fitting(run, room);
            if (fits == run.size()) break;
            // The extra byte lets a blank in column 66 count: "hello world" from column 61 has
            // room for 5, finds the blank at 5, and "world" starts the next row.
            const std::size_t blank = run.substr(0, fits + 1).rfind(' ');
            const bool at_blank = blank != std::string_view::npos;
            out.append(run.substr(0, at_blank ? blank : fits));
            out += "\r\n";
            run.remove_prefix(at_blank ? blank + 1 : fits);
            column = 1;
        }
        out.append(run);
        column += width(run);
        if (end == text.size()) break;
        out += text[end];
        if (text[end] == '\r') column = 1;
        text.remove_prefix(end + 1);
    }
    return out;
}

void Console::write_text(std::string_view text) {
    if (!addressable()) return cputs(text);
    // A column of 0 would give room for 66.
    cputs(kept_left_of_fields(text, static_cast<std::size_t>(std::max(1, wherex()))));
}

void vcprintf(const char* fmt, std::va_list ap) {
    if (!con) return;
    // Most texts have nothing to format.
    if (!std::strchr(fmt, '%')) return con->write_text(fmt);
    char small[256];
    std::va_list again;
    // Formatting uses up ap, so a second pass for a long text needs its own copy.
    va_copy(again, ap);
    const int n = format_text(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        con->write_text(std::string_view(small, n));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    format_text(big.data(), big.size(), fmt, again);
    va_end(again);
    big.resize(n);
    con->write_text(big);
}

void textcolor(int colour) {
    if (con) con->textcolor(colour);
}

void cprintf(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    vcprintf(fmt, ap);
    va_end(ap);
}

void cputs_radio(std::string_view bytes) {
    if (!con) return;
    std::string shown(bytes);
    for (char& ch : shown) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b < 0x20 || b > 0x7E) && b != '\r' && b != '\n') ch = static_cast<char>(0xFE);
    }
    // Not through vcprintf(), so a '%' from the radio is shown as it is.
    con->write_text(shown);
}

void console_refresh() {
    if (con) con->refresh();
}

std::optional<std::uint32_t> console_held_ms() { return con ? con->held_ms() : std::nullopt; }

void console_restore() {
    if (con) con->restore();
}

}  // namespace qorval
