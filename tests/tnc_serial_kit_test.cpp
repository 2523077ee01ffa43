// SPDX-License-Identifier: MIT
// The serial kit over a fake line and a clock the test moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "control/startup.h"
#include "core/config.h"
#include "core/exit.h"
#include "support/fakes.h"
#include "support/harness.h"
#include "tnc/frames.h"
#include "tnc/host_link.h"
#include "tnc/serial.h"

namespace qorval::test {
namespace {

class SerialKit : public ::testing::Test {
protected:
    void SetUp() override {
        reset_globals();
        serial_attach(&line, &clock);
        ASSERT_EQ(open_line(), 0);
        line.rts = true;  // as a real line raises it at open
    }
    void TearDown() override {
        serial_release();
        run_exit_cleanup();
        serial_attach(nullptr, nullptr);
    }
    std::string take(std::size_t n) {
        std::string s;
        unsigned char b;
        while (s.size() < n && asigetb(port, &b, 1) == 1) s += static_cast<char>(b);
        return s;
    }

    FakeSerial line;
    ManualClock clock;
};

TEST(SerialOpen, RefusesWhatTheLineCannotDo) {
    struct Case {
        const char* what;
        int port;
        long baud;
        int parity;
        int open_result;
        int expected;
    };
    const Case cases[] = {
        {"COM1 at 9600", 0, 9600, 0, 0, ASI_OK},
        {"COM0", -1, 9600, 0, 0, ASI_BAD_PORT},
        {"speed 0", 0, 0, 0, 0, ASI_BAD_SPEED},
        {"38400", 0, 38400, 0, 0, ASI_OK},
        {"230400", 0, 230400, 0, 0, ASI_OK},
        {"not a standard rate", 0, 14400, 0, 0, ASI_BAD_SPEED},
        {"above 230400", 0, 460800, 0, 0, ASI_BAD_SPEED},
        {"parity", 0, 9600, 1, 0, ASI_BAD_SPEED},
        {"device refuses", 0, 9600, 0, ASI_NO_ACCESS, ASI_NO_ACCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_globals();
        FakeSerial line;
        ManualClock clock;
        line.open_result = c.open_result;
        serial_attach(&line, &clock);
        EXPECT_EQ(asiopen(c.port, 3, 10240, 1024, c.baud, c.parity, 1, 8, 1, 1, ""), c.expected);
        EXPECT_EQ(line.is_open, c.expected == ASI_OK);
        if (c.expected != ASI_OK) {
            EXPECT_FALSE(asi_error_detail().empty());
        }
        serial_release();
        serial_attach(nullptr, nullptr);
    }
}

TEST(SerialOpen, PathFromDeviceOrPortIndex) {
    reset_globals();
    FakeSerial line;
    ManualClock clock;
    serial_attach(&line, &clock);
    ASSERT_EQ(asiopen(1, 3, 10240, 1024, 9600, 0, 1, 8, 1, 1, ""), 0);
    EXPECT_EQ(serial_device_path(), "/dev/ttyS1");
    ASSERT_EQ(asiopen(1, 3, 10240, 1024, 9600, 0, 1, 8, 1, 1, "/dev/ttyUSB0"), 0);
    EXPECT_EQ(serial_device_path(), "/dev/ttyUSB0");
    EXPECT_EQ(asiquit(1), 0);
    EXPECT_FALSE(line.is_open);
    // A closed port reads as quiet and refuses everything else.
    unsigned char b;
    EXPECT_NE(asiputc(1, 'x'), 0);
    EXPECT_EQ(asigetb(1, &b, 1), ASI_NOT_OPEN);
    EXPECT_EQ(_iswhat(1, 2), 1);
    EXPECT_EQ(_isstat(1, 0, 5), 0);
    serial_attach(nullptr, nullptr);
    reset_globals();
}

TEST_F(SerialKit, ReceiveBufferHoldsTenKAndLosesNothing) {
    std::string sent;
    for (int i = 0; i < 12000; ++i) sent += static_cast<char>(i % 251);
    line.feed(sent);
    EXPECT_EQ(_iswhat(port, 2), 0);
    EXPECT_EQ(line.incoming.size(), 12000u - 10240u);  // the rest waits on the line
    EXPECT_EQ(_iswhat(port, 1), 1);                    // alert: the buffer filled up
    EXPECT_EQ(take(20000), sent);
    EXPECT_EQ(_iswhat(port, 2), 1);
    EXPECT_EQ(asiclear(port, 1), 0);
    EXPECT_EQ(_iswhat(port, 1), 0);
}

TEST_F(SerialKit, RtsDropsAtThreeQuartersAndRisesAtThirtyPercent) {
    ASSERT_EQ(asiflow(port, 30, 75, 1, 1), 0);
    line.feed(std::string(7679, 'a'));
    _iswhat(port, 2);
    EXPECT_TRUE(line.rts);
    line.feed("a");
    _iswhat(port, 2);
    EXPECT_FALSE(line.rts);
    take(7680 - 3073);
    EXPECT_FALSE(line.rts);
    take(1);
    EXPECT_TRUE(line.rts);
}

TEST_F(SerialKit, TransmitBytesCountUntilTheyLeaveTheLine) {
    line.hold_output = true;
    EXPECT_EQ(asiputs(port, std::string(2000, 'x').c_str(), -1), 1024);
    EXPECT_EQ(line.written.size(), 1024u);
    EXPECT_EQ(gettxfree(port), 0);
    EXPECT_EQ(_iswhat(port, 5), 0);
    EXPECT_EQ(_iswhat(port, 6), 1);
    EXPECT_NE(asiputc(port, 'y'), 0);
    line.drain();
    EXPECT_EQ(gettxfree(port), 1024);
    EXPECT_EQ(_iswhat(port, 5), 1);
    EXPECT_EQ(_iswhat(port, 6), 0);
    EXPECT_EQ(asiputc(port, 'y'), 0);

    // Bytes the line has not taken yet are just as unsent.
    line.hold_output = false;
    line.drain();
    line.written.clear();
    line.accept_limit = 0;
    asiputs(port, std::string(100, 'z').c_str(), -1);
    EXPECT_EQ(gettxfree(port), 1024 - 100);
    EXPECT_EQ(_iswhat(port, 9), 1);
    line.accept_limit = SIZE_MAX;
    EXPECT_EQ(gettxfree(port), 1024);
    EXPECT_EQ(line.text(), std::string(100, 'z'));
    EXPECT_EQ(_iswhat(port, 9), 0);
}

// A line that takes 100 bytes a write, and blocks of different bytes (a
// wrong offset shows): the first goes to the line in part at once and its
// rest waits, the second waits behind it; later two more wait behind CTS,
// the second wrapping round the end of the buffer. Every byte reaches the
// line once and in order.
TEST_F(SerialKit, APartlyTakingLineGetsQueuedBlocksWholeAndInOrder) {
    ASSERT_EQ(asiflow(port, 30, 75, 1, 1), 0);
    const auto block = [](std::size_t n, unsigned seed) {
        std::string b;
        for (std::size_t i = 0; i < n; ++i) b += static_cast<char>('A' + (i * 7 + seed) % 53);
        return b;
    };
    const std::string a = block(300, 1), b = block(300, 2), c = block(700, 3), d = block(600, 4);
    line.accept_limit = 100;
    ASSERT_EQ(asiputs(port, a.c_str(), -1), 300);
    EXPECT_EQ(line.text(), a.substr(0, 100));
    ASSERT_EQ(asiputs(port, b.c_str(), -1), 300);
    for (int i = 0; i < 10 && line.written.size() < 600; ++i) gettxfree(port);
    EXPECT_EQ(line.text(), a + b);

    line.written.clear();
    line.lines = modem_dsr;
    ASSERT_EQ(asiputs(port, c.c_str(), -1), 700);
    line.lines |= modem_cts;
    for (int i = 0; i < 6; ++i) gettxfree(port);  // 600 of it have gone
    ASSERT_EQ(line.written.size(), 600u);
    line.lines = modem_dsr;
    ASSERT_EQ(asiputs(port, d.c_str(), -1), 600);
    line.lines |= modem_cts;
    for (int i = 0; i < 20 && line.written.size() < 1300; ++i) gettxfree(port);
    EXPECT_EQ(line.text(), c + d);
    EXPECT_EQ(gettxfree(port), 1024);
}

TEST_F(SerialKit, ABlockGoesToTheLineInOneWrite) {
    ASSERT_EQ(asiflow(port, 30, 75, 1, 1), 0);
    asiputs(port, std::string(300, 'a').c_str(), -1);
    EXPECT_EQ(line.writes, 1u);
    // What the line does not take waits in the buffer and follows in one
    // more write.
    line.accept_limit = 100;
    asiputs(port, std::string(300, 'b').c_str(), -1);
    line.accept_limit = SIZE_MAX;
    EXPECT_EQ(gettxfree(port), 1024);
    EXPECT_EQ(line.writes, 3u);
    // Blocks held back by CTS leave in one write each once it is on again,
    // wherever the buffer's last block ended.
    for (char c : {'c', 'd'}) {
        line.lines = modem_dsr;
        asiputs(port, std::string(1000, c).c_str(), -1);
        line.lines |= modem_cts;
        EXPECT_EQ(gettxfree(port), 1024);
    }
    EXPECT_EQ(line.writes, 5u);
    EXPECT_EQ(line.text(), std::string(300, 'a') + std::string(300, 'b') + std::string(1000, 'c') +
                               std::string(1000, 'd'));
}

TEST_F(SerialKit, ReadsTheLineOnlyWhenItHasInput) {
    char text[256];
    unsigned char b;
    EXPECT_EQ(_iswhat(port, 2), 1);
    EXPECT_EQ(asigetb(port, &b, 1), 0);
    serial_idle(50);
    delay(30);
    asigets_timed(port, text, sizeof text, 10, 2);
    EXPECT_EQ(line.empty_reads, 0u);
    line.feed("ZF512");
    EXPECT_EQ(_iswhat(port, 2), 0);
    EXPECT_EQ(take(5), "ZF512");
    EXPECT_EQ(line.empty_reads, 0u);
}

TEST_F(SerialKit, AsksTheUnsentCountOnlyWhenRoomIsInDoubt) {
    serial_idle(50);
    EXPECT_EQ(line.unsent_asks, 0u);
    line.hold_output = true;
    // Blocks that fit beside all that was ever written need no look.
    for (int i = 0; i < 10; ++i) asiputs(port, "\x01\x01N0ZF\x17", -1);
    EXPECT_EQ(_isstat(port, 0, 5), 1);
    EXPECT_EQ(_iswhat(port, 6), 0);
    EXPECT_EQ(line.unsent_asks, 0u);
    // The pacing's own question is answered afresh.
    EXPECT_EQ(gettxfree(port), 1024 - 70);
    EXPECT_EQ(line.unsent_asks, 1u);
    // A block larger than the room left since that look asks again, and gets
    // what has left the line meanwhile.
    line.pending = 20;
    EXPECT_EQ(asiputs(port, std::string(1010, 'x').c_str(), -1), 1004);
    EXPECT_EQ(line.unsent_asks, 2u);
    EXPECT_EQ(_iswhat(port, 6), 1);
    line.drain();
    EXPECT_EQ(_iswhat(port, 5), 1);

    // Bytes that waited for CTS count as unsent once they reach the line.
    ASSERT_EQ(asiflow(port, 30, 75, 1, 1), 0);
    line.lines = modem_dsr;
    asiputs(port, std::string(1000, 'y').c_str(), -1);
    line.lines |= modem_cts;
    EXPECT_EQ(_iswhat(port, 23), 0);
    EXPECT_EQ(asiputs(port, std::string(100, 'z').c_str(), -1), 24);
}

TEST_F(SerialKit, SendingWaitsForCts) {
    ASSERT_EQ(asiflow(port, 30, 75, 1, 1), 0);
    line.lines = modem_dsr;
    asiputs(port, "HELLO", -1);
    EXPECT_TRUE(line.written.empty());
    EXPECT_EQ(_iswhat(port, 23), 1);
    EXPECT_EQ(gettxfree(port), 1024 - 5);
    line.lines |= modem_cts;
    EXPECT_EQ(_iswhat(port, 23), 0);
    EXPECT_EQ(line.text(), "HELLO");
}

TEST_F(SerialKit, GetsTimedReadsOneLineOrGivesUpAfterTheTicks) {
    char text[256];
    line.feed("cmd:AWLEN was 7\r\nrest");
    EXPECT_EQ(asigets_timed(port, text, 256, 10, 20), 16);
    EXPECT_STREQ(text, "cmd:AWLEN was 7\r");
    EXPECT_EQ(asi_error(), 0);
    EXPECT_EQ(clock.waited, 0u);

    EXPECT_EQ(asigets_timed(port, text, 256, 10, 20), 4);
    EXPECT_STREQ(text, "rest");
    EXPECT_NE(asi_error(), 0);
    EXPECT_EQ(clock.waited, 20u * 55u);

    // At most 255 bytes; a line that fills the buffer exactly keeps its LF.
    line.feed(std::string(300, 'a') + "\n" + std::string(255, 'b') + "\nc\n");
    EXPECT_EQ(asigets_timed(port, text, 256, 10, 20), 255);
    EXPECT_EQ(asi_error(), 0);
    EXPECT_EQ(asigets_timed(port, text, 256, 10, 20), 45);
    EXPECT_EQ(asigets_timed(port, text, 256, 10, 20), 255);
    EXPECT_EQ(std::string(text), std::string(255, 'b'));
    EXPECT_EQ(asigets_timed(port, text, 256, 10, 20), 1);
    EXPECT_STREQ(text, "c");
}

// A clock whose far end answers after the program has waited a while.
class LateLine : public ManualClock {
public:
    FakeSerial* line = nullptr;
    std::uint64_t answer_after = 0;
    std::string answer;
    LineSeen wait(std::uint32_t max_ms, int fd) override {
        ManualClock::wait(max_ms, fd);
        if (!answer.empty() && waited >= answer_after) {
            line->feed(answer);
            answer.clear();
        }
        return LineSeen::unknown;
    }
};

TEST(SerialWait, GetsTimedKeepsWaitingWithinItsTicks) {
    reset_globals();
    FakeSerial line;
    LateLine clock;
    clock.line = &line;
    clock.answer_after = 19 * 55;
    clock.answer = "cmd:\n";
    serial_attach(&line, &clock);
    ASSERT_EQ(open_line(), 0);
    line.feed("x");
    char text[256];
    EXPECT_EQ(asigets_timed(port, text, 256, 10, 20), 5);
    EXPECT_STREQ(text, "xcmd:");
    EXPECT_EQ(asi_error(), 0);
    serial_release();
    serial_attach(nullptr, nullptr);
}

TEST_F(SerialKit, ClearEmptiesTheChosenBuffers) {
    line.feed("abc");
    EXPECT_EQ(_iswhat(port, 2), 0);
    line.feed("def");  // still on the line
    EXPECT_EQ(asiclear(port, 1), 0);
    EXPECT_EQ(_iswhat(port, 2), 1);
    EXPECT_TRUE(line.incoming.empty());

    line.hold_output = true;
    asiputs(port, "xyz", -1);
    line.accept_limit = 0;
    asiputs(port, "uvw", -1);
    EXPECT_EQ(gettxfree(port), 1024 - 6);
    asiclear(port, 1);
    EXPECT_EQ(gettxfree(port), 1024 - 6);
    EXPECT_EQ(asiclear(port, 3), 0);
    EXPECT_EQ(gettxfree(port), 1024);
    line.accept_limit = SIZE_MAX;
    EXPECT_EQ(line.text(), "xyz");
}

TEST_F(SerialKit, DelayKeepsTheLineMoving) {
    line.accept_limit = 10;
    asiputs(port, std::string(100, 'q').c_str(), -1);
    EXPECT_LT(line.written.size(), 100u);
    delay(100);
    EXPECT_EQ(line.written.size(), 100u);
    EXPECT_EQ(clock.waited, 100u);
    line.feed("in");
    delay(5);
    EXPECT_TRUE(line.incoming.empty());
    EXPECT_EQ(take(2), "in");
}

TEST_F(SerialKit, IdleReturnsAtOnceWhenInputWaits) {
    serial_idle(50);
    EXPECT_EQ(clock.waited, 50u);
    line.feed("x");
    serial_idle(50);
    EXPECT_EQ(clock.waited, 50u);
    EXPECT_EQ(_iswhat(port, 2), 0);
}

// While bytes are on their way the idle wait ends before a quarter of the
// transmit buffer can have left the line, so the next packet finds its room
// before the line runs dry.
TEST(SerialWait, IdleWakesBeforeTheLineCanRunDry) {
    const struct {
        long speed;
        bool pending;
        std::uint32_t waited;
    } cases[] = {
        {9600, false, 50},
        {9600, true, 50},
        {115200, true, 22},
        {230400, true, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        reset_globals();
        FakeSerial line;
        ManualClock clock;
        serial_attach(&line, &clock);
        SerialSettings serial;
        serial.baud = static_cast<std::int32_t>(c.speed);
        ASSERT_EQ(open_line(serial), 0);
        line.hold_output = true;
        if (c.pending) asiputs(port, "HELLO", -1);
        serial_idle(50);
        EXPECT_EQ(clock.waited, c.waited);
        line.drain();
        serial_release();
        serial_attach(nullptr, nullptr);
    }
}

// A line that takes a wait's word for its next look, as the POSIX one does.
class WordTakingSerial : public FakeSerial {
public:
    bool has_input_after(LineSeen seen) override {
        return seen == LineSeen::unknown ? has_input() : seen == LineSeen::input;
    }
};

// A clock whose next wait brings `arriving` onto the line and tells so.
class ArrivingClock : public ManualClock {
public:
    FakeSerial* line = nullptr;
    std::string arriving;
    LineSeen wait(std::uint32_t max_ms, int fd) override {
        ManualClock::wait(max_ms, fd);
        if (arriving.empty()) return LineSeen::quiet;
        line->feed(arriving);
        arriving.clear();
        return LineSeen::input;
    }
};

// The word of a wait that input woke answers only the first look after it:
// a read that fills the kit's chunk is followed by the line's own answer, so
// nothing is read from a line that has nothing more, and every byte that
// came is taken as the buffer has room (RTS dropped at three quarters, the
// alert once it is full, the rest left on the line).
TEST(SerialWait, AWaitsWordAnswersOnlyTheFirstLookAfterIt) {
    const struct {
        std::size_t arriving;
        bool rts;
        bool alert;
    } cases[] = {
        {1, true, false},    {511, true, false},   {512, true, false},
        {1024, true, false}, {7680, false, false}, {12000, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arriving);
        reset_globals();
        WordTakingSerial line;
        ArrivingClock clock;
        clock.line = &line;
        serial_attach(&line, &clock);
        ASSERT_EQ(open_line(), 0);
        line.rts = true;
        ASSERT_EQ(asiflow(port, 30, 75, 1, 1), 0);
        std::string sent;
        for (std::size_t i = 0; i < c.arriving; ++i) sent += static_cast<char>(i % 251);
        clock.arriving = sent;
        serial_idle(50);
        EXPECT_EQ(line.empty_reads, 0u);
        EXPECT_EQ(line.incoming.size(), c.arriving - std::min<std::size_t>(c.arriving, 10240));
        EXPECT_EQ(line.rts, c.rts);
        EXPECT_EQ(_iswhat(port, 1), c.alert ? 1 : 0);
        std::string got;
        unsigned char b;
        while (got.size() < c.arriving && asigetb(port, &b, 1) == 1) got += static_cast<char>(b);
        EXPECT_EQ(got, sent);
        EXPECT_EQ(line.empty_reads, 0u);
        serial_release();
        serial_attach(nullptr, nullptr);
    }
}

// A clock that notes every wait and sets the line's modem lines to `to`
// once the program has waited `change_after` in all.
class LinesClock : public ManualClock {
public:
    FakeSerial* line = nullptr;
    std::vector<std::uint32_t> waits;
    std::uint64_t change_after = UINT64_MAX;
    unsigned to = 0;
    LineSeen wait(std::uint32_t max_ms, int fd) override {
        waits.push_back(max_ms);
        ManualClock::wait(max_ms, fd);
        if (waited >= change_after) line->lines = to;
        return LineSeen::unknown;
    }
};

// The host link's rest: one wait to the loop's deadline on a line whose
// modem lines cannot change; otherwise a look at them every second, the rest
// ending when they changed; and never past the time an answer the
// controller owes falls overdue.
TEST(HostLinkRest, RestsToTheDeadlineLookingAtLinesThatCanChange) {
    struct Case {
        const char* what;
        bool lines_fixed;
        std::uint32_t max_ms;
        std::uint64_t change_after;
        bool answer_owed;
        std::vector<std::uint32_t> waits;
    };
    const Case cases[] = {
        {"lines that cannot change", true, 60000, UINT64_MAX, false, {60000}},
        {"lines looked at every second", false, 3500, UINT64_MAX, false, {1000, 1000, 1000, 500}},
        {"the lines changed", false, 60000, 2000, false, {1000, 1000}},
        {"an answer owed", true, 60000, UINT64_MAX, true, {10001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_globals();
        FakeSerial line;
        line.lines_fixed = c.lines_fixed;
        LinesClock clock;
        clock.line = &line;
        clock.change_after = c.change_after;
        clock.to = modem_dsr;
        serial_attach(&line, &clock);
        ASSERT_EQ(open_line(), 0);
        if (c.answer_owed) send_command(zf());
        HostLink link;
        link.idle(c.max_ms);
        EXPECT_EQ(clock.waits, c.waits);
        serial_release();
        serial_attach(nullptr, nullptr);
    }
}

TEST_F(SerialKit, ModemLinesAndDtr) {
    const struct {
        unsigned lines;
        int cts, dsr, dcd;
    } cases[] = {{0, 0, 0, 0},
                 {modem_cts, 1, 0, 0},
                 {modem_dsr, 0, 1, 0},
                 {modem_dcd, 0, 0, 1},
                 {modem_cts | modem_dsr | modem_dcd, 1, 1, 1}};
    for (const auto& c : cases) {
        line.lines = c.lines;
        EXPECT_EQ(_isstat(port, 0, 5), c.cts);
        EXPECT_EQ(_isstat(port, 0, 6), c.dsr);
        EXPECT_EQ(_isstat(port, 0, 7), c.dcd);
    }
    asdtr(port, 0);
    asdtr(port, 1);
    EXPECT_EQ(line.dtr_log, (std::vector<std::string>{"DTR off", "DTR on"}));
}

TEST_F(SerialKit, ReleaseClosesEvenWhenBytesCannotLeave) {
    line.accept_limit = 0;
    asiputs(port, "stuck", -1);
    serial_release();
    EXPECT_FALSE(line.is_open);
    EXPECT_GT(clock.waited, 0u);
    EXPECT_LE(clock.waited, 1000u);
}

TEST_F(SerialKit, ElapsedTimeIsTheClock) {
    clock.now = 0xFFFFFFF0u;
    EXPECT_EQ(ElapsedTime(), 0xFFFFFFF0u);
    const std::int32_t deadline = static_cast<std::int32_t>(ElapsedTime() + 100);
    clock.now += 100;
    EXPECT_FALSE(deadline_passed(ElapsedTime(), deadline));
    clock.now += 1;
    EXPECT_TRUE(deadline_passed(ElapsedTime(), deadline));
}

class Inzcom : public ::testing::Test {
protected:
    void SetUp() override {
        reset_globals();
        serial_attach(&line, &clock);
        con = &screen;
    }
    void TearDown() override {
        run_exit_cleanup();
        serial_release();
        serial_attach(nullptr, nullptr);
        con = nullptr;
        reset_globals();
    }
    int exit_code() {
        try {
            inzcom(settings, dspport);
        } catch (const ProgramExit& e) {
            return e.code;
        }
        return -1;
    }

    FakeSerial line;
    ManualClock clock;
    TestConsole screen;
    SerialSettings settings;
    int dspport = 1;
};

TEST_F(Inzcom, OpensAndNamesThePort) {
    settings.port = 1;
    dspport = 2;
    inzcom(settings, dspport);
    EXPECT_TRUE(line.is_open);
    EXPECT_EQ(screen.all_text(),
              "Using COM2 at 9600 baud.\r\nCOM2 is /dev/ttyS1 (DEVICE in QORVAL.CFG names "
              "another).\r\nUsing DSP Port 2.\r\n");
    serial_release();

    screen.transcript.clear();
    settings.device = "/dev/ttyUSB7";
    settings.baud = 19200;
    inzcom(settings, dspport);
    EXPECT_EQ(screen.all_text(), "Using /dev/ttyUSB7 at 19200 baud.\r\nUsing DSP Port 2.\r\n");
}

TEST_F(Inzcom, EveryFailureEndsWithCodeOne) {
    const std::string using_lines =
        "Using COM1 at 9600 baud.\r\nCOM1 is /dev/ttyS0 (DEVICE in QORVAL.CFG names "
        "another).\r\nUsing DSP Port 1.\r\n";
    const struct {
        const char* what;
        std::function<void(FakeSerial&, SerialSettings&)> arrange;
        std::string text;
    } cases[] = {
        {"busy", [](FakeSerial& l, SerialSettings&) { l.open_result = ASI_BUSY; },
         "ERROR: Unable to open serial port (-5)\r\ntest refuses\r\n"},
        {"COM0", [](FakeSerial&, SerialSettings& s) { s.port = -1; },
         "ERROR: Unable to open serial port (-1)\r\nthere is no COM0; ports are counted from "
         "COM1\r\n"},
        {"no DSR", [](FakeSerial& l, SerialSettings&) { l.lines = modem_cts; },
         using_lines + "ERROR : TNC not on-line !!! (DSR/CTS)"},
        {"no CTS", [](FakeSerial& l, SerialSettings&) { l.lines = modem_dsr | modem_dcd; },
         using_lines + "ERROR : TNC not on-line !!! (DSR/CTS)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_globals();
        line = FakeSerial{};
        settings = SerialSettings{};
        screen.transcript.clear();
        c.arrange(line, settings);
        EXPECT_EQ(exit_code(), 1);
        EXPECT_EQ(screen.all_text(), c.text);
        EXPECT_NE(last_words.find("ERROR"), std::string::npos);
        run_exit_cleanup();
        EXPECT_FALSE(line.is_open);
    }
}

TEST_F(Inzcom, SpeedThatTheLineDoesNotOfferIsRefusedWithReason) {
    settings.baud = 14400;
    EXPECT_EQ(exit_code(), 1);
    const std::string text = screen.all_text();
    EXPECT_EQ(text.rfind("ERROR: Unable to open serial port (-2)\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("14400 bit/s"), std::string::npos) << text;
}

TEST_F(Inzcom, BeforeTheScreenMessagesGoToTheStartupStream) {
    con = nullptr;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    startup_out = out;
    line.open_result = ASI_NO_DEVICE;
    EXPECT_EQ(exit_code(), 1);
    startup_out = nullptr;
    std::rewind(out);
    char buf[256] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, n), "ERROR: Unable to open serial port (-3)\r\ntest refuses\r\n");
}

}  // namespace
}  // namespace qorval::test
