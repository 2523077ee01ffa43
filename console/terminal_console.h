// SPDX-License-Identifier: MIT
// The console for a standard output that is a terminal. open() takes the
// screen (console/curses_console) when the terminal can show it: at least
// 80 x 24, of a known type that can place the cursor. Otherwise it runs the
// plain console (console/plain_console) on the terminal, keys included, and
// says why in one line first; the program goes on either way. Every other
// operation goes to the console chosen.
#pragma once

#include <cstdio>
#include <string>

#include "console/console.h"
#include "console/curses_console.h"
#include "console/plain_console.h"

namespace qorval {

class TerminalConsole : public Console {
public:
    explicit TerminalConsole(std::FILE* out);

    bool open(std::string& why) override;
    void restore() override { active_->restore(); }
    bool addressable() const override { return active_->addressable(); }

    void textcolor(int colour) override { active_->textcolor(colour); }
    void textbackground(int colour) override { active_->textbackground(colour); }
    void window(int left, int top, int right, int bottom) override {
        active_->window(left, top, right, bottom);
    }
    void clrscr() override { active_->clrscr(); }
    void clreol() override { active_->clreol(); }
    void gotoxy(int x, int y) override { active_->gotoxy(x, y); }
    int wherex() override { return active_->wherex(); }
    int wherey() override { return active_->wherey(); }
    void cursor(bool visible) override { active_->cursor(visible); }
    void cputs(std::string_view bytes) override { active_->cputs(bytes); }
    void refresh() override { active_->refresh(); }
    bool holds(int x, int y, std::string_view bytes) override {
        return active_->holds(x, y, bytes);
    }
    std::optional<std::uint32_t> held_ms() override { return active_->held_ms(); }

    bool kbhit() override { return active_->kbhit(); }
    int getch() override { return active_->getch(); }

private:
    std::FILE* out_;
    CursesConsole screen_;
    PlainConsole plain_;
    Console* active_;
};

}  // namespace qorval
