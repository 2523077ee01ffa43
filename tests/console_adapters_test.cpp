// SPDX-License-Identifier: MIT
// The two real consoles: the plain console writing lines to a file, and the
// curses console, whose character and colour mappings are checked directly
// and whose terminal handling is run in a child on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "console/console.h"
#include "console/curses_console.h"
#include "console/plain_console.h"
#include "console/screen.h"

namespace qorval::test {
namespace {

// Collects everything `write` sends to a PlainConsole on a temporary file. The inner scope ends
// the console before the rewind, so whatever restore or the destructor still writes is read back
// too.
std::string plain_output(bool utf8, const std::function<void(PlainConsole&)>& write) {
    std::FILE* f = std::tmpfile();
    std::string out;
    {
        PlainConsole plain(f, utf8);
        write(plain);
        // Restoring twice must be harmless: a second newline or a repeated last row would break
        // the exact comparisons in the tests.
        plain.restore();
        plain.restore();
    }
    std::rewind(f);
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

TEST(PlainConsole, WritesTheScreenTextsAsLines) {
    const std::string out = plain_output(true, [](PlainConsole& c) {
        // The screen functions write through the global `con`, so it has to point here before
        // draw_banner and is cleared before the console goes out of scope.
        con = &c;
        draw_banner();
        c.cputs("Using COM1 at 9600 baud.\r\n");
        // Colour, bell and cursor position leave no trace in the file: "abc" is expected at the
        // start of its line in spite of column 50.
        c.textcolor(12);
        c.cputs("\a");
        c.gotoxy(50, 3);
        c.cputs("abc\n");    // a new row keeps the column, as on the screen
        c.cputs("def\r\n");  // and CR returns to its start
        c.cputs("1234567");
        // CR and "XY" turn the row into "XY34567" with the cursor on column 3; clreol then drops
        // "34567", so only "XY" goes out.
        c.cputs("\rXY");
        c.clreol();
        c.cputs("\r\n");
        c.cputs(std::string(85, '-'));  // a long line stays one line
        c.cputs("\r\n");
        c.cputs(std::string(5000, '='));  // a row that never ends goes out in pieces
        c.cputs("\r\n");
        c.cputs("unfinished");
        con = nullptr;
    });
    const std::string banner_end = "Press F10 to quit...\n";
    // An assertion rather than an expectation, because the offset computed next means nothing if
    // the banner is not found.
    ASSERT_NE(out.find(banner_end), std::string::npos) << out;
    // The 5000 equal signs come out as 4096 and 904, each piece with its own newline, and the
    // unfinished row gets one as well.
    EXPECT_EQ(out.substr(out.find(banner_end) + banner_end.size()),
              "Using COM1 at 9600 baud.\n"
              "abc\n"
              "   def\n"
              "XY\n" +
                  std::string(85, '-') + "\n" + std::string(4096, '=') + "\n" +
                  std::string(904, '=') + "\nunfinished\n");
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find('\a'), std::string::npos);
}

TEST(PlainConsole, WipedProgressRowsLeaveNothingAndTheFieldsAreNotDrawn) {
    const std::string out = plain_output(true, [](PlainConsole& c) {
        con = &c;
        c.cputs("before\r\n");
        // A progress row starts over after 78 marks, so 100 marks leave 22 standing, which the CR
        // and clreol below must wipe.
        for (int i = 0; i < 100; ++i) progress_mark(".");
        c.cputs("\r");
        c.clreol();
        DspComSts();
        DspBytesUploaded(99);
        c.cputs("after\r\n");
        con = nullptr;
    });
    EXPECT_EQ(out, "before\nafter\n");
}

TEST(PlainConsole, BytesOutsideAsciiAreNeverWrittenRaw) {
    const std::string bytes = "<\xFA\xFE\x1B\x7F\xC4>\r\n";
    EXPECT_EQ(plain_output(true, [&](PlainConsole& c) { c.cputs(bytes); }),
              "<\u00B7\u25A0\u2190\u2302\u2500>\n");
    // The backslash splits two question marks that would otherwise form a trigraph with the
    // following minus sign. Without UTF-8, ESC and DEL have no likeness and both become a question
    // mark.
    EXPECT_EQ(plain_output(false, [&](PlainConsole& c) { c.cputs(bytes); }), "<.#?\?->\n");
}

TEST(Cp437, TheTwoMarksAndTheBoxCharacters) {
    EXPECT_EQ(cp437_unicode(0xFA), U'\u00B7');
    EXPECT_EQ(cp437_unicode(0xFE), U'\u25A0');
    EXPECT_EQ(cp437_unicode(0xC4), U'\u2500');
    EXPECT_EQ(cp437_unicode(0xB3), U'\u2502');
    EXPECT_EQ(cp437_unicode(0xDA), U'\u250C');
    EXPECT_EQ(cp437_unicode(0xBC), U'\u255D');
    EXPECT_EQ(cp437_unicode(0x82), U'\u00E9');
    EXPECT_EQ(cp437_unicode('A'), U'A');
    EXPECT_EQ(cp437_ascii(0xFA), '.');
    EXPECT_EQ(cp437_ascii(0xFE), '#');
    EXPECT_EQ(cp437_ascii(0xC4), '-');
    EXPECT_EQ(cp437_ascii(0xB3), '|');
}

TEST(Cp437, NoByteMapsToAControlCharacter) {
    for (int b = 0; b < 256; ++b) {
        const char32_t u = cp437_unicode(static_cast<unsigned char>(b));
        // Rules out the control ranges below 0x20 and from 0x7F to 0x9F, where a terminal could
        // act on the character instead of showing it.
        EXPECT_TRUE(u >= 0x20 && u != 0x7F && !(u >= 0x80 && u < 0xA0)) << b;
        const char a = cp437_ascii(static_cast<unsigned char>(b));
        EXPECT_TRUE(a >= 0x20 && a <= 0x7E) << b;
        if (b >= 0x20 && b < 0x7F) {
            EXPECT_EQ(u, static_cast<char32_t>(b));
            EXPECT_EQ(a, static_cast<char>(b));
        }
    }
}

TEST(PcColours, BrightColoursAreBoldWithOnlyEightAndBlinkIsKept) {
    struct Case {
        int text, background, colours;
        TermColour want;
    };
    // The PC keeps blue in bit 0 and red in bit 2, terminals the reverse, so blue 1 becomes 4 and
    // cyan 3 becomes 6. Yellow 14 is 8 + 6: with 8 colours that gives 3 and bold, with 16 or more
    // 3 + 8 = 11. 140 is 128 + 12, the 128 asking for blink.
    const Case cases[] = {
        {7, 1, 8, {7, 4, false, false}},      // light grey on blue
        {14, 1, 8, {3, 4, true, false}},      // yellow: bold brown
        {14, 1, 256, {11, 4, false, false}},  // yellow as bright colour
        {12, 1, 8, {1, 4, true, false}},      // light red
        {9, 1, 16, {12, 4, false, false}},    // light blue
        {4, 1, 8, {1, 4, false, false}},      // red
        {3, 1, 8, {6, 4, false, false}},      // cyan
        {10, 1, 8, {2, 4, true, false}},      // light green
        {140, 1, 8, {1, 4, true, true}},      // blinking light red
    };
    for (const Case& c : cases) {
        const TermColour got = map_pc_colour(c.text, c.background, c.colours);
        EXPECT_EQ(got.fg, c.want.fg) << c.text;
        EXPECT_EQ(got.bg, c.want.bg) << c.text;
        EXPECT_EQ(got.bold, c.want.bold) << c.text;
        EXPECT_EQ(got.blink, c.want.blink) << c.text;
    }
}

// Runs `body` in a child whose standard input and output are a
// pseudo-terminal of the given size; returns the child's exit code and all
// it wrote to the terminal.
struct PtyRun {
    // Stays -1 when no pseudo-terminal could be set up or a signal ended the child, so a test
    // expecting 0 fails.
    int code = -1;
    std::string output;
};

// The body runs in a forked copy of the process: what it changes in memory is lost to the parent,
// and only its return value and terminal output come back.
PtyRun run_on_pty(int cols, int rows, const char* lang, const std::function<int()>& body) {
    PtyRun run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    const std::string slave_name = ptsname(master);
    const pid_t pid = fork();
    if (pid == 0) {
        // A new session detaches the child from the terminal the tests were started on.
        setsid();
        const int slave = ::open(slave_name.c_str(), O_RDWR);
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(cols);
        ioctl(slave, TIOCSWINSZ, &ws);
        dup2(slave, 0);
        dup2(slave, 1);
        setenv("TERM", "xterm", 1);
        setenv("LC_ALL", lang, 1);
        // Curses prefers these two variables to the window size set above, so inherited values
        // would defeat the size under test.
        unsetenv("LINES");
        unsetenv("COLUMNS");
        const int code = body();
        // _exit does not flush stdio, so buffered output would be lost without this; in return it
        // skips the exit handlers inherited from the test runner.
        std::fflush(stdout);
        _exit(code);
    }
    int status = 0;
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Output is read while the child runs, since a child that fills the terminal's buffer
        // would block and never exit if the parent only waited for it.
        if (poll(&p, 1, 100) > 0) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) run.output.append(buf, static_cast<std::size_t>(n));
            if (n > 0) continue;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) break;
    }
    // The child may have written more between the last read and its exit, so the rest is taken
    // until 50 ms pass in silence or the read fails.
    for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 50) > 0;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(CursesConsole, RefusesATerminalSmallerThan80By24) {
    struct Case {
        int cols, rows;
        const char* why;
    };
    // Each size falls short by one in a single dimension, so both limits are tested apart.
    const Case cases[] = {{79, 30, "The terminal is 79x30; the screen needs at least 80 x 24."},
                          {80, 23, "The terminal is 80x23; the screen needs at least 80 x 24."}};
    for (const Case& c : cases) {
        // Exit code 1 means the small terminal was accepted, 2 that the reason differs. Calling
        // restore after a refused open must do no harm.
        const PtyRun run = run_on_pty(c.cols, c.rows, "C.UTF-8", [&] {
            CursesConsole screen;
            std::string why;
            if (screen.open(why)) return 1;
            screen.restore();
            return why == c.why ? 0 : 2;
        });
        EXPECT_EQ(run.code, 0) << c.cols << "x" << c.rows;
    }
}

