// SPDX-License-Identifier: MIT
// Whole runs, start-up to exit, through the simulated soundcard TNC (AGW)
// and satellite in virtual time.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agw/frame.h"
#include "console/console.h"
#include "control/startup.h"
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

std::string kinds_sent(WholeRun& r) {
    std::string k;
    for (const auto& f : r.the_agw_world().tnc().client_frames()) k += f.kind;
    return k;
}

struct SoundcardRun : WholeRun {
    SoundcardRun() {
        soundcard = true;
        tnc.bbstat_interval_ms = 5000;
    }
};

// The title names the link in use. A soundcard modem's sound card is often
// the radio's, so through one the cues stay off unless SOUND ON is set, and
// the start-up says so once; a serial TNC's run plays them unless SOUND OFF.
TEST(SoundcardRun, TheTitleNamesTheLinkAndTheModemsCuesWaitForSoundOn) {
    using test::Via;
    const struct {
        Via via;
        const char* cfg;
        bool cues;
        bool notice;
        const char* title;
    } cases[] = {
        {Via::soundcard, "", false, true, "through a soundcard modem (AGW)"},
        {Via::soundcard, "SOUND ON\n", true, false, "through a soundcard modem (AGW)"},
        {Via::soundcard, "SOUND OFF\n", false, false, "through a soundcard modem (AGW)"},
        {Via::host_mode, "", true, false, "through a TNC in host mode"},
        {Via::host_mode, "SOUND OFF\n", false, false, "through a TNC in host mode"},
        {Via::kiss, "", true, false, "through a KISS TNC"},
    };
    const std::string notice =
        "Sound cues are off with a soundcard modem, whose sound card may be the radio's; SOUND ON "
        "in QORVAL.CFG plays them.";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.title) + ", " + c.cfg);
        WholeRun r;
        r.through(c.via);
        r.tnc.bbstat_interval_ms = 5000;
        r.configure(c.cfg);
        r.upload_file("A.OUT", awkward_body(500, 1));

        ASSERT_EQ(r.run(), 0) << r.screen.all_text();

        const std::string title = std::string("qorval - PACSAT FTL0 file upload ") + c.title;
        EXPECT_EQ(r.screen.row(1), title + std::string(80 - title.size(), ' '));
        EXPECT_EQ(!r.sound.cues.empty(), c.cues);
        EXPECT_EQ(count(r.screen.all_text(), notice), c.notice ? 1u : 0u) << r.screen.all_text();
        EXPECT_EQ(names_with(".UL").size(), 1u);
    }
}

TEST(SoundcardRun, FilesGoUpWithoutTncFileSetUpOrRestore) {
    SoundcardRun r;
    r.configure();
    std::string screen;
    ASSERT_NO_FATAL_FAILURE(test::expect_files_go_up_without_tnc_file(r, screen));

    EXPECT_NE(screen.find("Using the soundcard TNC at 127.0.0.1:8000 (AGW version 2005.127)."),
              std::string::npos);
    // The status field: the connection, the link and its frames outstanding.
    EXPECT_NE(screen.find("TCP DCD out  "), std::string::npos);

    // Version, port list, registration, raw frames first; the call given
    // back last; the port list asked once.
    const std::string k = kinds_sent(r);
    EXPECT_EQ(k.substr(0, 4), "RGXk");
    EXPECT_EQ(k.back(), 'x');
    EXPECT_EQ(k.rfind('G'), 1u);
}

