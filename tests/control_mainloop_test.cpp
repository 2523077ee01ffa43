// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "console/console.h"
#include "control/mainloop.h"
#include "core/exit.h"
#include "core/files.h"
#include "ftl0/upload.h"
#include "support/harness.h"
#include "tnc/frames.h"
#include "tnc/serial.h"

namespace qorval {
namespace {

using test::slurp;

const std::string etb = "\x17";
std::string text(const std::string& payload) { return std::string("\x01O") + payload + etb; }

class MainLoopTest : public test::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // The runs here end through the restore, which waits for the
        // controller's prompts.
        line.answer_each_line = "cmd:";
        link = HostLink(HostSettings{{}, {"QQ1ABC", "QQ9BBS-12"}, 1});
        build_connect("QQ9BBS-12");
        loop_test_first_attempt(false);
        test::write_file("A.OUT", "x");
    }
    // Feeds one frame and runs a pass per byte, as the loop takes them.
    void deliver(const std::string& frame) {
        line.feed(frame);
        for (std::size_t i = 0; i < frame.size() + 1; ++i) MainPass();
    }
    std::string sent_since(std::size_t from) const {
        return std::string(line.written.begin() + static_cast<long>(from), line.written.end());
    }
};

TEST_F(MainLoopTest, StateTable) {
    const std::string open = text("QQ9BBS-12>BBSTAT:Open: A");
    const std::string full = text("QQ9BBS-12>BBSTAT:Full: A");
    const std::string listed = text("QQ9BBS-12>BBSTAT:Open: A QQ1ABC");
    const std::string other = text("QQ9BBS-12>BBSTAT:Shut");
    const std::string co = std::string("\x01\x01N0COQQ9BBS-12\x17");
    const std::string di = std::string("\x01\x01N0DI\x17");
    struct Case {
        State from;
        const std::string& frame;
        State to;
        std::string sent;
    } cases[] = {
        {state_disconnected, other, state_bbstat, ""},
        {state_disconnected, open, state_connecting, co},
        {state_disconnected, listed, state_disconnected, ""},
        {state_disconnected, full, state_disconnected, ""},
        {state_bbstat, open, state_connecting, co},
        {state_bbstat, full, state_disconnected, ""},
        {state_bbstat, other, state_bbstat, ""},
        {state_connecting, open, state_disconnecting, di},
        {state_connecting, full, state_disconnecting, di},
        {state_connecting, other, state_connecting, ""},
        {state_disconnecting, other, state_disconnected, ""},
        {state_disconnecting, open, state_disconnecting, ""},
    };
    for (const auto& c : cases) {
        loop_test_set_state(c.from);
        const std::size_t mark = line.written.size();
        deliver(c.frame);
        EXPECT_EQ(loop_state(), c.to) << "from " << c.from << " on " << c.frame;
        EXPECT_EQ(sent_since(mark), c.sent) << "from " << c.from << " on " << c.frame;
    }
}

// A status withdraws a pending attempt twice in a row at most: the third
// runs until the controller says the link came up or not. An attempt that
// ran to its end, or a link that came up, starts the count again.
TEST_F(MainLoopTest, AfterTwoWithdrawalsTheNextAttemptRunsToItsEnd) {
    const std::string open = text("QQ9BBS-12>BBSTAT:Open: A");
    const std::string full = text("QQ9BBS-12>BBSTAT:Full: A");
    const std::string shut = text("QQ9BBS-12>BBSTAT:Shut");
    const std::string down = text("*** DISCONNECTED from QQ9BBS-12");
    const std::string up = text("*** CONNECTED to QQ9BBS-12");
    const std::string co = "\x01\x01N0COQQ9BBS-12\x17";
    const std::string di = "\x01\x01N0DI\x17";
    struct Step {
        const std::string& frame;
        State to;
        std::string sent;
    } steps[] = {
        {open, state_connecting, co},     // the first attempt
        {open, state_disconnecting, di},  // withdrawn (1)
        {shut, state_disconnected, ""},   //
        {open, state_connecting, co},     //
        {full, state_disconnecting, di},  // withdrawn (2)
        {down, state_disconnected, ""},   // the withdrawn link's end counts for nothing
        {open, state_connecting, co},     // the third attempt
        {open, state_connecting, ""},     // is not withdrawn
        {full, state_connecting, ""},     //
        {down, state_disconnected, ""},   // it ran to its end
        {open, state_connecting, co},     //
        {open, state_disconnecting, di},  // withdrawn (1) again
        {shut, state_disconnected, ""},   //
        {open, state_connecting, co},     //
        {full, state_disconnecting, di},  // withdrawn (2)
        {shut, state_disconnected, ""},   //
        {open, state_connecting, co},     //
        {up, state_connected, ""},        // a link
        {down, state_disconnected, ""},   //
        {open, state_connecting, co},     //
        {open, state_disconnecting, di},  // withdrawn (1) after the link
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        const std::size_t mark = line.written.size();
        deliver(s.frame);
        EXPECT_EQ(loop_state(), s.to) << "step " << i;
        EXPECT_EQ(sent_since(mark), s.sent) << "step " << i;
    }
}

