// SPDX-License-Identifier: MIT
// The consoles on a real terminal: each case runs in a child whose terminal
// is a pseudo-terminal, and stops at steps where the test looks at what the
// terminal shows. The screen is checked through a terminal type of our own
// that has only cursor addressing and clearing, so a small emulator here can
// rebuild the terminal's rows from what the child wrote; on a resize the
// emulator starts from blank rows, so whatever shows afterwards was drawn
// again by the child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/curses_console.h"
#include "console/plain_console.h"
#include "console/screen.h"
#include "console/terminal_console.h"
#include "control/mainloop.h"
#include "ftl0/upload.h"
#include "support/harness.h"
#include "tnc/frames.h"
#include "tnc/receiver.h"
#include "tnc/serial.h"

namespace qorval::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto patience = std::chrono::seconds(10);

// The rows of a terminal that knows cursor addressing (ESC [ r ; c H),
// home, clear (ESC [ 2 J), CR, LF and BS; any other control sequence is
// noted as unknown.
class Terminal {
public:
    Terminal(int cols, int rows) { resize(cols, rows); }

    void resize(int cols, int rows) {
        cols_ = cols;
        rows_ = rows;
        cells_.assign(rows, std::vector<std::string>(cols, " "));
        row_ = col_ = 0;
    }

    void feed(const std::string& bytes) {
        for (char ch : bytes) take(static_cast<unsigned char>(ch));
    }

