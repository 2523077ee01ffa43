// SPDX-License-Identifier: MIT
// The screen functions against the test console: banner layout, the status
// fields drawn in place, the waiting dots and progress rows, and the F8/F9
// reports.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/screen.h"
#include "ftl0/upload.h"
#include "support/harness.h"
#include "tnc/serial.h"

namespace qorval::test {
namespace {

// Writes are stamped with the clock, so the timing of the dots can be read.
class StampingConsole : public TestConsole {
public:
    explicit StampingConsole(ManualClock& clock) : clock_(clock) {}
    std::vector<std::uint32_t> dot_times;
    void cputs(std::string_view bytes) override {
        if (bytes == ".") dot_times.push_back(clock_.now);
        TestConsole::cputs(bytes);
    }

private:
    ManualClock& clock_;
};

class ScreenTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        draw_banner();
        screen.transcript.clear();
    }
    std::string window_row(int row) const { return screen.row(11 + row); }
};

TEST_F(ScreenTest, RadioBytesOutsidePrintableAsciiBecomeSquares) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    cputs_radio(all);
    const std::string shown = screen.all_text();
    ASSERT_EQ(shown.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        const bool passes = (b >= 0x20 && b <= 0x7E) || b == '\r' || b == '\n';
        EXPECT_EQ(static_cast<unsigned char>(shown[b]), passes ? b : 0xFE) << b;
    }
}