TEST(CursesConsole, ShowsThePcCharactersAndGivesTheTerminalBack) {
    struct Case {
        const char* lang;
        // cputs_radio turns the ESC into the square 0xFE, so the clear-screen sequence ends up as
        // readable text. The same byte given straight to cputs is drawn as its PC character, a
        // left arrow or a question mark.
        std::string shown, radio;
    };
    const Case cases[] = {{"C.UTF-8", "<\u00B7\u25A0\u2190>", "radio\u25A0[2J"},
                          {"C", "<.#?>", "radio#[2J"}};
    for (const Case& c : cases) {
        const PtyRun run = run_on_pty(80, 25, c.lang, [] {
            CursesConsole screen;
            std::string why;
            if (!screen.open(why)) return 1;
            con = &screen;
            draw_banner();
            cputs_radio("radio\x1B[2J\r\n");
            screen.cputs("<\xFA\xFE\x1B>");
            DspComSts();
            // The radio line moved the cursor to row 2 of the window and five characters followed,
            // hence column 6; DspComSts must put the cursor back there after drawing its field.
            if (screen.wherex() != 6 || screen.wherey() != 2) return 2;
            screen.restore();
            screen.restore();
            con = nullptr;
            return 0;
        });
        EXPECT_EQ(run.code, 0) << c.lang;
        EXPECT_NE(run.output.find(c.shown), std::string::npos) << c.lang;
        EXPECT_NE(run.output.find(c.radio), std::string::npos) << c.lang;
        EXPECT_NE(run.output.find("Press F10 to quit..."), std::string::npos);
    }
}

}  // namespace
}  // namespace qorval::test
