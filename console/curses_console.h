// SPDX-License-Identifier: MIT
// The screen on a terminal, over ncurses (wide build). It keeps the 80 x 25
// layout of the PC text screen at the top left of the terminal, with the
// text window, colours and cursor of the conio operations: positions are
// relative to the window, "\r" returns to column 1, "\n" moves one row down
// in the same column, writing past the last column wraps, and passing the
// last row scrolls the window alone. Bytes are code page 437: in a UTF-8
// locale they are shown as their Unicode characters, otherwise as ASCII
// stand-ins, so no control byte ever reaches the terminal. F8, F9 and F10
// arrive as 0 and their scan code, Esc at once as 27.
//
// How it works: every operation changes a copy of the PC screen kept here
// (a byte and a PC colour for each of the 80 x 25 cells), marking the cells
// that really changed. The terminal is brought up to date from that copy by
// one ncurses update: at most every 200 ms of the program's clock while
// output flows (output within 200 ms of the last update waits for the next
// output or look at the keys once they are up), at once on refresh(), on
// reading a key and on restore(), and never when nothing changed, so drawing
// the same text in place again costs nothing on the terminal; holds() tells
// from the copy whether it would. A terminal of 24
// rows shows the screen without its row 5, one of the empty rows between the
// banner and the window, so the window ends at the terminal's last row. A
// resize redraws the whole screen from the copy; while the terminal is
// smaller than 80 x 24 it shows one line asking for a larger one, and the
// program goes on unaware.
//
// The character and colour mappings are pure functions, so they can be
// checked without a terminal.
#pragma once

#include <memory>
#include <string>

#include "console/console.h"

namespace qorval {

// The character a code page 437 byte stands for. Never a control character:
// the glyphs of 0x01 to 0x1F and 0x7F are given, and 0x00 is a blank.
char32_t cp437_unicode(unsigned char byte);
// A printable ASCII stand-in (0x20 to 0x7E) for a terminal without Unicode.
char cp437_ascii(unsigned char byte);

// How a PC colour looks on a terminal with `colours` colours, in curses
// numbers (0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan,
// 7 white). With fewer than 16 colours the bright half is the normal colour
// in bold.
struct TermColour {
    int fg;
    int bg;
    bool bold;
    bool blink;
};
TermColour map_pc_colour(int text, int background, int colours);

class CursesConsole : public Console {
public:
    CursesConsole();
    ~CursesConsole() override;
    CursesConsole(const CursesConsole&) = delete;
    CursesConsole& operator=(const CursesConsole&) = delete;

    bool open(std::string& why) override;
    void restore() override;
    bool addressable() const override { return true; }

    void textcolor(int colour) override;
    void textbackground(int colour) override;
    void window(int left, int top, int right, int bottom) override;
    void clrscr() override;
    void clreol() override;
    void gotoxy(int x, int y) override;
    int wherex() override;
    int wherey() override;
    void cursor(bool visible) override;
    void cputs(std::string_view bytes) override;
    void refresh() override;
    bool holds(int x, int y, std::string_view bytes) override;
    std::optional<std::uint32_t> held_ms() override;

    bool kbhit() override;
    int getch() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qorval
