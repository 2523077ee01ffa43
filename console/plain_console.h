// SPDX-License-Identifier: MIT
// The console for a standard output that is not a terminal (a script, a
// service, CI). It writes the same texts as lines: it keeps the row being
// written and gives it out when the text moves to the next row, so "\r"
// returns to the start of the row (a text and its "\r\n" make one line),
// clear to end of line shortens the row, and a row of progress marks that is
// wiped leaves nothing behind. Lines are not broken at column 80. There is
// no cursor addressing, no colour and no status field. Bytes outside
// printable ASCII are written as their code page 437 character in UTF-8 (or
// an ASCII stand-in), never raw.
//
// Keys: when its keyboard (standard input) is a terminal, open() turns off
// the terminal's echo and line editing, and the keys are read as they come:
// Esc, and F8, F9 and F10 from the escape sequences terminals send for them
// (ESC [ 19 ~, 20 ~, 21 ~), as 0 and their scan code. restore() puts the
// terminal's settings back and drops what was typed but not read, so
// nothing reaches the shell afterwards. Without a terminal it reads none.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>

#include "console/console.h"

namespace qorval {

class PlainConsole : public Console {
public:
    // UTF-8 output when the user's locale uses it; keys from standard input
    // when it is a terminal.
    explicit PlainConsole(std::FILE* out);
    // Without keys.
    PlainConsole(std::FILE* out, bool utf8);
    // Keys from `keyboard` when it is a terminal.
    PlainConsole(std::FILE* out, bool utf8, int keyboard);
    ~PlainConsole() override;

    bool open(std::string& why) override;
    void restore() override;
    bool addressable() const override { return false; }

    void textcolor(int) override {}
    void textbackground(int) override {}
    void window(int, int, int, int) override {}
    void clrscr() override;
    void clreol() override;
    void gotoxy(int, int) override {}
    int wherex() override { return static_cast<int>(col_) + 1; }
    int wherey() override { return 1; }
    void cursor(bool) override {}
    void cputs(std::string_view bytes) override;

    bool kbhit() override;
    // The next key read; -1 when none has come (it never waits).
    int getch() override;

private:
    void put_line();
    void read_keys();
    bool more_within_a_moment();
    void take_keys();

    std::FILE* out_;
    bool utf8_;
    std::string row_;
    std::size_t col_ = 0;
    int keyboard_ = -1;
    bool raw_ = false;  // the keyboard's settings are ours until restore()
    termios saved_{};
    std::string typed_;  // bytes read, not yet keys
    std::deque<int> keys_;
    std::chrono::steady_clock::time_point last_read_{};
};

}  // namespace qorval
