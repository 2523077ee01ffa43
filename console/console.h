// SPDX-License-Identifier: MIT
// The text console seam. The program talks to the operator through the
// conio-style operations below, on an 80 x 25 screen with a scrolling window;
// positions are 1-based and relative to the window once one is set. Texts are
// bytes of the PC character set (code page 437): "\r" returns to column 1,
// "\n" moves one row down in the same column, "\a" sounds the bell, and the
// window scrolls when output passes its last row. An adapter never sends a
// control byte to the terminal raw. The program's texts (cprintf, the
// radio's texts) keep to columns 1 to 65 of each row on a console with
// status fields, continued on the next row where they would run on.
//
// An adapter may hold output back for a moment: the screen brings the
// terminal up to date at most five times a second while output flows.
// refresh() shows everything at once, and console_refresh() is the call the
// rest of the program makes where what the operator sees must be current:
// when the connection or the upload changes state, before a wait, after a
// key; the adapter's restore() shows the last of it at exit.
//
// Adapters: the ncurses screen (console/curses_console), the plain console
// for a standard output that is not a terminal (console/plain_console), the
// choice between the two on a terminal (console/terminal_console), and the
// test console (tests/support) that records what went where in which colour.
//
// Colours are the PC text colours by number, 0 to 15; adding 128 blinks.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorval {

// Key codes as getch() delivers them: an extended key comes as 0, then its
// scan code.
inline constexpr int key_esc = 27;
inline constexpr int key_extended = 0;
inline constexpr int scan_f8 = 0x42;
inline constexpr int scan_f9 = 0x43;
inline constexpr int scan_f10 = 0x44;

class Console {
public:
    virtual ~Console() = default;

    // Takes over the terminal. On failure returns false with a one-line
    // reason (for example a terminal smaller than 80 x 24).
    virtual bool open(std::string& why) = 0;
    // Gives the terminal back in its normal state; safe to call twice.
    virtual void restore() = 0;
    // False for a console without cursor addressing (the plain console):
    // the status fields are not drawn there.
    virtual bool addressable() const = 0;

    virtual void textcolor(int colour) = 0;
    virtual void textbackground(int colour) = 0;
    virtual void window(int left, int top, int right, int bottom) = 0;
    virtual void clrscr() = 0;
    virtual void clreol() = 0;
    virtual void gotoxy(int x, int y) = 0;
    virtual int wherex() = 0;
    virtual int wherey() = 0;
    virtual void cursor(bool visible) = 0;
    virtual void cputs(std::string_view bytes) = 0;
    // A text of the program at the cursor (cprintf and the radio's texts
    // come here): on a console with status fields fitted to the columns
    // left of them (kept_left_of_fields), then cputs.
    virtual void write_text(std::string_view text);
    // Shows at once whatever output is still held back.
    virtual void refresh() {}
    // Whether the window's cells from column x of row y show `bytes` in the
    // current colour already, so that writing them there again would change
    // nothing. An adapter that keeps no copy of what it shows says false.
    virtual bool holds(int, int, std::string_view) { return false; }
    // While output is held back: how long until the next look at the keys
    // shows it (0: it would now); none when nothing is held.
    virtual std::optional<std::uint32_t> held_ms() { return std::nullopt; }

    virtual bool kbhit() = 0;
    virtual int getch() = 0;
};

// The columns a line of the window may fill: from column 66 the status
// fields stand in the window's first rows, and every row of text scrolls
// through those.
inline constexpr std::size_t text_columns = 65;

// `text` as written from window column `column`, every row of it kept to
// columns 1 to 65: a run that would pass column 65 is broken at its last
// blank up to column 66 (the blank gives way to the line end), or cut
// after column 65 when it has none, and goes on in column 1 of the next
// row. Control bytes take no column; "\r" goes back to column 1.
std::string kept_left_of_fields(std::string_view text, std::size_t column);

// The console in use, set by the start-up once the screen is set up; null
// before that, when start-up messages go to standard output. Global because
// every layer writes to the screen and every exit path gives it back.
extern Console* con;

// Colour of the text that follows on `con`; nothing before the console is up.
void textcolor(int colour);

// Formatted output at the cursor of `con`.
void cprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vcprintf(const char* fmt, std::va_list ap);

// Output of bytes that came from the radio: printable ASCII, CR and LF pass;
// every other byte is shown as the small square 0xFE, so nothing the radio
// sends can act on the terminal.
void cputs_radio(std::string_view bytes);

// Brings the terminal up to date now, if a console is open.
void console_refresh();
// The open console's held_ms().
std::optional<std::uint32_t> console_held_ms();

// Gives the terminal back if a console is open (used by every exit path).
void console_restore();

}  // namespace qorval