    // Row 1 to rows, as text with the trailing blanks cut.
    std::string row(int r) const {
        std::string text;
        for (const std::string& c : cells_[r - 1]) text += c;
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
    std::string unknown;

private:
    void take(unsigned char b) {
        if (!sequence_.empty()) {
            sequence_ += static_cast<char>(b);
            if (sequence_.size() == 2 && b != '[') {
                unknown += sequence_;
                sequence_.clear();
            } else if (sequence_.size() > 2 && b >= 0x40 && b <= 0x7E) {
                control(sequence_);
                sequence_.clear();
            }
            return;
        }
        if (!utf8_.empty() || b >= 0xC0) {
            utf8_ += static_cast<char>(b);
            const unsigned char lead = static_cast<unsigned char>(utf8_[0]);
            const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            if (utf8_.size() == need) {
                put(utf8_);
                utf8_.clear();
            }
            return;
        }
        switch (b) {
            case 0x1B: sequence_ = "\x1B"; break;
            case '\r': col_ = 0; break;
            case '\n':
                if (row_ < rows_ - 1) ++row_;
                break;
            case '\b':
                if (col_ > 0) --col_;
                break;
            case '\a': break;
            default:
                if (b >= 0x20 && b < 0x7F)
                    put(std::string(1, static_cast<char>(b)));
                else
                    unknown += "<" + std::to_string(b) + ">";
                break;
        }
    }

    void put(const std::string& glyph) {
        cells_[row_][col_] = glyph;
        if (col_ < cols_ - 1) ++col_;
    }

    void control(const std::string& s) {
        const std::string body = s.substr(2, s.size() - 3);
        const char final = s.back();
        if (final == 'H') {
            int r = 1, c = 1;
            if (!body.empty() && std::sscanf(body.c_str(), "%d;%d", &r, &c) != 2) unknown += s;
            row_ = std::min(std::max(r, 1), rows_) - 1;
            col_ = std::min(std::max(c, 1), cols_) - 1;
        } else if (final == 'J' && body == "2") {
            for (auto& line : cells_) line.assign(cols_, " ");
        } else {
            unknown += s;
        }
    }

    int cols_ = 0, rows_ = 0, row_ = 0, col_ = 0;
    std::vector<std::vector<std::string>> cells_;
    std::string sequence_, utf8_;
};

// Compiles the terminal type "qorval-test" into `dir` (TERMINFO).
bool make_terminal_type(const std::filesystem::path& dir) {
    const std::filesystem::path source = dir / "qorval-test.src";
    write_file(source,
               "qorval-test|addressing and clearing only,\n"
               "\tcols#80, lines#24,\n"
               "\tbel=^G, clear=\\E[H\\E[2J, cr=\\r, cup=\\E[%i%p1%d;%p2%dH,\n");
    const std::string command =
        "tic -o '" + dir.string() + "' '" + source.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A child on a pseudo-terminal that stops at each step() until the test
// lets it go on.
class PtyChild {
public:
    struct Env {
        const char* term;
        const char* terminfo;  // or null
    };
    // `body` runs in the child with `step` to call; its result is the exit
    // code.
    PtyChild(int cols, int rows, Env env,
             const std::function<int(const std::function<void()>& step)>& body)
        : screen(cols, rows) {
        int up[2], down[2];
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        if (pipe(up) != 0 || pipe(down) != 0) return;
        const std::string slave_name = ptsname(master_);
        set_size(cols, rows);
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            setsid();
            const int slave = ::open(slave_name.c_str(), O_RDWR);
            dup2(slave, 0);
            dup2(slave, 1);
            setenv("TERM", env.term, 1);
            if (env.terminfo)
                setenv("TERMINFO", env.terminfo, 1);
            else
                unsetenv("TERMINFO");
            setenv("LC_ALL", "C.UTF-8", 1);
            unsetenv("LINES");
            unsetenv("COLUMNS");
            const int to_test = up[1], from_test = down[0];
            const auto step = [to_test, from_test] {
                std::fflush(stdout);
                char b = 's';
                if (write(to_test, &b, 1) != 1) _exit(90);
                while (read(from_test, &b, 1) != 1)
                    if (errno != EINTR) _exit(91);
            };
            const int code = body(step);
            std::fflush(stdout);
            _exit(code);
        }
        close(up[1]);
        close(down[0]);
        steps_ = up[0];
        go_ = down[1];
    }

    ~PtyChild() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, steps_, go_})
            if (fd >= 0) close(fd);
    }

    bool started() const { return pid_ > 0; }

    // Reads what the child writes until it reaches its next step (true) or
    // ends (false); `fresh` holds what came meanwhile.
    bool until_step() {
        fresh.clear();
        const auto give_up = Clock::now() + patience;
        while (Clock::now() < give_up) {
            pollfd p[2] = {{master_, POLLIN, 0}, {steps_, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0) continue;
            if (p[0].revents & POLLIN) {
                take();
                continue;
            }
            if (p[1].revents & (POLLIN | POLLHUP)) {
                char b;
                const bool stepped = read(steps_, &b, 1) == 1;
                drain();
                return stepped;
            }
            if (p[0].revents & (POLLHUP | POLLERR)) return false;
        }
        ADD_FAILURE() << "the child did not reach its step in time";
        return false;
    }

    // Keys typed on the terminal.
    void type(const std::string& keys) {
        EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    void go() {
        const char b = 'g';
        EXPECT_EQ(write(go_, &b, 1), 1);
    }

    // The terminal changes size: the child gets SIGWINCH, and the emulator
    // starts blank.
    void resize(int cols, int rows) {
        screen.resize(cols, rows);
        set_size(cols, rows);
    }

    int finish() {
        go();
        const auto give_up = Clock::now() + patience;
        int status = 0;
        while (Clock::now() < give_up) {
            drain();
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                drain();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "the child did not end in time";
        return -1;
    }

    Terminal screen;
    std::string fresh, all;

private:
    void set_size(int cols, int rows) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        ioctl(master_, TIOCSWINSZ, &ws);
    }
    bool take() {
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        const std::string got(buf, static_cast<std::size_t>(n));
        fresh += got;
        all += got;
        screen.feed(got);
        return true;
    }
    void drain() {
        for (pollfd p{master_, POLLIN, 0}; poll(&p, 1, 30) > 0 && take();) {
        }
    }

    int master_ = -1, steps_ = -1, go_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
};

// Lets a resize reach the screen: the keyboard is where curses hears of it.
void look_at_keys(Console& c) {
    for (int i = 0; i < 20; ++i) {
        c.kbhit();
        usleep(2000);
    }
}

class TerminalTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_TRUE(make_terminal_type(dir.path())) << "tic is needed for these tests";
    }
    PtyChild::Env ours() const { return {"qorval-test", terminfo_.c_str()}; }
    std::string field(const Terminal& t, int row) const {
        const std::string text = t.row(row);
        return text.size() > 65 ? text.substr(65) : "";
    }

private:
    std::string terminfo_ = dir.path().string();
};