// A row of the window holds text in columns 1 to 65 only: a longer run is
// broken at its last blank up to column 66, or cut after column 65.
TEST(WindowText, RowsStopShortOfTheStatusFields) {
    const std::string fifty_five(55, 'a'), sixty(60, 'a'), seventy(70, 'b');
    const struct {
        std::string text;
        std::size_t column;
        std::string rows;
    } cases[] = {
        {"short line\r\n", 1, "short line\r\n"},
        {std::string(65, 'x') + "\r\n", 1, std::string(65, 'x') + "\r\n"},
        {fifty_five + " word1 word2\r\n", 1, fifty_five + " word1\r\nword2\r\n"},
        // A blank in column 66 itself: the row is full without it.
        {std::string(65, 'x') + " tail", 1, std::string(65, 'x') + "\r\ntail"},
        // No blank: cut after column 65, and again on the next row.
        {seventy + seventy, 1,
         seventy.substr(0, 65) + "\r\n" + std::string(65, 'b') + "\r\n" + std::string(10, 'b')},
        // From column 60 there are six columns left.
        {"abc defg hij", 60, "abc\r\ndefg hij"},
        {"abcdefgh", 66, "\r\nabcdefgh"},
        // A CR starts the row again; LF keeps the column; control bytes
        // take none.
        {"\a" + sixty + "\r" + sixty + " abcdef", 1, "\a" + sixty + "\r" + sixty + "\r\nabcdef"},
        {sixty + "\n" + "abcde fg", 1, sixty + "\n" + "abcde\r\nfg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kept_left_of_fields(c.text, c.column), c.rows) << c.text << " from " << c.column;
}

// The program's texts reach the window fitted, and the transcript keeps
// them as written; a console without fields gets them as they are.
TEST_F(ScreenTest, ProgramTextsAreFittedOnTheScreenOnly) {
    const std::string text =
        "Using /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0 at 9600 baud.";
    cprintf("%s\r\n", text.c_str());
    cputs_radio("QQ9BBS-12>BBSTAT:Open: A QQ2XYZ QQ3ABC QQ4DEF QQ5GHI QQ6JKL QQ7MNO QQ8PQR\r\n");
    // No blank in the path: the first row holds "Using" alone.
    EXPECT_EQ(window_row(1).substr(0, 6), "Using ");
    EXPECT_EQ(window_row(2).substr(0, 66),
              "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0 at ");
    EXPECT_EQ(window_row(3).substr(0, 11), "9600 baud. ");
    EXPECT_EQ(window_row(4).substr(0, 66),
              "QQ9BBS-12>BBSTAT:Open: A QQ2XYZ QQ3ABC QQ4DEF QQ5GHI QQ6JKL       ");
    EXPECT_EQ(window_row(5).substr(0, 14), "QQ7MNO QQ8PQR ");
    for (int row = 1; row <= 5; ++row)
        EXPECT_EQ(window_row(row).substr(65), std::string(15, ' ')) << row;
    EXPECT_EQ(screen.all_text(), text + "\r\n" +
                                     "QQ9BBS-12>BBSTAT:Open: A QQ2XYZ QQ3ABC QQ4DEF QQ5GHI QQ6JKL "
                                     "QQ7MNO QQ8PQR\r\n");

    screen.plain = true;
    screen.transcript.clear();
    cprintf("%s\r\n", text.c_str());
    EXPECT_EQ(screen.all_text(), text + "\r\n");
}

TEST_F(ScreenTest, BannerFillsTheTopRowsAndLeavesTheWindowBelow) {
    TestConsole fresh;
    con = &fresh;
    draw_banner();
    EXPECT_EQ(fresh.background, 1);
    EXPECT_EQ(fresh.colours[0][0], 14);
    EXPECT_NE(fresh.row(1).find("qorval"), std::string::npos);
    EXPECT_EQ(fresh.row(2), std::string(80, ' '));
    EXPECT_NE(fresh.row(3).find(QORVAL_VERSION), std::string::npos);
    EXPECT_EQ(fresh.row(4).substr(0, 20), "Press F10 to quit...");
    EXPECT_EQ(fresh.colours[3][0], 12);
    for (int r = 5; r <= 25; ++r) EXPECT_EQ(fresh.row(r), std::string(80, ' ')) << r;
    EXPECT_EQ(fresh.text_in(12), "Press F10 to quit...\n\r");
    EXPECT_EQ(fresh.colour, 7);
    EXPECT_EQ(std::vector<int>({fresh.left, fresh.top, fresh.right, fresh.bottom}),
              std::vector<int>({1, 12, 80, 25}));
    EXPECT_EQ(fresh.wherex(), 1);
    EXPECT_EQ(fresh.wherey(), 1);
}

TEST_F(ScreenTest, ComStatusFieldIsDrawnAtTopRightAndTheCursorReturns) {
    struct Case {
        unsigned lines;
        int free;
        const char* field;
    };
    const Case cases[] = {
        {modem_cts | modem_dsr, 512, "CTS DSR     512"},
        {modem_dsr | modem_dcd, -99, "    DSR DCD -99"},
        {0, 7, "              7"},
    };
    for (const Case& c : cases) {
        line.lines = c.lines;
        take_free_count(c.free);
        screen.gotoxy(40, 9);
        DspComSts();
        EXPECT_EQ(window_row(1).substr(65), c.field);
        EXPECT_EQ(screen.wherex(), 40);
        EXPECT_EQ(screen.wherey(), 9);
        EXPECT_TRUE(screen.cursor_visible);
    }
    EXPECT_EQ(window_row(1).substr(0, 65), std::string(65, ' '));

    // A four-digit count moves the field left rather than wrapping.
    line.lines = modem_cts | modem_dsr;
    take_free_count(2000);
    DspComSts();
    EXPECT_EQ(window_row(1).substr(64), "CTS DSR     2000");
    EXPECT_EQ(window_row(2), std::string(80, ' '));
}

TEST_F(ScreenTest, ByteCounterIsDrawnOnTheSecondRowAndScrollsAwayWithTheText) {
    screen.gotoxy(5, 14);
    DspBytesUploaded(123456);
    EXPECT_EQ(window_row(2).substr(65), "123456 bytes   ");
    EXPECT_EQ(screen.wherex(), 5);
    EXPECT_EQ(screen.wherey(), 14);
    cprintf("\r\n");  // the window scrolls: the old copy moves up a row
    EXPECT_EQ(window_row(1).substr(65, 12), "123456 bytes");
}

// A field as long as to reach column 80 starts left of column 66; drawn
// shorter again, it stands at column 66 with nothing of the longer text left
// on either side, and a long one after a short one covers it whole.
TEST_F(ScreenTest, AFieldRedrawnShorterAfterReachingColumnEightyLeavesNothingBehind) {
    struct Step {
        std::uint32_t bytes;
        const char* row;  // columns 61 to 80
    } steps[] = {
        {7, "     7 bytes        "},           {4294967295u, "    4294967295 bytes"},
        {7, "     7 bytes        "},           {123456789, "     123456789 bytes"},
        {4294967295u, "    4294967295 bytes"}, {12, "     12 bytes       "},
    };
    for (const Step& st : steps) {
        DspBytesUploaded(st.bytes);
        EXPECT_EQ(window_row(2).substr(60), st.row) << st.bytes;
    }
}

// A field whose text did not change is written again only where the
// console no longer shows it: after the window scrolled it away, text was
// written over it, or the colour is another.
TEST_F(ScreenTest, AFieldIsWrittenOnlyWhenItsTextChangedOrIsNoLongerShown) {
    screen.keeps_cells = true;
    line.lines = modem_cts | modem_dsr;
    take_free_count(512);
    const auto writes = [&] {
        const std::size_t n = screen.transcript.size();
        screen.transcript.clear();
        return n;
    };
    struct Case {
        const char* what;
        std::function<void()> before;
        std::size_t written;  // pieces DspComSts and DspBytesUploaded write
    };
    const Case cases[] = {
        {"the first time", [] {}, 2},
        {"nothing changed", [] {}, 0},
        {"the count changed", [] { take_free_count(462); }, 1},
        {"the bytes changed", [] { upload_test_statistics(0, 128); }, 1},
        {"the window scrolled",
         [&] {
             screen.gotoxy(1, 14);
             cprintf("\r\n");
         },
         2},
        // Progress marks, which run to column 78 (the program's texts keep
        // left of the fields).
        {"marks over the byte field",
         [&] {
             screen.gotoxy(70, 2);
             screen.cputs("..");
         },
         1},
        {"another colour", [] { textcolor(12); }, 2},
        {"the colour back", [] { textcolor(7); }, 2},
        {"all as it stands", [] {}, 0},
    };
    for (const Case& c : cases) {
        c.before();
        writes();
        screen.gotoxy(3, 9);
        DspComSts();
        DspBytesUploaded(upload_total_bytes());
        EXPECT_EQ(writes(), c.written) << c.what;
        EXPECT_EQ(window_row(1).substr(65), "CTS DSR     " + std::to_string(upload_zfree()))
            << c.what;
        const std::string bytes = std::to_string(upload_total_bytes()) + " bytes";
        EXPECT_EQ(window_row(2).substr(65, bytes.size()), bytes) << c.what;
        EXPECT_EQ(screen.wherex(), 3) << c.what;
        EXPECT_EQ(screen.wherey(), 9) << c.what;
    }
}

// How long the run has waited for the server's status: the third field, in
// whole minutes, looked at once a second at most; printed as lines, a line
// for each whole minute and no more.
TEST_F(ScreenTest, TheWaitForTheServersStatusIsShownWithItsLength) {
    screen.keeps_cells = true;
    const struct {
        std::uint32_t at_ms;
        const char* shown;  // "": nothing written since the step before
    } steps[] = {
        {0, "waiting <1 min"},
        {999, ""},   // within the second: not looked at
        {1000, ""},  // looked at, unchanged
        {59000, ""},
        {59999, ""},
        {60000, "waiting 1 min"},
        {61000, ""},
        {12 * 60000 + 5000, "waiting 12 min"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at_ms);
        clock.now = step.at_ms;
        screen.transcript.clear();
        DspWaiting(0u);
        if (*step.shown == '\0') {
            EXPECT_TRUE(screen.transcript.empty());
            continue;
        }
        const std::string field = std::string(step.shown);
        EXPECT_EQ(window_row(3),
                  std::string(65, ' ') + field + std::string(15 - field.size(), ' '));
    }
    // Scrolled away, it is back at the next look.
    screen.gotoxy(1, 14);
    cprintf("\r\n");
    clock.now += 1000;
    DspWaiting(0u);
    EXPECT_EQ(window_row(3).substr(65), "waiting 12 min ");
    // The next change is due at the next whole minute.
    clock.now = 1500;
    EXPECT_EQ(waiting_next_due(0), 60000);
    clock.now = 61500;
    EXPECT_EQ(waiting_next_due(0), 120000);
    // The wait over: the field is blanked.
    DspWaiting(std::nullopt);
    EXPECT_EQ(window_row(3), std::string(80, ' '));

    screen.plain = true;
    screen.transcript.clear();
    for (std::uint32_t at = 0; at <= 3 * 60000; at += 500) {
        clock.now = at;
        DspWaiting(0u);
    }
    EXPECT_EQ(screen.all_text(),
              "Waiting for the server's status: 1 min.\r\n"
              "Waiting for the server's status: 2 min.\r\n"
              "Waiting for the server's status: 3 min.\r\n");
    clock.now = 3 * 60000 + 500;
    EXPECT_EQ(waiting_next_due(0), 4 * 60000);
}

TEST_F(ScreenTest, StatusFieldsAreNotDrawnOnAPlainConsole) {
    screen.plain = true;
    DspComSts();
    DspBytesUploaded(10);
    EXPECT_TRUE(screen.transcript.empty());
}

TEST_F(ScreenTest, DelaydotWaitsTheRemainderFirstThenSeventyNineSteps) {
    struct Case {
        std::uint16_t ms;
        std::uint32_t first_wait, step;
    };
    for (const Case c : {Case{1000, 52, 12}, Case{500, 26, 6}, Case{50, 50, 0}}) {
        StampingConsole timed(clock);
        con = &timed;
        timed.window(1, 12, 80, 25);
        timed.gotoxy(30, 3);
        timed.cputs("old text");
        const std::uint32_t t0 = clock.now;
        delaydot(c.ms);
        ASSERT_EQ(timed.dot_times.size(), 79u);
        EXPECT_EQ(timed.dot_times.front(), t0 + c.first_wait + c.step) << c.ms;
        EXPECT_EQ(timed.dot_times.back(), t0 + c.ms) << c.ms;
        EXPECT_EQ(clock.now, t0 + c.ms);
        EXPECT_EQ(timed.wherex(), 1);
        EXPECT_EQ(timed.wherey(), 3);
        EXPECT_EQ(timed.row(14), std::string(80, ' ')) << "row wiped, old text included";
    }
}

TEST_F(ScreenTest, ProgressRowHoldsAtMostSeventyEightMarks) {
    for (int i = 0; i < 78; ++i) progress_mark(".");
    EXPECT_EQ(screen.wherex(), 1);
    EXPECT_EQ(window_row(1), std::string(80, ' '));
    progress_mark("\xFA");
    EXPECT_EQ(window_row(1)[0], '\xFA');
    EXPECT_EQ(screen.wherex(), 2);
    for (int i = 0; i < 76; ++i) progress_mark(".");
    EXPECT_EQ(screen.wherex(), 78);
    EXPECT_EQ(window_row(1).substr(0, 77), "\xFA" + std::string(76, '.'));
}

TEST_F(ScreenTest, ComReportShowsTheNineLines) {
    EXPECT_EQ(_iswhat(port, 5), 1);
    PrtComSts();
    EXPECT_EQ(screen.all_text(),
              "Alert Flag is not Set\r\n"
              "TX Buffer is Empty\r\n"
              "TX Buffer is not Full\r\n"
              "No Line Error\r\n"
              "TX Interrupts are not running\r\n"
              "CTS ON\r\n"
              "DSR ON\r\n"
              "TX is not blocked due to XOFF\r\n"
              "TX is not blocked due to !CTS\r\n");

    screen.transcript.clear();
    line.lines = modem_dsr;
    ASSERT_EQ(asiflow(port, 25, 75, 1, 1), 0);  // without CTS the byte stays queued
    asiputc(port, 'x');
    PrtComSts();
    EXPECT_EQ(screen.all_text(),
              "Alert Flag is not Set\r\n"
              "TX Buffer is not Empty\r\n"
              "TX Buffer is not Full\r\n"
              "No Line Error\r\n"
              "TX Interrupts are running\r\n"
              "CTS OFF\r\n"
              "DSR ON\r\n"
              "TX is not blocked due to XOFF\r\n"
              "TX is blocked due to !CTS\r\n");
}

TEST_F(ScreenTest, StateReportsNameEveryValueAndFlagTheInvalidOnes) {
    struct Case {
        void (*print)(const char*, int);
        int value;
        const char* text;
    };
    const Case cases[] = {
        {PrintEvent, 0, ""},
        {PrintEvent, 1, "Last Event  : BBSTAT\r\n"},
        {PrintEvent, 7, "Last Event  : GO_RESP\r\n"},
        {PrintEvent, 10, "Last Event  : ACK_RESP\r\n"},
        {PrintEvent, 11, "Last Event  : Invalid event 11\r\n"},
        {PrintEvent, -3, "Last Event  : Invalid event -3\r\n"},
        {PrintState, 0, "Last State  : DISCONNECTED\r\n"},
        {PrintState, 1, "Last State  : BBSTAT received\r\n"},
        {PrintState, 4, "Last State  : CONNECTED\r\n"},
        {PrintState, 7, "Last State  : Invalid state 7\r\n"},
        {PrintUlState, 0, "Last UL_State : UNINIT\r\n"},
        {PrintUlState, 3, "Last UL_State : DATA\r\n"},
        {PrintUlState, 4, "Last UL_State : END\r\n"},
        {PrintUlState, -1, "Last UL_State : Invalid ul_state -1\r\n"},
    };
    for (const Case& c : cases) {
        screen.transcript.clear();
        c.print("Last ", c.value);
        EXPECT_EQ(screen.all_text(), c.text);
    }
}

}  // namespace
}  // namespace qorval::test
