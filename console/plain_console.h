// The console for a standard output that is not a terminal (a script, a
// service, CI). It writes the same texts as lines: it keeps the row being
// written and gives it out when the text moves to the next row, so "\r"
// returns to the start of the row (a text and its "\r\n" make one line),
// clear to end of line shortens the row, and a row of progress marks that is
// wiped leaves nothing behind. Lines are not broken at column 80. There is no cursor addressing, no
// colour and no status field, and it reads no keys. Bytes outside printable ASCII are written as
// their code page 437 character in UTF-8 (or an ASCII stand-in), never raw.
#pragma once

#include <cstdio>
#include <string>

#include "console/console.h"

namespace qorval {

class PlainConsole : public Console {
public:
    // UTF-8 output when the user's locale uses it.
    explicit PlainConsole(std::FILE* out);
    PlainConsole(std::FILE* out, bool utf8);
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

    bool kbhit() override { return false; }
    int getch() override { return -1; }

private:
    void put_line();

    std::FILE* out_;
    bool utf8_;
    std::string row_;
    std::size_t col_ = 0;
};

}  // namespace qorval
