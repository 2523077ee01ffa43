// SPDX-License-Identifier: MIT
// Whole runs, start-up to exit, through the simulated KISS TNC, its air and
// the satellite in virtual time: qorval's own AX.25 link does the work.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "ax25/frame.h"
#include "console/console.h"
#include "kiss/framing.h"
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
using Bytes = std::vector<std::uint8_t>;

struct KissRun : WholeRun {
    KissRun() { kiss = true; }
    sim::KissTnc& tnc() { return the_kiss_world().tnc(); }
};

// The KISS frames in what qorval sent, from its first FEND on.
std::vector<kiss::Received> kiss_frames(const Bytes& sent) {
    std::vector<kiss::Received> out;
    kiss::Decoder d;
    kiss::Received r;
    for (std::size_t at = 0; at < sent.size();) {
        std::size_t taken = 0;
        if (d.feed(sent.data() + at, sent.size() - at, taken, r) == kiss::Decoder::Result::frame)
            out.push_back(r);
        at += taken;
    }
    return out;
}

TEST(KissRun, FilesGoUpWithoutTncFileSetUpOrRestore) {
    KissRun r;
    r.configure();
    std::string screen;
    ASSERT_NO_FATAL_FAILURE(test::expect_files_go_up_without_tnc_file(r, screen));

    EXPECT_NE(screen.find("Using the KISS TNC at 127.0.0.1:8001, port 0."), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("*** connected to QQ9BBS-12 (AX.25 2.2, window 32)"), std::string::npos);
    // The status field: the link up, its frames outstanding and retries.
    EXPECT_NE(screen.find("DCD out"), std::string::npos);
    EXPECT_NE(screen.find(" rt 0"), std::string::npos);
    // Without TNC settings in QORVAL.CFG the TNC keeps its own; the link
    // went down before the end.
    EXPECT_TRUE(r.tnc().commands().empty());
    EXPECT_FALSE(r.tnc().linked());
    EXPECT_EQ(r.tnc().frames_dropped(), 0u);
}

TEST(KissRun, ATncThatCannotBeReachedEndsTheStartUp) {
    KissRun r;
    r.configure();
    r.upload_file("A.OUT", "a file");
    r.the_kiss_world().refuse("Connection refused");

    EXPECT_EQ(r.run(), 1);

    const std::string line = "Cannot reach the KISS TNC at 127.0.0.1:8001: Connection refused.";
    EXPECT_NE(r.screen.all_text().find(line), std::string::npos) << r.screen.all_text();
    EXPECT_NE(r.printed.find(line), std::string::npos) << r.printed;
    EXPECT_EQ(names_with(".OUT"), (std::set<std::string>{"A.OUT"}));
    EXPECT_EQ(r.the_kiss_world().bytes_from_client(), 0u);
}

// A setting out of its range is named before the TNC is reached at all.
TEST(KissRun, ABadSettingEndsTheStartUpBeforeAnythingIsSent) {
    const struct {
        const char* cfg;
        const char* line;
    } cases[] = {
        {"KISSPORT 16\n", "KISSPORT \"16\" is not a TNC port (0 to 15). Program exits."},
        {"TXDELAY 300\n", "TXDELAY \"300\" is not a number of 10 ms (0 to 255). Program exits."},
        {"AGW 127.0.0.1:8000\n",
         "AGW and KISS are both set in QORVAL.CFG; keep one of them. Program exits."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg);
        KissRun r;
        r.configure(c.cfg);
        r.upload_file("A.OUT", "a file");

        EXPECT_EQ(r.run(), 1);

        EXPECT_NE(r.printed.find(c.line), std::string::npos) << r.printed;
        EXPECT_EQ(r.the_kiss_world().bytes_from_client(), 0u);
        EXPECT_EQ(names_with(".OUT"), (std::set<std::string>{"A.OUT"}));
    }
}