TEST_F(TerminalTest, TheScreenFits80By24AndIsDrawnAgainAfterEveryResize) {
    take_free_count(512);
    PtyChild child(80, 24, ours(), [](const std::function<void()>& step) {
        CursesConsole screen;
        std::string why;
        if (!screen.open(why)) return 1;
        con = &screen;
        draw_banner();
        for (int i = 1; i <= 20; ++i) cprintf("line %02d\r\n", i);
        cprintf("line 21");
        DspComSts();
        DspBytesUploaded(4321);
        screen.refresh();
        step();
        // Too small for a while: the program goes on writing.
        look_at_keys(screen);
        cprintf("\r\nline 22");
        DspComSts();
        DspBytesUploaded(4400);
        screen.refresh();
        step();
        look_at_keys(screen);
        screen.refresh();
        step();
        screen.restore();
        return 0;
    });
    ASSERT_TRUE(child.started());

    // 80 x 24: the banner, then the window of 14 rows ending at row 24.
    ASSERT_TRUE(child.until_step());
    Terminal& t = child.screen;
    EXPECT_EQ(t.row(1), "qorval - PACSAT FTL0 file upload through a TNC in host mode");
    EXPECT_EQ(t.row(3), std::string("Version ") + QORVAL_VERSION);
    EXPECT_EQ(t.row(4), "Press F10 to quit...");
    for (int r = 5; r <= 10; ++r) EXPECT_EQ(t.row(r), "") << r;
    EXPECT_EQ(t.row(11).substr(0, 7), "line 08");
    EXPECT_EQ(field(t, 11), "CTS DSR     512");
    EXPECT_EQ(t.row(12).substr(0, 7), "line 09");
    EXPECT_EQ(field(t, 12), "4321 bytes");
    EXPECT_EQ(t.row(23), "line 20");
    EXPECT_EQ(t.row(24), "line 21");

    // Too small: one line asking for more, nothing else.
    child.resize(70, 20);
    child.go();
    ASSERT_TRUE(child.until_step());
    EXPECT_EQ(t.row(1), "Please make the terminal at least 80 x 24 (it is 70x20).");
    for (int r = 2; r <= 20; ++r) EXPECT_EQ(t.row(r), "") << r;

    // 80 x 25: every row drawn again, with what was written meanwhile.
    child.resize(80, 25);
    child.go();
    ASSERT_TRUE(child.until_step());
    EXPECT_EQ(t.row(1), "qorval - PACSAT FTL0 file upload through a TNC in host mode");
    EXPECT_EQ(t.row(4), "Press F10 to quit...");
    for (int r = 5; r <= 11; ++r) EXPECT_EQ(t.row(r), "") << r;
    EXPECT_EQ(t.row(12).substr(0, 7), "line 09");
    EXPECT_EQ(field(t, 12), "CTS DSR     512");
    EXPECT_EQ(field(t, 13), "4400 bytes");
    EXPECT_EQ(t.row(24), "line 21");
    EXPECT_EQ(t.row(25), "line 22");

    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(t.unknown, "");
}