TEST(SoundcardRun, ATncThatCannotBeReachedEndsTheStartUp) {
    struct Case {
        const char* name;
        agw::ConnectError error;
        const char* detail;
    } table[] = {
        {"refused", agw::ConnectError::refused, "Connection refused"},
        {"unreachable", agw::ConnectError::unreachable, "No route to host"},
        {"timed_out", agw::ConnectError::timed_out, "Connection timed out"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        SoundcardRun r;
        r.configure();
        r.upload_file("A.OUT", "a file");
        r.the_agw_world().refuse_connections(c.error, c.detail);

        EXPECT_EQ(r.run(), 1);

        const std::string line =
            std::string("Cannot reach the soundcard TNC at 127.0.0.1:8000: ") + c.detail + ".";
        EXPECT_NE(r.screen.all_text().find(line), std::string::npos) << r.screen.all_text();
        EXPECT_NE(r.printed.find(line), std::string::npos) << r.printed;
        EXPECT_EQ(names_with(".OUT"), (std::set<std::string>{"A.OUT"}));
        EXPECT_TRUE(r.the_agw_world().tnc().client_frames().empty());
    }
}

TEST(SoundcardRun, ARefusedCallEndsTheStartUp) {
    SoundcardRun r;
    r.tnc.refuse_register = true;
    r.configure();
    r.upload_file("A.OUT", "a file");

    EXPECT_EQ(r.run(), 1);

    const std::string line = "The soundcard TNC at 127.0.0.1:8000 refused to register QQ1ABC.";
    EXPECT_NE(r.screen.all_text().find(line), std::string::npos) << r.screen.all_text();
    EXPECT_NE(r.printed.find(line), std::string::npos);
    EXPECT_EQ(kinds_sent(r), "RGX");  // nothing sent after the refusal
    EXPECT_EQ(names_with(".OUT"), (std::set<std::string>{"A.OUT"}));
}

// The TNC gone in mid-file, its connection closed or the modem hung with the
// connection open: one line, exit 2, the file under its number for the next
// run; a hung one is noticed by its count question left unanswered.
TEST(SoundcardRun, TheTncLostInMidFileEndsTheRunWithTheFileUnderItsNumber) {
    struct Case {
        const char* what;
        bool hang;
        std::string line;
        std::uint64_t within_ms;  // from the fault to the end of the run
    };
    const Case cases[] = {
        {"closed", false, "ERROR: Lost the soundcard TNC at 127.0.0.1:8000: closed by the TNC",
         1000},
        {"hung", true,
         "ERROR: Lost the soundcard TNC at 127.0.0.1:8000: no answer to Y within 10 s", 12000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SoundcardRun r;
        r.configure();
        r.upload_file("BIG.OUT", awkward_body(20000, 4));
        std::optional<std::uint64_t> fault_at;
        std::uint64_t last = 0;
        r.on_wait = [&](std::uint64_t ms) {
            last = ms;
            if (!fault_at && fs::exists("100.PUL") &&
                r.the_agw_world().satellite().file_bytes(0x100).size() > 2000) {
                fault_at = ms;
                if (c.hang)
                    r.the_agw_world().tnc().options().hung = true;
                else
                    r.the_agw_world().cut();
            }
        };

        EXPECT_EQ(r.run(), 2);

        ASSERT_TRUE(fault_at);
        EXPECT_LE(last - *fault_at, c.within_ms);
        // The last question may have gone just before the modem hung.
        if (c.hang) {
            EXPECT_GE(last - *fault_at, 9000u);
        }
        EXPECT_NE(r.screen.all_text().find(c.line), std::string::npos) << r.screen.all_text();
        EXPECT_NE(slurp("qorval.log").find(c.line), std::string::npos);
        EXPECT_NE(r.printed.find(c.line), std::string::npos);
        EXPECT_EQ(names_with(".PUL"), (std::set<std::string>{"100.PUL"}));
        EXPECT_TRUE(r.screen.restored);
    }
}

TEST(SoundcardRun, AnAbsurdLengthFromTheTncEndsTheRunLikeALostConnection) {
    SoundcardRun r;
    r.configure();
    r.upload_file("BIG.OUT", awkward_body(20000, 5));
    bool sent = false;
    r.on_wait = [&](std::uint64_t) {
        if (!sent && fs::exists("100.PUL")) {
            sent = true;
            std::vector<std::uint8_t> bad(agw::header_size, 0);
            bad[4] = 'D';
            bad[30] = 0x10;  // a megabyte
            r.the_agw_world().inject(bad);
        }
    };

    EXPECT_EQ(r.run(), 2);

    EXPECT_NE(r.screen.all_text().find(
                  "ERROR: Lost the soundcard TNC at 127.0.0.1:8000: the TNC sent a frame of "
                  "1048576 bytes"),
              std::string::npos)
        << r.screen.all_text();
    EXPECT_EQ(names_with(".PUL"), (std::set<std::string>{"100.PUL"}));
}

// Frames of every wrong shape in mid-file: dropped, traced, and the upload
// goes on to the end.
TEST(SoundcardRun, StrayFramesAreTracedAndTheUploadGoesOn) {
    SoundcardRun r;
    r.configure();
    const std::string content = r.upload_file("A.OUT", awkward_body(6000, 6));
    auto frame = [](char kind, const std::string& from, const std::string& to,
                    std::vector<std::uint8_t> data) {
        return agw::encode(agw::make_frame(kind, from, to, std::move(data)));
    };
    int injected = 0;
    r.on_wait = [&](std::uint64_t) {
        if (injected < 5 && fs::exists("100.PUL")) {
            ++injected;
            std::vector<std::uint8_t> all;
            for (const auto& b :
                 {frame('D', "QQ9BBS-12", "QQ1ABC", {0x08, 0x04, 1}),  // length not its packet's
                  frame('D', "QQ9BBS-12", "QQ1ABC", {}),               // no packet at all
                  frame('D', "QQ9BBS-12", "QQ1ABC", std::vector<std::uint8_t>(300, 0)),
                  frame('D', "QQ8XYZ", "QQ1ABC", {0x00, 0x06}),  // not our link
                  frame('\x7F', "", "", {1, 2, 3}), frame('K', "", "", {0, 1, 2}),
                  frame('Y', "QQ1ABC", "QQ9BBS-12", {1}),
                  frame('D', "QQ\x1b[2J", "QQ1ABC", {0x00, 0x06}),  // a call to show safely
                  frame('K', "QQ9BBS-12", "BBSTAT", {0, 0x1B, 0x9B, '\a'})})
                all.insert(all.end(), b.begin(), b.end());
            r.the_agw_world().inject(all);
        }
    };

    ASSERT_EQ(r.run({"/D"}), 0) << r.screen.all_text();

    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    const std::string trace = slurp("qorval.dbg");
    EXPECT_EQ(count(trace, "Frame dropped : AGW frame 'D' of 3 bytes: not one FTL0 packet"), 5u);
    EXPECT_EQ(count(trace, "Frame dropped : AGW frame 'D' of 300 bytes: not one FTL0 packet"), 5u);
    EXPECT_EQ(count(trace, "Frame dropped : AGW frame 0x7F of 3 bytes: unknown kind"), 5u);
    EXPECT_GE(count(trace, "Frame dropped : AGW frame 'D' of 2 bytes: not our link"), 10u);
    // Every frame each way is in the trace.
    EXPECT_EQ(count(trace, "AGW in : 0x7F port 0 > 3 bytes: 01 02 03\r\n"), 5u);
    EXPECT_EQ(count(trace, "AGW in : 'D' port 0 QQ.[2J>QQ1ABC 2 bytes: 00 06\r\n"), 5u);
    const std::size_t data_out = count(trace, "AGW out : 'D' port 0 QQ1ABC>QQ9BBS-12 ");
    EXPECT_GE(data_out, 6000u / 126);
    EXPECT_GT(count(trace, "AGW out : 'Y' port 0 QQ1ABC>QQ9BBS-12 0 bytes\r\n"), data_out);
    EXPECT_EQ(count(trace, "AGW out : 'C' port 0 QQ1ABC>QQ9BBS-12 0 bytes\r\n"), 1u);
    for (unsigned char c : trace) EXPECT_TRUE(c >= 0x20 || c == '\r' || c == '\n') << int(c);
    // Nothing of it reached the screen as raw control bytes.
    for (unsigned char c : r.screen.all_text())
        EXPECT_TRUE(c >= 0x20 || c == '\r' || c == '\n' || c == '\a') << int(c);
}

// The window: never more DATA outstanding than AGWWINDOW (plus the packet
// that is not DATA), and the window is used to the full; frames the modem
// still counts from an earlier link do not take its place.
TEST(SoundcardRun, DataIsPacedByTheWindowCountedFromLinkUp) {
    for (std::uint32_t stale : {0u, 5u}) {
        SCOPED_TRACE(stale);
        SoundcardRun r;
        r.tnc.stale_outstanding = stale;
        r.configure("AGWWINDOW 4\n");
        const std::string content = r.upload_file("A.OUT", awkward_body(8000, 7));
        std::uint32_t most = 0;
        r.on_wait = [&](std::uint64_t) {
            most = std::max(most, r.the_agw_world().tnc().outstanding());
        };

        ASSERT_EQ(r.run(), 0) << r.screen.all_text();

        EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
        EXPECT_GE(most, 4u);
        EXPECT_LE(most, 5u);
        // No free-count question reaches the TNC; Y and y are its only counts.
        EXPECT_EQ(kinds_sent(r).find_first_not_of("RGXkCDYdx"), std::string::npos) << kinds_sent(r);
    }
}

// The modem's answers alone pace the data: over a radio without a limit the
// packets go in bursts of a window, each soon after the modem counts the one
// before acknowledged (the simulated one does within 50 ms: its satellite's
// timers run every 50 ms), with no pause of a free count the modem never had
// (which held the data back for over a second every 646 packets) and no
// fixed 100 ms between questions.
TEST(SoundcardRun, OverAFastRadioTheModemsAnswersAlonePaceTheData) {
    SoundcardRun r;
    r.tnc.radio_bps = 10000000;
    r.tnc.txdelay_ms = 0;
    r.configure();
    const std::string content = r.upload_file("A.OUT", awkward_body(126 * 1000, 8));
    std::size_t packets = 0;
    std::uint64_t last = 0, longest = 0;
    r.on_wait = [&](std::uint64_t since) {
        std::size_t n = 0;
        for (const auto& f : r.the_agw_world().tnc().client_frames()) n += f.kind == 'D';
        if (n == packets) return;
        if (packets > 10) longest = std::max(longest, since - last);
        packets = n;
        last = since;
    };

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    EXPECT_GT(packets, 1000u);
    EXPECT_LE(longest, 70u) << "ms between two bursts of packets";
}

TEST(SoundcardRun, ALostRadioLinkIsContinuedWhereTheServerLeftOff) {
    SoundcardRun r;
    r.tnc.retry_out_ms = 5000;
    r.configure();
    const std::string content = r.upload_file("BIG.OUT", awkward_body(12000, 8));
    bool dropped = false;
    r.on_wait = [&](std::uint64_t) {
        if (!dropped && r.the_agw_world().satellite().file_bytes(0x100).size() > 4000) {
            dropped = true;
            r.the_agw_world().tnc().drop_link();
        }
    };

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_TRUE(dropped);
    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    const std::string log = slurp("qorval.log");
    EXPECT_EQ(count(log, "Connected.\r\n"), 2u);
    EXPECT_NE(log.find("Uploading file 100 starting at offset "), std::string::npos);
    EXPECT_EQ(count(log, "Uploading file 100 starting at offset 0\r\n"), 1u);

    // Raw frames off while each link was up, on again after it: the second
    // link came from a status heard after the first went down.
    auto& tnc = r.the_agw_world().tnc();
    EXPECT_EQ(tnc.raw_frames_while_linked(), 0u);
    std::string toggles;
    for (const auto& f : tnc.client_frames())
        if (f.kind == 'k' || f.kind == 'C' || f.kind == 'd') toggles += f.kind;
    EXPECT_EQ(toggles, "kCkkCkdk");
}

// The usual soundcard TNC does not act on a d while it connects: the link
// comes up anyway, and qorval sends its d again.
TEST(SoundcardRun, AConnectGivenUpIsTakenDownWhenItComesUpAnyway) {
    SoundcardRun r;
    r.tnc.ignore_d_while_connecting = true;
    r.tnc.txdelay_ms = 600;           // a connect takes 1234 ms
    r.tnc.bbstat_interval_ms = 1000;  // a status arrives while the first one is pending
    r.at(1500, [&] { r.the_agw_world().tnc().options().bbstat_interval_ms = 10000; });
    r.configure();
    const std::string content = r.upload_file("A.OUT", awkward_body(2000, 9));

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    const std::string k = kinds_sent(r);
    // C, the d it did not act on, the d again once the link was up.
    EXPECT_EQ(k.substr(0, 7), "RGXkCdd") << k;
    const std::string log = slurp("qorval.log");
    EXPECT_EQ(count(log, "Trying to connect.\r\n"), 2u);
    EXPECT_EQ(count(log, "Connected.\r\n"), 1u);
}

TEST(SoundcardRun, TheSecondRadioPortIsDspPortTwo) {
    SoundcardRun r;
    r.tnc.radio_port = 1;
    r.configure("DSPPORT 2\n");
    const std::string content = r.upload_file("A.OUT", "on the second port");

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    for (const auto& f : r.the_agw_world().tnc().client_frames())
        if (f.kind == 'C' || f.kind == 'D' || f.kind == 'Y') {
            EXPECT_EQ(f.port, 1) << f.kind;
        }
}

// A long name of the modem's host does not run under the status fields:
// the line that names it is continued on the next row.
TEST(SoundcardRun, ALongHostNameKeepsItsLineLeftOfTheStatusFields) {
    SoundcardRun r;
    const std::string host = "soundcard-modem.radio-shack.station.example.net";
    r.configure("AGW " + host + ":8000\n");
    r.upload_file("A.OUT", "x\r\n");

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_NE(r.screen.all_text().find("Using the soundcard TNC at " + host +
                                       ":8000 (AGW version 2005.127).\r\n"),
              std::string::npos)
        << r.screen.all_text();
    EXPECT_EQ(r.screen.text_under_fields, 0);
}

// DSPPORT names a radio port the TNC does not have: it would refuse every
// transmission on its own log while qorval waited in silence. The run ends
// after the port list, before the call is registered.
TEST(SoundcardRun, ADspPortTheTncDoesNotHaveEndsTheStartUp) {
    SoundcardRun r;
    r.tnc.radio_ports = 1;
    r.configure("DSPPORT 2\n");
    r.upload_file("A.OUT", "for the second port");

    EXPECT_EQ(r.run(), 1);

    const std::string line =
        "The soundcard TNC at 127.0.0.1:8000 has 1 radio port (Port1 simulated radio 9600 "
        "bit/s): DSPPORT 2 is not one of them.";
    EXPECT_NE(r.screen.all_text().find(line), std::string::npos) << r.screen.all_text();
    EXPECT_NE(r.printed.find(line), std::string::npos);
    EXPECT_EQ(kinds_sent(r), "RG");
    EXPECT_EQ(names_with(".OUT"), (std::set<std::string>{"A.OUT"}));
}

// Another qorval holds the lock of this call on this TNC: the run ends
// before the TNC hears anything, naming the holder; once the holder is gone
// the next run goes.
TEST(SoundcardRun, ASecondStationWithTheSameCallOnTheTncEndsTheStartUp) {
    SoundcardRun r;
    r.configure();
    test::expect_a_held_lock_ends_the_start_up(r, "soundcard TNC", 8000, [&] {
        EXPECT_TRUE(r.the_agw_world().tnc().client_frames().empty());
    });
}

// Waiting for a satellite out of reach, nothing is due: the loop rests a
// minute at a time (a wake at each of its deadlines, none in between), and
// the operator's key ends the run at once.
TEST(SoundcardRun, WaitingForASatelliteOutOfReachTheLoopWakesAMinuteApart) {
    SoundcardRun r;
    r.tnc.bbstat_interval_ms = 0;
    r.configure();
    r.server.call = "QQ8XXX";  // the satellite heard is another: none answers
    r.server.broadcast.on = false;
    r.upload_file("A.OUT", "waiting");
    std::vector<std::uint64_t> waits;
    r.on_wait = [&](std::uint64_t since) {
        if (since >= 120000) waits.push_back(since);
    };
    r.at(600000, [&] { r.screen.press(key_esc); });

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    ASSERT_FALSE(waits.empty());
    EXPECT_LE(waits.size(), 12u) << testing::PrintToString(waits);
    EXPECT_LT(waits.back(), 600000u + 11000) << "the key ends the run in its own time";
    EXPECT_NE(slurp("qorval.log").find("Ended by the operator (Esc)."), std::string::npos);
}

TEST(SoundcardRun, F8ReportsTheConnection) {
    SoundcardRun r;
    r.configure();
    r.upload_file("A.OUT", awkward_body(6000, 10));
    bool pressed = false;
    r.on_wait = [&](std::uint64_t) {
        if (!pressed && fs::exists("100.PUL")) {
            pressed = true;
            r.screen.press_extended(scan_f8);
        }
    };

    ASSERT_EQ(r.run(), 0);

    const std::string text = r.screen.all_text();
    for (const char* line :
         {"Soundcard TNC at 127.0.0.1:8000", "AGW version 2005.127", "QQ1ABC registered",
          "Link up, ", " frames outstanding (window 32)", "Bytes sent "})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

}  // namespace
}  // namespace qorval