// KISS aimed at an AGW port: it sends nothing unasked, reads our frames as
// AGW headers and closes on the nonsense once it has one. That close, with
// nothing heard, is an AGW port: exit 1, saying so and what to write
// instead. A TNC that closes after it spoke, or before it could have read
// a header, is a TNC lost.
TEST(KissRun, AnAgwPortIsRecognisedByHowItCloses) {
    const struct {
        const char* name;
        bool spoke;
        std::uint64_t read;  // what it has read of ours when it closes
        int code;
    } cases[] = {
        {"silent", false, 36, 1},
        {"spoke_first", true, 36, 2},
        {"closed_at_once", false, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KissRun r;
        r.kiss_tnc.bbstat_interval_ms = c.spoke ? 1000 : 0;
        r.configure();
        r.upload_file("A.OUT", "a file");
        if (!c.spoke) r.tnc().mute(true);
        r.on_wait = [&](std::uint64_t ms) {
            const bool heard = r.the_kiss_world().bytes_to_client() > 0;
            if (r.the_kiss_world().bytes_from_client() >= c.read && heard == c.spoke &&
                (ms > 1500 || c.read < 36))
                r.the_kiss_world().cut();
        };

        EXPECT_EQ(r.run(), c.code);

        const std::string line =
            c.code == 2 ? "ERROR: Lost the KISS TNC at 127.0.0.1:8001: closed by the TNC"
                        : "The TNC at 127.0.0.1:8001 closed the connection when it had read our "
                          "first frames, without one of its own, as an AGW port does: this is an "
                          "AGW port, not KISS. Give KISS the modem's KISS port (KISSPORT, 8001 "
                          "unless changed), or use this one with AGW 127.0.0.1:8001 in "
                          "QORVAL.CFG.";
        EXPECT_NE(r.printed.find(line), std::string::npos) << r.printed;
        EXPECT_EQ(names_with(".OUT"), (std::set<std::string>{"A.OUT"}));
    }
}

// QORVAL.KIS goes as text before any KISS frame, then the TNC settings that
// QORVAL.CFG gives, each once, before the link's first frame; KISSEXIT ON
// leaves KISS with C0 FF C0 as the very last bytes.
TEST(KissRun, TheTncIsToldWhatTheFilesSayAndNothingElse) {
    KissRun r;
    r.configure("TXDELAY 10\nPERSIST 200\nSLOTTIME 5\nFULLDUP ON\nKISSEXIT ON\n");
    test::write_file("QORVAL.KIS", "KISS ON\r\nRESTART\n");
    const std::string content = r.upload_file("A.OUT", awkward_body(2000, 3));

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    const Bytes& sent = r.the_kiss_world().client_bytes();
    const std::string text = "KISS ON\rRESTART\r";
    ASSERT_GT(sent.size(), text.size());
    EXPECT_EQ(std::string(sent.begin(), sent.begin() + static_cast<long>(text.size())), text);
    const Bytes settings = {0xC0, 0x01, 10, 0xC0, 0xC0, 0x02, 200, 0xC0,
                            0xC0, 0x03, 5,  0xC0, 0xC0, 0x05, 1,   0xC0};
    EXPECT_EQ(Bytes(sent.begin() + static_cast<long>(text.size()),
                    sent.begin() + static_cast<long>(text.size() + settings.size())),
              settings);
    EXPECT_EQ(Bytes(sent.end() - 3, sent.end()), (Bytes{0xC0, 0xFF, 0xC0}));
    EXPECT_EQ(r.tnc().commands(), (std::vector<std::string>{"TXDELAY 10", "PERSIST 200",
                                                            "SLOTTIME 5", "FULLDUP 1", "exit"}));
    EXPECT_NE(r.screen.all_text().find("Sending QORVAL.KIS to the TNC."), std::string::npos);
    // Every other frame is a data frame of port 0, and the TNC took them all.
    for (const kiss::Received& f : kiss_frames(sent))
        if (f.command() != 0) {
            EXPECT_TRUE(f.type == 0xFF || f.command() <= 5) << int(f.type);
        }
    EXPECT_EQ(r.tnc().frames_dropped(), 0u);
}

// A setting of 0 is a setting: TXDELAY 0 and FULLDUP OFF go to the TNC as
// any other value does.
TEST(KissRun, SettingsOfZeroAreSentToo) {
    KissRun r;
    r.configure("TXDELAY 0\nPERSIST 0\nSLOTTIME 0\nFULLDUP OFF\n");
    r.upload_file("A.OUT", awkward_body(500, 4));

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_EQ(r.tnc().commands(),
              (std::vector<std::string>{"TXDELAY 0", "PERSIST 0", "SLOTTIME 0", "FULLDUP 0"}));
}

// QORVAL.KIS is found in any case, as the program's other files are.
TEST(KissRun, QorvalKisIsFoundInAnyCase) {
    KissRun r;
    r.configure();
    test::write_file("qorval.kis", "KISS ON\r\n");
    r.upload_file("A.OUT", "x\r\n");

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    const Bytes& sent = r.the_kiss_world().client_bytes();
    EXPECT_EQ(std::string(sent.begin(), sent.begin() + std::min<long>(8, sent.size())),
              "KISS ON\r");
}

TEST(KissRun, TheTncPortIsKissPort) {
    KissRun r;
    r.kiss_tnc.tnc_port = 3;
    r.configure("KISSPORT 3\nTXDELAY 20\n");
    const std::string content = r.upload_file("A.OUT", "on the fourth port");

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    for (const kiss::Received& f : kiss_frames(r.the_kiss_world().client_bytes()))
        EXPECT_EQ(f.port(), 3);
    EXPECT_NE(r.screen.all_text().find("Using the KISS TNC at 127.0.0.1:8001, port 3."),
              std::string::npos);
}

// The TNC gone in mid-file: one line, exit 2, the file under its number for
// the next run.
TEST(KissRun, TheTncLostInMidFileEndsTheRunWithTheFileUnderItsNumber) {
    KissRun r;
    r.configure();
    r.upload_file("BIG.OUT", awkward_body(20000, 4));
    std::optional<std::uint64_t> fault_at;
    std::uint64_t last = 0;
    r.on_wait = [&](std::uint64_t ms) {
        last = ms;
        if (!fault_at && fs::exists("100.PUL") && r.satellite().file_bytes(0x100).size() > 2000) {
            fault_at = ms;
            r.the_kiss_world().cut();
        }
    };

    EXPECT_EQ(r.run(), 2);

    ASSERT_TRUE(fault_at);
    EXPECT_LE(last - *fault_at, 1000u);
    const std::string line = "ERROR: Lost the KISS TNC at 127.0.0.1:8001: closed by the TNC";
    EXPECT_NE(r.screen.all_text().find(line), std::string::npos) << r.screen.all_text();
    EXPECT_NE(slurp("qorval.log").find(line), std::string::npos);
    EXPECT_NE(r.printed.find(line), std::string::npos);
    EXPECT_EQ(names_with(".PUL"), (std::set<std::string>{"100.PUL"}));
    EXPECT_TRUE(r.screen.restored);
}

// The air silent in mid-file: the link's polls go unanswered, it is lost
// after N2, and once the air is back the next link continues the file where
// the server has it.
TEST(KissRun, ALostAirIsContinuedByTheNextLink) {
    KissRun r;
    r.server.silence_ms = 20000;
    r.configure("FRACK 2\nRETRY 3\n");
    const std::string content = r.upload_file("BIG.OUT", awkward_body(12000, 8));
    std::optional<std::uint64_t> muted_at;
    bool back = false;
    r.on_wait = [&](std::uint64_t ms) {
        if (!muted_at && r.satellite().file_bytes(0x100).size() > 4000) {
            muted_at = ms;
            r.tnc().mute(true);
        }
        if (muted_at && !back && ms > *muted_at + 90000) {
            back = true;
            r.tnc().mute(false);
        }
    };

    ASSERT_EQ(r.run(), 0) << r.screen.all_text() << slurp("qorval.log");

    EXPECT_TRUE(back);
    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    const std::string log = slurp("qorval.log");
    EXPECT_EQ(count(log, "Connected.\r\n"), 2u) << log;
    EXPECT_EQ(count(log, "Uploading file 100 starting at offset 0\r\n"), 1u);
    EXPECT_EQ(count(log, "Uploading file 100 starting at offset "), 2u);
}

// Two links that each break off with frames of ours unacknowledged: what
// the run says the server holds counts only what the server acknowledged
// on the link the file went over last, so it never claims more than the
// server has.
TEST(KissRun, WhatTheServerHoldsCountsOnlyTheLastLinksAcknowledgements) {
    KissRun r;
    r.server.silence_ms = 20000;
    r.configure("FRACK 2\nRETRY 3\n");
    r.upload_file("BIG.OUT", awkward_body(30000, 13));
    int mutes = 0;
    std::uint64_t muted_at = 0;
    bool quit = false;
    r.on_wait = [&](std::uint64_t ms) {
        const std::size_t held = r.satellite().file_bytes(0x100).size();
        const auto links = [] { return count(slurp("qorval.log"), "Disconnected.\r\n"); };
        if (mutes == 0 && held > 4000) {
            ++mutes;
            muted_at = ms;
            r.tnc().mute(true);
        } else if (mutes == 1 && ms > muted_at + 60000) {
            if (links() >= 1) r.tnc().mute(false);
            if (held > 12000) {
                ++mutes;
                r.tnc().mute(true);
            }
        } else if (mutes == 2 && !quit && links() >= 2) {
            quit = true;
            r.screen.press_extended(scan_f10);
        }
    };

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    ASSERT_TRUE(quit);
    const std::string held = std::to_string(r.satellite().file_bytes(0x100).size());
    const std::string log = slurp("qorval.log");
    const std::size_t at = log.find("BIG.OUT: file 100, unfinished, ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::size_t from = at + std::string("BIG.OUT: file 100, unfinished, ").size();
    const long claimed = std::stol(log.substr(from));
    EXPECT_LE(claimed, std::stol(held)) << log;
    EXPECT_GT(claimed, 4000) << log;
}

// A server that hangs after DATA_END while its status still comes every
// 5 s: as on a controller, a status heard while the link is up is not the
// loop's news, so the data's inactivity limit still ends the run.
TEST(KissRun, StatusesHeardWhileLinkedHoldNoLimitOff) {
    KissRun r;
    r.server.hang_at_data_end = true;
    r.virtual_limit_ms = 20 * 60 * 1000;
    r.configure();
    r.upload_file("A.OUT", awkward_body(2000, 5));
    std::uint64_t uploaded_at = 0;
    r.on_wait = [&](std::uint64_t ms) {
        if (!uploaded_at && r.screen.all_text().find("File uploaded.") != std::string::npos)
            uploaded_at = ms;
    };

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    ASSERT_GT(uploaded_at, 0u);
    EXPECT_LT(r.the_kiss_world().now(), uploaded_at + 360000 + 30000);
    EXPECT_TRUE(slurp("qorval.log").ends_with(" Program timed out.\r\n"));
    EXPECT_EQ(names_with(".PUL"), (std::set<std::string>{"100.PUL"}));
}

// Frames lost and repeated on the air, each way: retries and REJs, not a
// byte of the file.
TEST(KissRun, AFaultyAirCostsRetriesNotTheFile) {
    const struct {
        const char* name;
        int loss_every;
        double loss, repeat;
        std::uint32_t delay_ms;
    } cases[] = {
        {"every_7th_lost", 7, 0, 0, 0},
        {"a_fifth_lost", 0, 0.2, 0, 0},
        {"a_fifth_repeated", 0, 0, 0.2, 0},
        {"lost_repeated_and_far", 0, 0.1, 0.1, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KissRun r;
        r.kiss_tnc.loss_every = c.loss_every;
        r.kiss_tnc.loss = c.loss;
        r.kiss_tnc.repeat = c.repeat;
        r.kiss_tnc.delay_ms = c.delay_ms;
        r.configure("FULLDUP ON\nTXDELAY 10\n");
        const std::string content = r.upload_file("A.OUT", awkward_body(8000, 5));

        ASSERT_EQ(r.run(), 0) << r.screen.all_text() << slurp("qorval.log");

        EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    }
}

// A server of version 2.0 answers SABME with DM; the link is made with SABM
// and runs modulo 8 with a window of 7.
TEST(KissRun, AServerOfVersionTwoIsReachedBySabm) {
    KissRun r;
    r.kiss_tnc.server_v2_0 = true;
    r.configure();
    const std::string content = r.upload_file("A.OUT", awkward_body(4000, 6));

    ASSERT_EQ(r.run({"/D"}), 0) << r.screen.all_text();

    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    EXPECT_NE(r.screen.all_text().find("*** connected to QQ9BBS-12 (AX.25 2.0, window 7)"),
              std::string::npos);
    const std::string trace = slurp("qorval.dbg");
    EXPECT_NE(trace.find("data QQ1ABC>QQ9BBS-12 SABME cmd P"), std::string::npos);
    EXPECT_NE(trace.find("data QQ9BBS-12>QQ1ABC DM res F"), std::string::npos);
    EXPECT_NE(trace.find("data QQ1ABC>QQ9BBS-12 SABM cmd P"), std::string::npos);
}

TEST(KissRun, TheTraceHasEveryKissFrameEachWayOnALineOfItsOwn) {
    KissRun r;
    r.configure("TXDELAY 30\n");
    r.upload_file("A.OUT", awkward_body(3000, 7));

    ASSERT_EQ(r.run({"/D"}), 0);

    const std::string trace = slurp("qorval.dbg");
    EXPECT_EQ(count(trace, "KISS out : "), r.tnc().frames_from_client());
    EXPECT_EQ(count(trace, "KISS in : "), r.tnc().frames_to_client());
    EXPECT_GT(r.tnc().frames_to_client(), 10u);
    EXPECT_NE(trace.find("KISS out : port 0 TXDELAY 30\r\n"), std::string::npos);
    EXPECT_NE(trace.find("KISS out : port 0 data QQ1ABC>QQ9BBS-12 I cmd N(S)=0 N(R)=1 PID F0 "),
              std::string::npos);
    EXPECT_NE(trace.find("KISS in : port 0 data QQ9BBS-12>BBSTAT UI cmd PID F0 "),
              std::string::npos);
}

// Frames of other stations, of other ports and that are no AX.25 frame are
// traced and dropped; the upload goes on.
TEST(KissRun, FramesNotOursAreTracedAndDropped) {
    KissRun r;
    r.configure();
    const std::string content = r.upload_file("A.OUT", awkward_body(3000, 11));
    bool injected = false;
    r.on_wait = [&](std::uint64_t) {
        if (injected || !fs::exists("100.PUL")) return;
        injected = true;
        ax25::Frame other;
        other.destination = ax25::Address{"QQ1ABC", 0};
        other.source = ax25::Address{"QQ8XYZ", 0};
        other.type = ax25::Type::DISC;
        other.pf = true;
        Bytes in = kiss::encode(0x00, ax25::encode(other));
        const Bytes port1 = kiss::encode(0x10, ax25::encode(other));
        const Bytes junk = kiss::encode(0x00, Bytes{1, 2, 3});
        const Bytes bad_escape = {0xC0, 0x00, 0xDB, 0x41, 0xC0};
        in.insert(in.end(), port1.begin(), port1.end());
        in.insert(in.end(), junk.begin(), junk.end());
        in.insert(in.end(), bad_escape.begin(), bad_escape.end());
        r.the_kiss_world().inject(in);
    };

    ASSERT_EQ(r.run({"/D"}), 0) << r.screen.all_text();

    EXPECT_TRUE(injected);
    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    const std::string trace = slurp("qorval.dbg");
    EXPECT_NE(trace.find("Frame dropped : not our link (QQ8XYZ to QQ1ABC)"), std::string::npos);
    EXPECT_NE(trace.find("KISS in : port 1 data of "), std::string::npos);
    EXPECT_NE(trace.find("KISS in : port 0 data of 3 bytes: too short"), std::string::npos);
    EXPECT_NE(trace.find("KISS in : dropped: FESC before a byte other than TFEND or TFESC"),
              std::string::npos);
    EXPECT_EQ(count(slurp("qorval.log"), "Connected.\r\n"), 1u);
}

// Another qorval holds the lock of this call on this TNC's TCP port: the
// run ends before the TNC hears anything, naming the holder; once the holder
// is gone the next run goes.
TEST(KissRun, ASecondStationWithTheSameCallOnTheTncEndsTheStartUp) {
    KissRun r;
    r.configure();
    test::expect_a_held_lock_ends_the_start_up(
        r, "KISS TNC", 8001, [&] { EXPECT_EQ(r.the_kiss_world().bytes_from_client(), 0u); });
}

// The air loses every I-frame of ours from mid-file on, and F10 comes 10 s
// later: the server answers each poll without acknowledging. The link
// waits for its frames no longer than its own bound, and DISC still goes
// before we leave the TNC: the server's end is down too.
TEST(KissRun, QuittingWhileTheServerTakesNothingStillSendsDisc) {
    KissRun r;
    r.configure();
    r.server.silence_ms = 600000;
    r.upload_file("BIG.OUT", awkward_body(20000, 12));
    std::optional<std::uint64_t> lost_at, quit_at;
    r.on_wait = [&](std::uint64_t ms) {
        if (!lost_at && fs::exists("100.PUL") && r.satellite().file_bytes(0x100).size() > 2000) {
            lost_at = ms;
            std::vector<unsigned> lost(5000);
            for (unsigned i = 0; i < lost.size(); ++i)
                lost[i] = static_cast<unsigned>(r.tnc().station_i_frames()) + i;
            r.tnc().lose_station_i_frames(lost);
        }
        if (lost_at && !quit_at && ms > *lost_at + 10000) {
            quit_at = ms;
            r.screen.press_extended(scan_f10);
        }
    };

    ASSERT_EQ(r.run({"/D"}), 0) << r.screen.all_text();

    ASSERT_TRUE(quit_at);
    EXPECT_FALSE(r.tnc().linked());
    const std::string trace = slurp("qorval.dbg");
    EXPECT_NE(trace.find(" frames outstanding not acknowledged after "), std::string::npos);
    EXPECT_NE(trace.find("QQ1ABC>QQ9BBS-12 DISC cmd P"), std::string::npos);
    EXPECT_NE(trace.find("QQ9BBS-12>QQ1ABC UA res F"), std::string::npos);
}

// F8 after the air lost one I-frame of ours: the version, the window and
// whether SREJ was agreed, and the I-frames sent and resent (by REJ, by
// SREJ) as the TNC was given them; each link's end puts the same in the
// trace. A satellite that agrees SREJ asks for the lost frame by SREJ, one
// that offers REJ only by REJ.
TEST(KissRun, F8ReportsTheLink) {
    const struct {
        bool rej_only;
        const char* link;   // as F8 shows it
        const char* trace;  // as the link's end in the trace says it
        int by;             // the submatch of the resends that must be there
    } cases[] = {
        {false, "window 16, SREJ agreed, ",
         "AX.25 : AX.25 2.2, window 16, SREJ agreed; I-frames sent ", 4},
        {true, "window 16, REJ only, ", "AX.25 : AX.25 2.2, window 16, REJ only; I-frames sent ",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        KissRun r;
        r.kiss_tnc.server_rej_only = c.rej_only;
        r.configure("AX25WINDOW 16\nRETRY 7\nFULLDUP ON\n");
        r.tnc().lose_station_i_frames({5});
        r.upload_file("A.OUT", awkward_body(6000, 10));
        std::optional<std::uint64_t> given;
        r.on_wait = [&](std::uint64_t) {
            if (!given && fs::exists("100.PUL") && r.satellite().file_bytes(0x100).size() > 3000) {
                given = r.tnc().station_i_frames();
                r.screen.press_extended(scan_f8);
            }
        };

        ASSERT_EQ(r.run({"/D"}), 0);

        ASSERT_TRUE(given);
        const std::string text = r.screen.all_text();
        for (const char* line :
             {"KISS TNC at 127.0.0.1:8001, port 0", "Link up, AX.25 2.2, window 16, ",
              " frames outstanding", "T1 now ", " ms, retry ", " of 7", "REJs and SREJs received ",
              "KISS frames sent ", "; bytes sent "})
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        EXPECT_NE(text.find(c.link), std::string::npos) << text;
        std::smatch m;
        const std::regex resent(
            "I-frames sent ([0-9]+), resent ([0-9]+) \\(([0-9]+) by REJ, "
            "([0-9]+) by SREJ\\)");
        ASSERT_TRUE(std::regex_search(text, m, resent)) << text;
        EXPECT_EQ(std::stoull(m[1]) + std::stoull(m[2]), *given);
        EXPECT_GT(std::stoull(m[c.by]), 0u) << text;
        EXPECT_LE(std::stoull(m[3]) + std::stoull(m[4]), std::stoull(m[2]));
        const std::string trace = slurp("qorval.dbg");
        // Said once, at the end of the one link (not of an attempt that failed).
        EXPECT_EQ(count(trace, c.trace), 1u);
        EXPECT_EQ(trace.find("AX.25 : AX.25 2.0"), std::string::npos);
        // The XID offered says what FULLDUP does.
        const std::size_t xid = trace.find("XID offered: ");
        ASSERT_NE(xid, std::string::npos) << trace;
        EXPECT_NE(trace.substr(xid, trace.find('\n', xid) - xid).find("full duplex"),
                  std::string::npos);
    }
}

// The I-frames a clean run of the same file takes: what the faulty runs
// below are held against.
std::uint64_t i_frames_needed(const std::string& body) {
    KissRun clean;
    clean.configure("FULLDUP ON\nTXDELAY 10\n");
    clean.upload_file("A.OUT", body);
    EXPECT_EQ(clean.run(), 0);
    return clean.tnc().station_i_frames();
}

// A satellite that asks for a lost frame by SREJ (as a SABME link does from
// the start) gets that frame again and no other; one that knows only REJ
// gets everything from it on.
TEST(KissRun, ALostFrameCostsThatFrameWhereThePeerAsksBySrej) {
    const std::string body = awkward_body(16000, 38);
    const std::uint64_t needed = i_frames_needed(body);
    ASSERT_GT(needed, 40u);
    const struct {
        const char* name;
        bool rej_only;
    } cases[] = {{"SREJ", false}, {"REJ only", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KissRun r;
        r.kiss_tnc.server_rej_only = c.rej_only;
        r.configure("FULLDUP ON\nTXDELAY 10\n");
        const std::string content = r.upload_file("A.OUT", body);
        r.tnc().lose_station_i_frames({20});

        ASSERT_EQ(r.run(), 0) << r.screen.all_text();

        EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
        if (c.rej_only) {
            EXPECT_GT(r.tnc().station_i_frames(), needed + 1);
        } else {
            EXPECT_EQ(r.tnc().station_i_frames(), needed + 1);
            EXPECT_EQ(r.tnc().srejs_sent(), 1u);
        }
    }
}

// A satellite whose modem holds its first frame: the UA comes 3.5 s after
// the SABME, past FRACK, and still there is one link and the file goes up.
TEST(KissRun, AUaHeldPastFrackMakesOneLink) {
    KissRun r;
    r.kiss_tnc.ua_delay_ms = 3500;
    r.virtual_limit_ms = 10 * 60 * 1000;
    r.configure();
    const std::string content = r.upload_file("A.OUT", awkward_body(6000, 31));

    ASSERT_EQ(r.run(), 0) << r.screen.all_text() << slurp("qorval.log");

    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    EXPECT_EQ(count(slurp("qorval.log"), "Connected.\r\n"), 1u) << slurp("qorval.log");
    EXPECT_EQ(r.tnc().sabms_heard(), 0u);
}

// The same 3.5 s on an air that takes 1.6 s each way: the UA to the
// SABME sent again comes some 3.75 s after the first, past T1, and still
// answers only our own repeat, so it resets nothing.
TEST(KissRun, AUaSlowerThanT1OnASlowAirMakesOneLink) {
    KissRun r;
    r.kiss_tnc.ua_delay_ms = 3500;
    r.kiss_tnc.delay_ms = 1600;
    r.virtual_limit_ms = 10 * 60 * 1000;
    r.configure();
    const std::string content = r.upload_file("A.OUT", awkward_body(6000, 38));

    ASSERT_EQ(r.run({"/D"}), 0) << r.screen.all_text() << slurp("qorval.log");

    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    const std::string trace = slurp("qorval.dbg");
    EXPECT_EQ(count(slurp("qorval.log"), "Connected.\r\n"), 1u);
    std::string simlog;
    for (const std::string& l : r.tnc().take_log()) simlog += l + "\n";
    EXPECT_EQ(count(r.screen.all_text(), "*** connected to"), 1u) << simlog;
    // Our SABME went twice (T1 ran out before the first UA), the server
    // answered both, and nothing after them set the link up again.
    EXPECT_EQ(r.tnc().sabmes_heard(), 2u) << trace;
    EXPECT_EQ(r.tnc().sabms_heard(), 0u);
    EXPECT_NE(trace.find("duplicate UA"), std::string::npos);
}

// A UA heard twice (the answer to a SABME sent again) is one UA: nothing
// is set up again, so the satellite hears one SABME and never a second.
TEST(KissRun, ADuplicateUaResetsNothing) {
    KissRun r;
    r.kiss_tnc.duplicate_ua = true;
    r.configure();
    const std::string content = r.upload_file("A.OUT", awkward_body(6000, 32));

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    EXPECT_EQ(r.tnc().sabmes_heard(), 1u);
    EXPECT_EQ(r.tnc().links(), 1u);
    EXPECT_EQ(count(slurp("qorval.log"), "Connected.\r\n"), 1u);
}

// A 2.0 server that ignores SABME altogether: after N2 SABMEs, SABM, and
// the upload runs modulo 8.
TEST(KissRun, AServerIgnoringSabmeIsReachedBySabmAfterRetry) {
    KissRun r;
    r.kiss_tnc.ignores_sabme = true;
    r.configure("RETRY 4\n");
    const std::string content = r.upload_file("A.OUT", awkward_body(4000, 34));

    ASSERT_EQ(r.run(), 0) << r.screen.all_text() << slurp("qorval.log");

    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    // The attempt that got through tried SABME N2 + 1 times first (an
    // attempt given up for a status heard meanwhile tried fewer).
    EXPECT_GE(r.tnc().sabmes_heard(), 5u);
    EXPECT_GE(r.tnc().sabms_heard(), 1u);
    EXPECT_NE(r.screen.all_text().find("*** connected to QQ9BBS-12 (AX.25 2.0, window 7)"),
              std::string::npos);
}

// Before any round trip is measured, T1 covers the modem's key-up as
// TXDELAY sets it (and on a half-duplex radio the channel access PERSIST
// and SLOTTIME give), the SABME's air time at 1200 bit/s, then FRACK: the
// SABME goes again that long after the first, as the TNC is handed it.
TEST(KissRun, TheFirstT1CoversTheKeyUpTheSettingsGive) {
    const struct {
        const char* settings;
        std::uint32_t key_up_ms;
    } cases[] = {
        {"FULLDUP ON\nTXDELAY 100\nPERSIST 63\n", 1000},
        {"TXDELAY 100\nPERSIST 255\n", 1000},
        {"TXDELAY 100\nPERSIST 127\nSLOTTIME 50\n", 1500},
        {"TXDELAY 20\n", 200 + 300},                 // the KISS defaults: P 63, 100 ms slots
        {"FULLDUP ON\n", 1500},                      // no TXDELAY: the link's own guess
        {"FULLDUP OFF\nTXDELAY 100\n", 1000 + 300},  // FULLDUP 0 is half duplex
        {"FULLDUP ON\nTXDELAY 0\n", 0},              // no key-up, not the guess
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        KissRun r;
        r.kiss_tnc.ignores_sabme = true;
        r.configure(std::string(c.settings) + "RETRY 2\n");
        r.upload_file("A.OUT", "a file");
        std::vector<std::uint64_t> handed;  // when the TNC was handed each frame
        std::uint64_t frames = 0;
        r.on_wait = [&](std::uint64_t since) {
            if (r.tnc().frames_from_client() == frames) return;
            frames = r.tnc().frames_from_client();
            handed.push_back(since);
        };

        r.run();

        // The settings and the first SABME go together; the second after T1.
        std::optional<std::uint64_t> gap;
        for (std::size_t i = 1; i < handed.size() && !gap; ++i)
            if (handed[i] - handed[i - 1] > 1000) gap = handed[i] - handed[i - 1];
        ASSERT_TRUE(gap);
        const std::uint64_t expected = c.key_up_ms + 21 * 7 + 3000;
        EXPECT_GE(*gap, expected);
        EXPECT_LE(*gap, expected + 100);
    }
}

// A server whose every UA is taken back by a DM: each link ends as a DM
// ends it, never read as a server of version 2.0 (no SABM, no modulo 8),
// and after three links without progress the run ends by itself.
TEST(KissRun, ADmAfterEveryUaEndsTheRunAfterThreeLinks) {
    KissRun r;
    r.kiss_tnc.dm_after_ua = true;
    r.virtual_limit_ms = 10 * 60 * 1000;
    r.configure();
    const std::string content = r.upload_file("A.OUT", awkward_body(4000, 39));

    ASSERT_EQ(r.run({"/D"}), 0) << r.screen.all_text() << slurp("qorval.log");

    const std::string log = slurp("qorval.log");
    const std::string trace = slurp("qorval.dbg");
    EXPECT_EQ(r.tnc().sabms_heard(), 0u);
    EXPECT_EQ(r.tnc().links(), 3u);
    EXPECT_EQ(count(trace, "AX.25 : disconnected by QQ9BBS-12 (DM)"), 3u) << trace;
    EXPECT_EQ(trace.find("2.0"), std::string::npos);
    EXPECT_EQ(r.screen.all_text().find("2.0"), std::string::npos);
    EXPECT_EQ(count(log, "Connected.\r\n"), 3u);
    // The reason the run ended is the log's last line.
    const std::string reason = "Three links in a row made no progress.\r\n";
    ASSERT_GE(log.size(), reason.size()) << log;
    EXPECT_EQ(log.substr(log.size() - reason.size()), reason) << log;
    // No upload began: the file waits under its own name, whole.
    EXPECT_TRUE(on_board(r).empty());
    EXPECT_EQ(names_with(".OUT"), (std::set<std::string>{"A.OUT"}));
    EXPECT_EQ(slurp("A.OUT"), content);
}

// Esc while the link is still being made, the server out of reach: the
// run ends within seconds, not after the SABME's and DISC's retries. The
// SABME may have reached the server and its UA be on the way, so one
// DISC goes, and only one.
TEST(KissRun, EscWhileConnectingEndsWithinSeconds) {
    KissRun r;
    r.kiss_tnc.loss = 1.0;
    r.configure("FULLDUP ON\nTXDELAY 10\n");
    const std::string content = r.upload_file("A.OUT", awkward_body(2000, 40));
    std::optional<std::uint64_t> escaped_at;
    std::uint64_t last_wait = 0;
    r.on_wait = [&](std::uint64_t since) {
        last_wait = since;
        if (!escaped_at && r.tnc().frames_from_client() >= 4) {
            escaped_at = since;
            r.screen.press(27);
        }
    };

    EXPECT_EQ(r.run(), 0) << r.screen.all_text();

    ASSERT_TRUE(escaped_at);
    EXPECT_LE(last_wait - *escaped_at, 6000u) << slurp("qorval.log");
    std::size_t discs = 0, sabmes = 0;
    for (const kiss::Received& f : kiss_frames(r.the_kiss_world().client_bytes())) {
        ax25::Frame frame;
        if (f.command() != 0 || ax25::decode(f.data.data(), f.data.size(), frame,
                                             ax25::Modulus::eight) != ax25::Error::ok)
            continue;
        discs += frame.type == ax25::Type::DISC;
        sabmes += frame.type == ax25::Type::SABME;
    }
    EXPECT_GE(sabmes, 1u);
    EXPECT_EQ(discs, 1u);
    EXPECT_EQ(slurp("A.OUT"), content);
}

// One N(R) outside the window is the peer's error: the link is set up
// again at most once, and the upload goes on to the end.
TEST(KissRun, OneNrOutsideTheWindowCostsAtMostOneNewLink) {
    KissRun r;
    r.kiss_tnc.bad_nr_after = 20;
    r.configure();
    const std::string content = r.upload_file("A.OUT", awkward_body(16000, 35));

    ASSERT_EQ(r.run(), 0) << r.screen.all_text() << slurp("qorval.log");

    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    EXPECT_LE(r.tnc().links(), 2u);
    EXPECT_LE(count(slurp("qorval.log"), "Connected.\r\n"), 2u);
}

// A storm of REJs, slow or far faster than the air: each gap costs at most
// one window sent again, however many REJs name it, and the link holds.
TEST(KissRun, RejStormsCostAWindowPerGapAtMost) {
    const std::string body = awkward_body(24000, 36);
    const std::uint64_t needed = i_frames_needed(body);
    ASSERT_GT(needed, 50u);
    for (const std::uint32_t rate : {2u, 500u}) {
        SCOPED_TRACE(std::to_string(rate) + " a second");
        KissRun r;
        r.kiss_tnc.rej_storm_per_s = rate;
        r.kiss_tnc.rej_storm_for_ms = 30000;
        r.virtual_limit_ms = 10 * 60 * 1000;
        r.configure("FULLDUP ON\nTXDELAY 10\n");
        const std::string content = r.upload_file("A.OUT", body);

        ASSERT_EQ(r.run(), 0) << r.screen.all_text() << slurp("qorval.log");

        EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
        EXPECT_GT(r.tnc().storm_gaps(), 0u);
        EXPECT_LE(r.tnc().station_i_frames(), needed + 32 * r.tnc().storm_gaps());
        EXPECT_EQ(count(slurp("qorval.log"), "Connected.\r\n"), 1u);
    }
}

// A TNC that stops reading for 20 s while REJs keep coming: what qorval
// holds for it meanwhile stays within a window (the frames it hands the
// TNC at once when it reads again), and the run goes on to the end.
TEST(KissRun, ATncThatStopsReadingUnderRejsIsHandedAWindowAtMost) {
    KissRun r;
    r.kiss_tnc.rej_storm_per_s = 50;
    r.virtual_limit_ms = 15 * 60 * 1000;
    r.configure("FULLDUP ON\nTXDELAY 10\n");
    const std::string content = r.upload_file("A.OUT", awkward_body(16000, 37));
    std::optional<std::uint64_t> resumes_at, frames_before;
    std::optional<std::uint64_t> burst;
    r.on_wait = [&](std::uint64_t) {
        sim::KissWorld& w = r.the_kiss_world();
        if (!resumes_at && r.satellite().file_bytes(0x100).size() >= 2000) {
            sim::KissTncOptions& o = r.tnc().options();
            o.stop_reading_at_ms = static_cast<std::uint32_t>(w.now());
            o.stop_reading_for_ms = 20000;
            o.rej_storm_for_ms = static_cast<std::uint32_t>(w.now()) + 30000;
            resumes_at = w.now() + 20000;
        }
        if (!resumes_at || w.now() < *resumes_at || burst) return;
        if (!frames_before) {
            frames_before = r.tnc().frames_from_client();
        } else if (r.tnc().frames_from_client() > *frames_before) {
            burst = r.tnc().frames_from_client() - *frames_before;
        }
    };

    EXPECT_EQ(r.run(), 0) << r.screen.all_text() << slurp("qorval.log");

    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
    ASSERT_TRUE(burst);
    // A window of I-frames, and a few S-frames beside them.
    EXPECT_LE(*burst, 32u + 4u);
    EXPECT_GT(*burst, 0u);
}

}  // namespace
}  // namespace qorval