// While data flows the terminal is brought up to date at most every 200 ms
// of the program's clock, and the last value shows at the first look after
// that; before a wait everything shows at once; with nothing changed,
// nothing reaches the terminal.
TEST_F(TerminalTest, FieldsShowAtMostFiveTimesASecondAndAtOnceBeforeAWait) {
    take_free_count(512);
    constexpr int frames = 20;
    PtyChild child(80, 25, ours(), [this](const std::function<void()>& step) {
        CursesConsole screen;
        std::string why;
        if (!screen.open(why)) return 1;
        con = &screen;
        draw_banner();
        std::uint32_t sent = 0;  // the byte count a file's packets add to
        DspComSts();
        DspBytesUploaded(sent);
        screen.refresh();
        step();
        // Nothing changes: nothing may reach the terminal.
        for (int i = 0; i < 1000; ++i) {
            DspComSts();
            DspBytesUploaded(sent);
            screen.kbhit();
        }
        delay(10);
        step();
        // Data flows: a frame of 100 bytes every 20 ms, for 400 ms.
        std::uint8_t data[100];
        for (std::uint8_t& b : data) b = 'A';
        for (int i = 0; i < frames; ++i) {
            asputb(port, data, sizeof data, ByteCount{sent, true});
            screen.kbhit();
            step();
            clock.now += 20;
        }
        // The flow has stopped: the last count shows once its time is up.
        clock.now += 200;
        screen.kbhit();
        step();
        DspBytesUploaded(776);
        DspBytesUploaded(777);
        delay(10);
        step();
        screen.restore();
        return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.until_step());
    Terminal& t = child.screen;
    EXPECT_EQ(field(t, 12), "CTS DSR     512");
    EXPECT_EQ(field(t, 13), "0 bytes");

    child.go();
    ASSERT_TRUE(child.until_step());
    EXPECT_EQ(child.fresh, "") << "drawn with nothing changed";

    // The last update was at the refresh; 200 ms after it, at the 11th
    // frame, comes the one update of the flow.
    std::vector<std::string> shown;
    for (int i = 0; i < frames; ++i) {
        child.go();
        ASSERT_TRUE(child.until_step());
        if (!child.fresh.empty()) shown.push_back(std::to_string(i + 1) + ": " + field(t, 13));
    }
    EXPECT_EQ(shown, std::vector<std::string>{"11: 1100 bytes"});

    child.go();
    ASSERT_TRUE(child.until_step());
    EXPECT_EQ(field(t, 13), "2000 bytes");

    child.go();
    ASSERT_TRUE(child.until_step());
    EXPECT_EQ(field(t, 13), "777 bytes");

    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(t.unknown, "");
}

TEST_F(TerminalTest, AShorterFieldLeavesNothingOfTheLongerOneBehind) {
    line.lines = modem_cts | modem_dsr;
    PtyChild child(80, 25, ours(), [](const std::function<void()>& step) {
        CursesConsole screen;
        std::string why;
        if (!screen.open(why)) return 1;
        con = &screen;
        draw_banner();
        take_free_count(1510);
        DspComSts();
        DspBytesUploaded(123456);
        screen.refresh();
        take_free_count(510);
        DspComSts();
        DspBytesUploaded(0);
        screen.refresh();
        step();
        screen.restore();
        return 0;
    });
    ASSERT_TRUE(child.until_step());
    EXPECT_EQ(child.screen.row(12), std::string(65, ' ') + "CTS DSR     510");
    EXPECT_EQ(child.screen.row(13), std::string(65, ' ') + "0 bytes");
    EXPECT_EQ(child.finish(), 0);
}

// A terminal that cannot show the screen gets the plain console: one line
// saying why, then the texts as lines, no control sequence at all.
TEST_F(TerminalTest, WithoutTheScreenTheRunGoesOnInPlainLines) {
    struct Case {
        const char* term;
        int cols, rows;
        std::string notice;
    };
    const Case cases[] = {
        {"dumb", 80, 25, "The terminal (TERM=dumb) cannot place the cursor. Writing plain lines."},
        {"qorval-no-such-terminal", 80, 25,
         "The terminal type (TERM=qorval-no-such-terminal) is not known. Writing plain lines."},
        {"xterm", 70, 20,
         "The terminal is 70x20; the screen needs at least 80 x 24. Writing plain lines."},
    };
    for (const Case& c : cases) {
        PtyChild child(c.cols, c.rows, {c.term, nullptr}, [](const std::function<void()>&) {
            TerminalConsole terminal(stdout);
            std::string why;
            if (!terminal.open(why) || terminal.addressable()) return 1;
            con = &terminal;
            draw_banner();
            cprintf("after the banner\r\n");
            DspComSts();
            terminal.restore();
            con = nullptr;
            return 0;
        });
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.finish(), 0) << c.term;
        const std::string& out = child.all;
        EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.notice + "\r\n") << c.term;
        EXPECT_NE(out.find("\r\nPress F10 to quit...\r\nafter the banner\r\n"), std::string::npos)
            << out;
        EXPECT_EQ(out.find('\x1B'), std::string::npos) << c.term;
    }
}

// The plain console on a terminal reads the keys without echo, drops
// sequences it has no key for, and gives the terminal back as it was, with
// nothing typed left over for the shell.
TEST_F(TerminalTest, ThePlainConsoleReadsKeysFromATerminalAndGivesItBack) {
    PtyChild child(80, 25, {"xterm", nullptr}, [](const std::function<void()>& step) {
        termios before{};
        tcgetattr(0, &before);
        std::FILE* out = std::tmpfile();
        PlainConsole plain(out, true, 0);
        std::string why;
        plain.open(why);
        termios during{};
        tcgetattr(0, &during);
        if (during.c_lflag & (ECHO | ICANON)) return 2;
        step();
        const std::vector<int> want = {0, scan_f9, 'a', 0, scan_f8, 0, scan_f10, 'b', 27};
        std::vector<int> got;
        const auto give_up = Clock::now() + patience;
        while (got.size() < want.size() && Clock::now() < give_up) {
            if (plain.kbhit())
                got.push_back(plain.getch());
            else
                usleep(2000);
        }
        if (got != want) return 3;
        step();
        usleep(100000);  // what the test types now stays unread
        plain.restore();
        termios after{};
        tcgetattr(0, &after);
        if ((after.c_lflag & (ECHO | ICANON)) != (before.c_lflag & (ECHO | ICANON))) return 4;
        const int flags = fcntl(0, F_GETFL);
        fcntl(0, F_SETFL, flags | O_NONBLOCK);
        char left;
        if (read(0, &left, 1) > 0) return 5;
        return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.until_step());
    // F9, a, F8, an arrow, F10, b, then Esc alone.
    const std::string typed = "\x1B[20~a\x1B[19~\x1B[A\x1B[21~b\x1B";
    child.type(typed);
    child.go();
    ASSERT_TRUE(child.until_step());
    EXPECT_EQ(child.fresh.find("a"), std::string::npos) << "echoed: " << child.fresh;
    child.type("left over");
    EXPECT_EQ(child.finish(), 0);
}

}  // namespace
}  // namespace qorval::test