// A link that came up is the server heard, status or none: from then on
// silence ends the run.
TEST_F(MainLoopTest, ALinkThatCameUpStartsTheInactivityLimit) {
    loop_test_set_state(state_connecting);
    ASSERT_FALSE(loop_sat_heard());
    deliver(text("*** CONNECTED to QQ9BBS-12"));
    EXPECT_TRUE(loop_sat_heard());
    clock.now += 120001;
    try {
        MainPass();
        FAIL() << "two minutes without an event should end the run";
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_NE(screen.all_text().find("Program timed out. 73 fm QQ0ZZX"), std::string::npos);
}

// A link coming up or going down is no news of the server: it refreshes
// no limit that already runs.
TEST_F(MainLoopTest, ALinkUpOrDownRefreshesNoInactivityLimit) {
    loop_test_inactivity(true, static_cast<std::int32_t>(clock.now + 60000));
    loop_test_set_state(state_connecting);
    deliver(text("*** CONNECTED to QQ9BBS-12"));
    clock.now += 50000;
    deliver(text("*** DISCONNECTED from QQ9BBS-12"));
    clock.now += 10001;
    try {
        MainPass();
        FAIL() << "a minute after the last news the limit should have ended the run";
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_NE(screen.all_text().find("Program timed out. 73 fm QQ0ZZX"), std::string::npos);
}

// Links without progress end the run at the third in a row; the server's
// verdict on a file is progress and starts the row again. A link that was
// being given up, or an attempt that never came up, is no link of the row.
TEST_F(MainLoopTest, ThreeLinksInARowWithoutProgressEndTheRun) {
    const std::string up = text("*** CONNECTED to QQ9BBS-12");
    const std::string down = text("*** DISCONNECTED from QQ9BBS-12");
    auto ack = encode_data_frame('0', std::vector<std::uint8_t>{0x00, 0x06}.data(), 2);
    const std::string verdict(ack.begin(), ack.end());
    test::write_file("B.OUT", "y");
    const auto link = [&](bool progress) {
        loop_test_set_state(state_connecting);
        deliver(up);
        if (progress) {
            upload_test_set_state(ul_end);
            deliver(verdict);
            loop_test_set_state(state_connected);
        }
        deliver(down);
    };
    link(false);
    link(false);
    link(true);
    link(false);
    link(false);
    loop_test_set_state(state_connecting);
    deliver(down);  // no link
    loop_test_set_state(state_connecting);
    deliver(up);
    loop_test_set_state(state_disconnecting);
    deliver(down);  // given up
    ASSERT_EQ(loop_state(), state_disconnected);
    try {
        link(false);
        FAIL() << "the third link in a row without progress should have ended the run";
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_NE(screen.all_text().find("Program timed out. 73 fm QQ0ZZX"), std::string::npos);
    EXPECT_TRUE(slurp("qorval.log").ends_with(" Three links in a row made no progress.\r\n"));
}

// The screen is brought up to date at once when the state changes and
// when a key asked for a report; a pass that changes neither leaves it to
// the console's own pace.
TEST_F(MainLoopTest, TheScreenIsShownAtOnceOnAStateChangeAndAReportKey) {
    MainPass();
    int before = screen.refreshes;
    for (int i = 0; i < 10; ++i) MainPass();
    EXPECT_EQ(screen.refreshes, before) << "passes without a change";

    deliver(text("QQ9BBS-12>BBSTAT:Shut"));
    EXPECT_EQ(loop_state(), state_bbstat);
    EXPECT_EQ(screen.refreshes, before + 1) << "the state changed once";

    before = screen.refreshes;
    screen.press('x');
    MainPass();
    EXPECT_EQ(screen.refreshes, before) << "a key without a report";
    screen.press_extended(scan_f9);
    MainPass();
    EXPECT_EQ(screen.refreshes, before + 1) << "the F9 report";
    EXPECT_NE(screen.all_text().find("Current State  : BBSTAT received"), std::string::npos);
}

// The loop rests after a pass only when that pass did nothing: no byte
// taken in, no key, no event, and nothing queued for the line (a pass whose
// step queued a request must not rest: its answer, or the room for the next
// packet, would wait on the rest).
TEST_F(MainLoopTest, APassThatQueuedBytesDoesNotRest) {
    struct Case {
        const char* what;
        std::function<void()> before;
        bool rests;
    } cases[] = {
        {"nothing", [] {}, true},
        {"a key", [&] { screen.press('x'); }, false},
        {"a byte taken in", [&] { line.feed("\x01"); }, false},
        {"the next file asked for, no event",
         [] {
             loop_test_set_state(state_connected);
             upload_test_set_state(ul_cmd_ok);
         },
         false},
        {"waiting for the server's answer", [] {}, true},
    };
    for (const Case& c : cases) {
        c.before();
        MainPass();
        EXPECT_EQ(loop_may_rest(), c.rests) << c.what;
    }
}

TEST_F(MainLoopTest, LinkEventsInAnyStateLogAndSound) {
    loop_test_set_state(state_connecting);
    deliver(text("*** CONNECTED to QQ9BBS-12"));
    EXPECT_EQ(loop_state(), state_connected);
    EXPECT_EQ(upload_ul_state(), ul_uninit);
    ASSERT_EQ(sound.cues.size(), 1u);  // cricket

    deliver(text("*** DISCONNECTED from QQ9BBS-12"));
    EXPECT_EQ(loop_state(), state_disconnected);
    EXPECT_EQ(sound.cues.size(), 2u);  // rise and fall after a connected link

    loop_test_set_state(state_connecting);
    deliver(text("*** DISCONNECTED from QQ9BBS-12"));
    EXPECT_EQ(loop_state(), state_disconnected);
    EXPECT_EQ(sound.cues.size(), 2u);  // no sound when the link never came up

    const std::string log = slurp("qorval.log");
    EXPECT_NE(log.find("Connected.\r\n"), std::string::npos);
    EXPECT_EQ(log.find("Disconnected.\r\n"), log.rfind("Disconnected.\r\n") - 34);
}

// A link lost once the data has begun still closes the file's statistics:
// after DATA_END and before the server's verdict as well as in mid-data.
TEST_F(MainLoopTest, LinkLostWithDataSentLogsTheStatistics) {
    const std::pair<UlState, bool> cases[] = {
        {ul_uninit, false}, {ul_cmd_ok, false}, {ul_wait, false}, {ul_data, true}, {ul_end, true}};
    for (auto [in, logged] : cases) {
        SCOPED_TRACE(in);
        const std::size_t before = slurp("qorval.log").size();
        loop_test_set_state(state_connected);
        upload_test_set_state(in);
        deliver(text("*** DISCONNECTED from QQ9BBS-12"));
        EXPECT_EQ(loop_state(), state_disconnected);
        const std::string log = slurp("qorval.log").substr(before);
        EXPECT_EQ(log.find("Number of bytes uploaded = ") != std::string::npos, logged) << log;
        EXPECT_EQ(log.find("Throughput = ") != std::string::npos, logged) << log;
        EXPECT_NE(log.find("Disconnected.\r\n"), std::string::npos);
    }
}

// Esc while the connect is under way: the disconnect goes out in host mode,
// before the frame that takes the controller out of it.
TEST_F(MainLoopTest, EscWhileConnectingSendsDiBeforeLeavingHostMode) {
    loop_test_set_state(state_connecting);
    screen.press(key_esc);
    try {
        MainPass();
        FAIL() << "Esc should have ended the run";
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.code, 0);
    }
    const std::string sent = line.text();
    const std::size_t di = sent.find("\x01\x01N0DI\x17");
    ASSERT_NE(di, std::string::npos) << sent;
    EXPECT_NE(sent.find("\x01\x01N0HON\x17", di), std::string::npos) << sent;
    EXPECT_EQ(sent.find("\x01\x01N0HON\x17"), sent.find("\x01\x01N0HON\x17", di));
}

TEST_F(MainLoopTest, FirstPassConnectsAtOnceWithoutHearingTheServer) {
    loop_test_first_attempt(true);
    MainPass();
    EXPECT_EQ(loop_state(), state_connecting);
    EXPECT_EQ(line.text(), "\x01\x01N0COQQ9BBS-12\x17");
    EXPECT_FALSE(loop_sat_heard());
    EXPECT_EQ(slurp("qorval.log").substr(0, 2), "\r\n");
    MainPass();
    EXPECT_EQ(loop_prev_event(), event_open);
}

TEST_F(MainLoopTest, NoFileLeftEndsTheRunButNotOnAStatusPass) {
    const std::string full = text("QQ9BBS-12>BBSTAT:Full: A");
    line.feed(full);
    for (std::size_t i = 0; i + 1 < full.size(); ++i) MainPass();
    std::filesystem::remove("A.OUT");
    MainPass();         // the pass that hears the status skips the check
    clock.now += 1001;  // the folder is looked at again a second after the last look
    try {
        MainPass();
        FAIL() << "the idle pass should have ended the run";
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_NE(screen.all_text().find("73 fm QQ0ZZX"), std::string::npos);
}

// Whether `step` ends the run in order.
bool ends_the_run(const std::function<void()>& step) {
    try {
        step();
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.code, 0);
        return true;
    }
    return false;
}

void set_folder_time(const struct timespec& t) {
    const struct timespec both[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, ".", both, 0), 0);
}

// With the folder's watch, a file another program takes away is seen by the
// next end-of-work check.
TEST_F(MainLoopTest, AFileTakenAwayElsewhereIsSeenAtTheNextPass) {
    // Linux always gives a watch here; without one this behaviour is not had.
    ASSERT_TRUE(folder_watched()) << "no inotify watch on the folder";
    MainPass();
    std::filesystem::remove("A.OUT");
    EXPECT_TRUE(ends_the_run([] { MainPass(); }));
}

// Without a watch the folder's stamp tells of changes: a file another
// program takes away is missed for a second at most (one this program
// renames is seen at once, below).
TEST_F(MainLoopTest, WithoutAWatchAFileTakenAwayElsewhereIsSeenWithinASecond) {
    folder_forget(false);
    MainPass();
    std::filesystem::remove("A.OUT");
    EXPECT_FALSE(ends_the_run([] { MainPass(); }));
    clock.now += 1000;
    EXPECT_FALSE(ends_the_run([] { MainPass(); }));
    clock.now += 1;
    EXPECT_TRUE(ends_the_run([] { MainPass(); }));
}

TEST_F(MainLoopTest, AFileRenamedHereIsSeenAtOnce) {
    MainPass();
    ASSERT_EQ(rename_noreplace("A.OUT", "A.UL"), 0);
    EXPECT_TRUE(ends_the_run([] { MainPass(); }));
}

TEST_F(MainLoopTest, AFileGoneWhileLinkingIsSeenAsTheLinkGoesDown) {
    MainPass();
    // From state_connecting: no falling tune, whose time would bring the
    // second's look anyway.
    loop_test_set_state(state_connecting);
    std::filesystem::remove("A.OUT");
    // The pass after the one that hears the link go down.
    EXPECT_TRUE(ends_the_run([&] { deliver(text("*** DISCONNECTED from QQ9BBS-12")); }));
    EXPECT_EQ(loop_state(), state_disconnected);
}

TEST_F(MainLoopTest, WithoutAWatchAFolderWhoseTimeStandsStillIsNotReadAgain) {
    folder_forget(false);
    struct timespec past {};
    ::clock_gettime(CLOCK_REALTIME, &past);
    past.tv_sec -= 10;
    set_folder_time(past);
    MainPass();
    // Names went, and the folder's time says otherwise: no look finds out.
    std::filesystem::remove("A.OUT");
    set_folder_time(past);
    for (int second = 0; second < 5; ++second) {
        clock.now += 1001;
        EXPECT_FALSE(ends_the_run([] { MainPass(); }));
    }
    // A folder changed that recently is read again however its time looks.
    set_folder_time({0, UTIME_NOW});
    clock.now += 1001;
    EXPECT_TRUE(ends_the_run([] { MainPass(); }));
}

TEST_F(MainLoopTest, AFileGoneWhileHangingUpIsSeenWhenAStatusEndsTheWait) {
    MainPass();
    loop_test_set_state(state_disconnecting);
    std::filesystem::remove("A.OUT");
    EXPECT_TRUE(ends_the_run([&] { deliver(text("QQ9BBS-12>BBSTAT:Shut")); }));
    EXPECT_EQ(loop_state(), state_disconnected);
}

// A second change within the same tick of the file system's clock does not
// move the folder's time: a search that close after a change is not trusted.
TEST_F(MainLoopTest, WithoutAWatchAFolderChangedJustBeforeTheSearchIsReadAgain) {
    folder_forget(false);
    struct stat st {};
    ASSERT_EQ(::stat(".", &st), 0);  // just changed: A.OUT was written
    MainPass();
    std::filesystem::remove("A.OUT");
    set_folder_time(st.st_mtim);
    clock.now += 1001;
    EXPECT_TRUE(ends_the_run([] { MainPass(); }));
}

// After a pass with nothing to do the loop rests until the first of its
// deadlines has passed, a millisecond past it as every deadline counts, and
// at most a minute when none lies ahead.
TEST_F(MainLoopTest, TheLoopRestsUntilItsNextDeadline) {
    const std::int32_t now = static_cast<std::int32_t>(clock.now);
    struct Case {
        const char* what;
        std::function<void()> set;
        std::uint32_t rest;
    };
    const Case cases[] = {
        {"nothing ahead", [] {}, 60000},
        {"the inactivity limit", [&] { loop_test_inactivity(true, now + 5000); }, 5001},
        {"its limit not kept before the server is heard",
         [&] { loop_test_inactivity(false, now + 5000); }, 60000},
        {"the limit passed", [&] { loop_test_inactivity(true, now - 1); }, 0},
        {"the screen's held output", [&] { screen.held = 150; }, 150},
        {"the sooner of two",
         [&] {
             loop_test_inactivity(true, now + 100);
             screen.held = 150;
         },
         101},
        {"the engine's free-count question",
         [&] {
             loop_test_set_state(state_connected);
             upload_test_set_state(ul_data);
             take_free_count(100);  // the one before is long due
         },
         0},
        {"without a folder watch, the next look at its stamp",
         [&] {
             folder_forget(false);
             SearchRecord rec;
             find_first("out", rec);
             clock.now += 400;
         },
         601},
    };
    for (const Case& c : cases) {
        mainloop_reset();
        upload_reset();
        folder_forget();
        screen.held.reset();
        clock.now = static_cast<std::uint32_t>(now);
        c.set();
        EXPECT_EQ(loop_rest_ms(), c.rest) << c.what;
    }
}

TEST_F(MainLoopTest, InactivityDeadlineEqualIsNotPassed) {
    loop_test_set_state(state_bbstat);
    loop_test_inactivity(true, static_cast<std::int32_t>(clock.now));
    MainPass();  // the clock equals the deadline
    clock.now += 1;
    try {
        MainPass();
        FAIL() << "one millisecond past the deadline should end the run";
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_NE(screen.all_text().find("Program timed out. 73 fm QQ0ZZX"), std::string::npos);
}

TEST_F(MainLoopTest, WithoutTheServerHeardThereIsNoInactivityLimit) {
    loop_test_set_state(state_bbstat);
    loop_test_inactivity(false, static_cast<std::int32_t>(clock.now));
    clock.now += 10000000;
    MainPass();
    EXPECT_EQ(loop_state(), state_bbstat);
}

TEST_F(MainLoopTest, CtsOffHoldsThePassOutsideTheConnectedState) {
    line.lines = modem_dsr;
    loop_test_set_state(state_connected);
    MainPass();  // no wait while connected
    loop_test_set_state(state_bbstat);
    const auto start = clock.now;
    try {
        MainPass();
        FAIL() << "a CTS that never returns should end the run";
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.code, 2);
    }
    EXPECT_GE(clock.now - start, 120000u);
    EXPECT_EQ(screen.text_in(140),
              "\aCheck your TNC. Program timed out in routine main routine\r\n");
}

}  // namespace
}  // namespace qorval
