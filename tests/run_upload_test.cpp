// SPDX-License-Identifier: MIT
// Whole runs, start-up to exit, against the simulated controller and
// satellite in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>

#include "core/entry.h"
#include "support/whole_run.h"

namespace qorval {
namespace {

using test::awkward_body;
using test::count;
using test::names_with;
using test::on_board;
using test::slurp;
using test::WholeRun;
namespace fs = std::filesystem;

// Every local .UL file is on the satellite, byte for byte.
void expect_uploaded(WholeRun& r, const std::set<std::string>& contents) {
    const std::set<std::string> held = on_board(r);
    EXPECT_EQ(held, contents);
    for (const auto& name : names_with(".UL")) EXPECT_TRUE(held.count(slurp(name))) << name;
}

TEST(WholeRun, ThreeFilesGoUpAndTheControllerIsRestored) {
    WholeRun r;
    r.configure("", "");
    std::set<std::string> contents = {
        r.upload_file("A.OUT", awkward_body(1000, 1)),
        r.upload_file("b.out", awkward_body(5000, 2)),
        r.upload_file("NOTES.OUT", "73 de QQ1ABC\r\n"),
    };
    const auto before = r.the_world().controller().parameters();

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_TRUE(names_with(".OUT").empty());
    EXPECT_TRUE(names_with(".out").empty());
    EXPECT_EQ(names_with(".UL").size(), 3u);
    expect_uploaded(r, contents);
    EXPECT_EQ(r.the_world().controller().parameters(), before);
    EXPECT_FALSE(r.the_world().controller().host_mode());
    EXPECT_FALSE(fs::exists("qorval.don"));
    EXPECT_TRUE(r.screen.restored);

    const std::string log = slurp("qorval.log");
    EXPECT_EQ(log.rfind("\r\n", 0), 0u);  // the run starts with an empty line
    // A status heard while the first attempt is still connecting withdraws
    // it; every attempt ends in a disconnection, the last after the files.
    EXPECT_GE(count(log, "Trying to connect.\r\n"), 1u);
    EXPECT_EQ(count(log, "Disconnected.\r\n"), count(log, "Trying to connect.\r\n"));
    EXPECT_EQ(count(log, "Connected.\r\n"), 1u);
    EXPECT_EQ(count(log, "Logged in on "), 1u);
    EXPECT_EQ(count(log, "File uploaded.\r\n"), 3u);
    EXPECT_EQ(count(log, "Number of bytes uploaded = "), 3u);
    EXPECT_LT(log.rfind("File uploaded."), log.rfind("Disconnected."));
    EXPECT_NE(r.screen.all_text().find("73 fm QQ0ZZX"), std::string::npos);
}

TEST(WholeRun, ALostLinkIsContinuedWhereTheServerLeftOff) {
    WholeRun r;
    r.server.drop_after_bytes = 3000;
    r.configure();
    std::string content = r.upload_file("BIG.OUT", awkward_body(8000, 3));

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    expect_uploaded(r, {content});
    const std::string log = slurp("qorval.log");
    EXPECT_GE(count(log, "Connected.\r\n"), 2u);
    EXPECT_EQ(count(log, "starting at offset 0\r\n"), 1u);
    EXPECT_EQ(count(log, "File uploaded.\r\n"), 1u);
}

// The order of the uploads follows the folder as it is when each file is
// picked, not as it was read: a file that comes while another is sent goes
// next by its name, one taken away before its turn is never asked for.
TEST(WholeRun, FilesThatComeAndGoDuringTheRunKeepTheUploadOrder) {
    WholeRun r;
    r.configure();
    std::set<std::string> contents = {r.upload_file("C.OUT", awkward_body(3000, 1))};
    r.upload_file("E.OUT", "taken away\r\n");
    std::string added_b, added_d;
    bool changed = false;
    // Once C.OUT has its server number (renamed at the server's go).
    r.on_wait = [&](std::uint64_t) {
        if (changed || fs::exists("C.OUT")) return;
        changed = true;
        added_d = r.upload_file("D.OUT", "came second\r\n");
        added_b = r.upload_file("B.OUT", "came first\r\n");
        fs::remove("E.OUT");
    };

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    ASSERT_TRUE(changed);
    contents.insert(added_b);
    contents.insert(added_d);
    expect_uploaded(r, contents);
    const std::string log = slurp("qorval.log");
    const std::size_t c = log.find("Requesting upload for file C.OUT.");
    const std::size_t b = log.find("Requesting upload for file B.OUT.");
    const std::size_t d = log.find("Requesting upload for file D.OUT.");
    ASSERT_NE(c, std::string::npos) << log;
    EXPECT_LT(c, b) << log;
    EXPECT_LT(b, d) << log;
    EXPECT_NE(d, std::string::npos) << log;
    EXPECT_EQ(log.find("E.OUT"), std::string::npos) << log;
    EXPECT_EQ(r.screen.all_text().find("failed"), std::string::npos);
    EXPECT_EQ(count(log, "Connected.\r\n"), 1u);
}

// The loop rests between its deadlines and wakes as each passes: while the
// controller's count holds the data back, its free-count questions reach the
// controller 2001 ms apart to the millisecond (2000 ms must have passed),
// not at the next tick after.
TEST(WholeRun, FreeCountQuestionsAre2001MsApartToTheMillisecond) {
    WholeRun r;
    r.controller.buffers = 300;  // every answer below 512: the data waits
    r.configure();
    r.upload_file("A.OUT", awkward_body(2000, 5));
    std::size_t from = 0;
    std::vector<std::uint64_t> zf_at;
    r.on_wait = [&](std::uint64_t since) {
        for (const auto& f : test::split_host_frames(r.world->host_bytes(), from))
            if (f.command && f.body == "ZF") zf_at.push_back(since);
    };
    r.at(40000, [&] { r.screen.press(key_esc); });

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    // The first goes before the upload command; those of the data phase
    // follow, more than a dozen (a byte's time on the line is under a
    // millisecond, so one may reach the controller a millisecond later).
    std::vector<std::uint64_t> gaps;
    for (std::size_t i = 2; i < zf_at.size(); ++i) gaps.push_back(zf_at[i] - zf_at[i - 1]);
    EXPECT_GE(gaps.size(), 12u);
    for (std::uint64_t g : gaps) {
        EXPECT_GE(g, 2001u) << testing::PrintToString(gaps);
        EXPECT_LE(g, 2002u) << testing::PrintToString(gaps);
    }
}

TEST(WholeRun, RefusedAndHeaderlessFilesAreMarkedXul) {
    WholeRun r;
    r.server.next_upload_error = 3;  // the first file asked for is refused
    r.configure();
    r.upload_file("A.OUT", "refused\r\n");
    test::write_file("B.OUT", "no header here\r\n");
    std::string good = r.upload_file("C.OUT", "accepted\r\n");

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_TRUE(fs::exists("A.XUL"));
    EXPECT_EQ(names_with(".XUL").size(), 2u);
    EXPECT_EQ(names_with(".UL").size(), 1u);
    expect_uploaded(r, {good});
    const std::string log = slurp("qorval.log");
    EXPECT_EQ(count(log, "Upload not accepted by server\r\n"), 1u);
    EXPECT_EQ(count(log, "Received NAK\r\n"), 1u);
}

// Before the first connection each waiting file whose header a server would
// refuse is named with the reason; the uploads go on unchanged.
// The start-up's texts in their order: the line, the DSP port, the set-up,
// "Entering FSM and waiting for BBSTAT.", then every waiting file whose
// PACSAT File Header a server would refuse, before the first connection.
// No text of the window runs into the columns of the status fields, not
// even a long device path or the long line of the warnings.
TEST(WholeRun, FilesWithABadHeaderAreNamedBeforeTheFirstConnection) {
    WholeRun r;
    const std::string device = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0";
    r.configure("DEVICE " + device + "\n");
    const std::string good = r.upload_file("A.OUT", "fine\r\n");
    test::write_file("B.OUT", "no header here\r\n");
    std::string changed = r.upload_file("C.OUT", "body\r\n");
    changed.back() = '!';  // the body no longer sums to its checksum
    test::write_file("C.OUT", changed);
    test::write_file("D.OUT", good.substr(0, 40));  // cut inside the header
    test::write_file("1F.pul", "continued, and no header either\r\n");

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    const std::string text = r.screen.all_text();
    const std::string in_order[] = {
        "Using " + device + " at 9600 baud.\r\n",
        "Using DSP Port 1.\r\n",
        "Initialising TNC... Stand-by\r\n",
        "Entering FSM and waiting for BBSTAT.\r\n",
        "1F.pul: no PACSAT File Header",  // in the order of the uploads
        "B.OUT: no PACSAT File Header: the file does not begin with AA 55\r\n",
        "C.OUT: body checksum is ",
        "D.OUT: the header has no end mark (00 00 00) within the first 2048 bytes of the file\r\n",
        "A server that wants PACSAT File Headers refuses these; qorval-pfh makes them.\r\n",
        "*** CONNECTED to ",
    };
    std::size_t at = 0;
    for (const std::string& w : in_order) {
        const std::size_t p = text.find(w, at);
        EXPECT_NE(p, std::string::npos) << "missing in order: " << w << "\n" << text;
        at = p == std::string::npos ? at : p;
    }
    EXPECT_EQ(text.substr(0, text.find("*** CONNECTED to ")).find("A.OUT:"), std::string::npos);
    EXPECT_NE(r.screen.text_in(14).find(in_order[5]), std::string::npos) << "in yellow";
    EXPECT_EQ(r.screen.text_under_fields, 0);
    // Warned, not held back: each was offered to the server.
    EXPECT_EQ(names_with(".XUL").size(), 4u);
    EXPECT_EQ(names_with(".UL").size(), 1u);
}

// A controller that passes the status broadcasts while connected must not
// cost the upload its speed: no server response may be swallowed.
TEST(WholeRun, MonitoringWhileConnectedKeepsFullSpeed) {
    auto upload_time = [](bool monitor) {
        WholeRun r;
        r.controller.monitor_while_connected = monitor;
        r.controller.bbstat_interval_ms = 2000;  // more often than connecting takes would livelock
        r.configure();
        std::string content = r.upload_file("BIG.OUT", awkward_body(20000, 4));
        EXPECT_EQ(r.run(), 0) << r.screen.all_text();
        expect_uploaded(r, {content});
        return r.the_world().now();
    };
    const auto quiet = upload_time(false);
    const auto monitored = upload_time(true);
    EXPECT_LT(monitored, quiet + quiet / 4) << quiet << " ms without monitoring";
}

// SOUND OFF: no cue reaches the speaker, but each still takes its time, so
// the run goes exactly as with sound.
TEST(WholeRun, SoundOffSilencesTheCuesAndKeepsTheirTime) {
    auto run_with = [](const std::string& cfg, std::size_t& cues) {
        WholeRun r;
        r.configure(cfg);
        r.upload_file("A.OUT", awkward_body(3000, 5));
        EXPECT_EQ(r.run(), 0) << r.screen.all_text();
        cues = r.sound.cues.size();
        return r.the_world().now();
    };
    std::size_t with_sound = 0, without = 0;
    const auto loud = run_with("", with_sound);
    const auto quiet = run_with("sound off\n", without);
    EXPECT_GE(with_sound, 2u);  // connected, and the file acknowledged
    EXPECT_EQ(without, 0u);
    EXPECT_EQ(quiet, loud);
}

// Start-up, set-up, host mode, then Esc: the controller gets the set-up
// lines in order (at power-on it is in command mode, where the HON frame is
// a line of its own); qorval.don holds the old values while the program
// runs, and at the end both are as they were.
TEST(WholeRun, EscEndsInOrderAndTheTraceTellsWhy) {
    WholeRun r;
    r.configure("", "TXDELAY 25\r\nMAXFRAME 2\n");
    r.upload_file("A.OUT", "x\r\n");
    const auto before = r.the_world().controller().parameters();
    std::string don;
    r.on_wait = [&](std::uint64_t) {
        if (don.empty() && r.world->controller().host_mode()) don = slurp("qorval.don");
    };
    r.screen.press(27);

    ASSERT_EQ(r.run({"/D"}), 0);

    // clang-format off
    const std::vector<std::string> want_lines = {
        "\x01\x01N0HON\x17", "8BITCONV ON", "AWLEN 8", "CONMODE TRANS", "HPOLL OFF", "PARITY 0", "UBIT 19 OFF",
        "TRFLOW OFF", "XFLOW OFF", "TXDELAY 25", "MAXFRAME 2", "MYCALL QQ1ABC",
        "MFROM YES QQ9BBS-12", "RESTART", "", "HOST 7", "\x01\x01N0HON\x17", "disconnect",
        "8BITCONV     OFF", "AWLEN     7", "CONMODE     CONVERS", "HPOLL     ON", "PARITY     3",
        "UBIT 19     ON", "TRFLOW     ON", "XFLOW     ON", "TXDELAY     30", "MAXFRAME     4",
        "MYCALL     NOCALL", "MFROM     ALL"};
    // clang-format on
    EXPECT_EQ(r.the_world().controller().command_lines(), want_lines);
    std::string want_don;
    for (std::size_t i = 18; i < want_lines.size(); ++i) want_don += want_lines[i] + "\r\n";
    EXPECT_EQ(don, want_don);
    EXPECT_FALSE(fs::exists("qorval.don"));
    EXPECT_TRUE(fs::exists("A.OUT"));
    EXPECT_EQ(r.the_world().controller().parameters(), before);
    EXPECT_NE(r.screen.all_text().find("73 fm QQ0ZZX"), std::string::npos);
    const std::string trace = slurp("qorval.dbg");
    EXPECT_EQ(trace.rfind("***** Program start\r\n", 0), 0u);
    EXPECT_NE(trace.find("***** End of Program (Escape)\r\n"), std::string::npos);
}

// CTS stays off while qorval sends the settings back: the wait passes its
// deadline (exit 2), qorval.don stays, and the next run restores from it.
TEST(WholeRun, ARestoreThatTimesOutLeavesQorvalDonForTheNextRun) {
    WholeRun r;
    r.configure();
    r.upload_file("A.OUT", "x\r\n");
    const auto before = r.the_world().controller().parameters();
    bool was_host = false, held = false;
    r.on_wait = [&](std::uint64_t) {
        auto& tnc = r.world->controller();
        if (tnc.host_mode()) was_host = true;
        if (was_host && !tnc.host_mode() && !held) {
            held = true;
            tnc.set_cts(false);
        }
    };
    r.screen.press(27);

    ASSERT_EQ(r.run(), 2);
    EXPECT_NE(r.screen.text_in(140).find("Check your TNC. Program timed out in routine "),
              std::string::npos);
    ASSERT_TRUE(fs::exists("qorval.don"));
    EXPECT_NE(r.world->controller().parameters(), before);

    r.world->controller().set_cts(true);
    r.on_wait = nullptr;
    r.screen.press(27);
    ASSERT_EQ(r.run(), 0);
    EXPECT_EQ(r.world->controller().parameters(), before);
    EXPECT_FALSE(fs::exists("qorval.don"));
}

// Each of the four signals, raised in mid-file through the program's own
// handlers: the run ends in order (exit 0, the controller restored, the file
// kept under its server-number name), the trace says why and the log's last
// entry names the signal.
TEST(WholeRun, EachSignalEndsTheRunInOrder) {
    const std::pair<int, const char*> signals[] = {
        {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
    for (auto [sig, name] : signals) {
        SCOPED_TRACE(name);
        WholeRun r;
        r.line_baud = 1200;  // slow enough to be in mid-file for a while
        r.configure("SPEED 1200\n");
        r.upload_file("A.OUT", awkward_body(4000, 3));
        const auto before = r.the_world().controller().parameters();
        bool raised = false;
        r.on_wait = [&](std::uint64_t) {
            if (!raised && fs::exists("100.PUL")) {
                raised = true;
                std::raise(sig);
            }
        };
        install_signal_handlers();
        const int code = r.run({"/D"});
        std::signal(sig, SIG_DFL);
        EXPECT_EQ(code, 0) << r.screen.all_text();
        EXPECT_TRUE(raised);
        EXPECT_NE(slurp("qorval.dbg").find("***** End of Program (signal)\r\n"), std::string::npos);
        EXPECT_TRUE(slurp("qorval.log").ends_with(std::string(" Ended by ") + name + ".\r\n"));
        EXPECT_TRUE(fs::exists("100.PUL"));
        EXPECT_FALSE(fs::exists("qorval.don"));
        EXPECT_EQ(r.world->controller().parameters(), before);
        EXPECT_FALSE(r.world->controller().host_mode());
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
}

// A qorval.don left by a killed run is kept and sent back; the new run does
// not try to write one over it.
TEST(WholeRun, AKeptQorvalDonIsRestoredWithoutComplaint) {
    WholeRun r;
    r.configure();
    r.upload_file("A.OUT", "x\r\n");
    test::write_file("qorval.don", "MAXFRAME     4\r\n");
    r.screen.press(27);
    ASSERT_EQ(r.run(), 0) << r.screen.all_text();
    EXPECT_EQ(r.screen.all_text().find("Unable to create"), std::string::npos)
        << r.screen.all_text();
    EXPECT_FALSE(fs::exists("qorval.don"));
    // It goes back before the set-up, which then captures afresh.
    const auto lines = r.the_world().controller().command_lines();
    const auto kept = std::find(lines.begin(), lines.end(), "MAXFRAME     4");
    const auto setup = std::find(lines.begin(), lines.end(), "8BITCONV ON");
    EXPECT_LT(kept, setup);
    EXPECT_EQ(lines.back(), "MFROM     ALL");
}

TEST(WholeRun, ASignalEndsLikeEsc) {
    WholeRun r;
    r.configure();
    r.upload_file("A.OUT", "x\r\n");
    const auto before = r.the_world().controller().parameters();
    r.signal_before_start = true;
    ASSERT_EQ(r.run(), 0);
    EXPECT_EQ(r.the_world().controller().parameters(), before);
    EXPECT_FALSE(r.the_world().controller().host_mode());
}

}  // namespace
}  // namespace qorval
