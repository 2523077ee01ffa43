// SPDX-License-Identifier: MIT
// Whole runs that must end by themselves, in virtual time: calling that
// always ends in a link, a server that falls silent once the link is up,
// and a soundcard modem that hangs when nothing is left to send.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ax25/frame.h"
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

// The connects and disconnects qorval asked for, in order: 'C' and 'd'.
std::string link_requests(WholeRun& r) {
    std::string k;
    if (r.soundcard) {
        for (const auto& f : r.the_agw_world().tnc().client_frames())
            if (f.kind == 'C' || f.kind == 'd') k += f.kind;
        return k;
    }
    for (const auto& f : test::split_host_frames(r.world->host_bytes())) {
        if (!f.command) continue;
        if (f.body.rfind("CO", 0) == 0) k += 'C';
        if (f.body == "DI") k += 'd';
    }
    return k;
}

struct Calling {
    const char* what;
    bool soundcard;
};

void PrintTo(const Calling& c, std::ostream* os) { *os << c.what; }

class StatusFasterThanAConnect : public ::testing::TestWithParam<Calling> {};

// Every status withdraws a pending attempt, and the status comes round
// before a connect completes: the third attempt in a row is let run, the
// link comes up and the file goes.
TEST_P(StatusFasterThanAConnect, TheThirdAttemptRunsAndTheFileGoesUp) {
    WholeRun r;
    r.soundcard = GetParam().soundcard;
    if (r.soundcard) {
        r.tnc.bbstat_interval_ms = 400;  // a connect takes over 600 ms
    } else {
        r.controller.bbstat_interval_ms = 5000;
        r.controller.connect_delay_ms = 6000;
    }
    r.virtual_limit_ms = 10 * 60 * 1000;
    r.configure();
    const std::string content = r.upload_file("A.OUT", awkward_body(3000, 3));

    ASSERT_EQ(r.run(), 0) << r.screen.all_text() << slurp("qorval.log");

    EXPECT_EQ(names_with(".UL"), (std::set<std::string>{"100.UL"}));
    EXPECT_EQ(r.satellite_files()[0x100], content);
    const std::string asked = link_requests(r);
    // Two attempts withdrawn, the third linked, the link given up at the end.
    EXPECT_EQ(asked, "CdCdCd") << asked;
    const std::string log = slurp("qorval.log");
    EXPECT_EQ(count(log, "Trying to connect.\r\n"), 3u);
    EXPECT_EQ(count(log, "Connected.\r\n"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Links, StatusFasterThanAConnect,
                         ::testing::Values(Calling{"host mode", false}, Calling{"soundcard", true}),
                         [](const auto& info) { return info.param.soundcard ? "agw" : "host"; });

class SilentServer : public ::testing::TestWithParam<Calling> {};

// The first connect comes up before any status was heard, and the server
// falls silent after DATA_END: the link that came up counts as the server
// heard, so the inactivity limit of the data ends the run in order.
TEST_P(SilentServer, AfterDataEndTheInactivityLimitEndsTheRun) {
    WholeRun r;
    r.soundcard = GetParam().soundcard;
    r.server.hang_at_data_end = true;
    if (r.soundcard) {
        r.tnc.bbstat_interval_ms = 0;
    } else {
        r.controller.bbstat_interval_ms = 0;
    }
    r.virtual_limit_ms = 20 * 60 * 1000;
    r.configure();
    const std::string content = r.upload_file("A.OUT", awkward_body(2000, 5));
    std::uint64_t uploaded_at = 0;
    r.on_wait = [&](std::uint64_t ms) {
        if (!uploaded_at && r.screen.all_text().find("File uploaded.") != std::string::npos)
            uploaded_at = ms;
    };

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    ASSERT_GT(uploaded_at, 0u);
    const std::uint64_t ended = r.soundcard ? r.the_agw_world().now() : r.world->now();
    // Six minutes after the last data step, the data's limit.
    EXPECT_GE(ended, uploaded_at + 360000 - 1000);
    EXPECT_LT(ended, uploaded_at + 360000 + 30000);
    EXPECT_NE(r.screen.all_text().find("Program timed out. 73 fm QQ0ZZX"), std::string::npos);
    EXPECT_TRUE(slurp("qorval.log").ends_with(" Program timed out.\r\n"));
    // Unjudged, the file keeps its server number for the next run.
    EXPECT_EQ(names_with(".PUL"), (std::set<std::string>{"100.PUL"}));
    EXPECT_EQ(slurp("100.PUL"), content);
}

INSTANTIATE_TEST_SUITE_P(Links, SilentServer,
                         ::testing::Values(Calling{"host mode", false}, Calling{"soundcard", true}),
                         [](const auto& info) { return info.param.soundcard ? "agw" : "host"; });

// A KISS run over a server that stays silent long enough for our own
// link's limits to count: a short FRACK and few retries make each link
// that moves nothing end quickly.
void set_up_links_without_progress(WholeRun& r) {
    r.kiss = true;
    r.server.silence_ms = 20000;
    r.virtual_limit_ms = 20 * 60 * 1000;
    r.configure("FRACK 2\nRETRY 3\n");
}

// From now on the air loses every I-frame of ours.
void lose_every_later_i_frame(sim::KissWorld& w) {
    std::vector<unsigned> frames(100000);
    for (unsigned i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<unsigned>(w.tnc().station_i_frames()) + i;
    w.tnc().lose_station_i_frames(frames);
}

// The first link moves data; from then on the air loses every I-frame of
// ours, so each later link logs in and gets nothing further: no file
// judged, no data acknowledged. Their coming and going refreshes no limit,
// and the third of them ends the run in order, the file under its number.
TEST(NoProgress, ThreeLinksInARowEndTheRun) {
    WholeRun r;
    set_up_links_without_progress(r);
    r.upload_file("BIG.OUT", awkward_body(20000, 9));
    bool lost = false;
    r.on_wait = [&](std::uint64_t) {
        if (lost || r.satellite().file_bytes(0x100).size() < 2000) return;
        lost = true;
        lose_every_later_i_frame(r.the_kiss_world());
    };

    ASSERT_EQ(r.run(), 0) << r.screen.all_text() << slurp("qorval.log");

    ASSERT_TRUE(lost);
    const std::string log = slurp("qorval.log");
    EXPECT_EQ(count(log, "Connected.\r\n"), 4u) << log;
    EXPECT_TRUE(log.ends_with(" Three links in a row made no progress.\r\n")) << log;
    EXPECT_NE(r.screen.all_text().find("Program timed out. 73 fm QQ0ZZX"), std::string::npos);
    EXPECT_EQ(names_with(".PUL"), (std::set<std::string>{"100.PUL"}));
}

// The server acknowledges with an N(R) outside the window once the data
// flows: the link is set up again, and that link counts in the row though
// it moved data. From then on every I-frame of ours is lost, so two links
// more without progress end the run.
TEST(NoProgress, ALinkEndedByTheServersErrorCountsInTheRow) {
    WholeRun r;
    set_up_links_without_progress(r);
    r.upload_file("BIG.OUT", awkward_body(30000, 10));
    int phase = 0;
    r.on_wait = [&](std::uint64_t) {
        sim::KissWorld& w = r.the_kiss_world();
        if (phase == 0 && r.satellite().file_bytes(0x100).size() > 4000) {
            phase = 1;
            ax25::Frame rr;
            rr.destination = ax25::Address{"QQ1ABC", 0};
            rr.source = ax25::Address{"QQ9BBS", 12};
            rr.role = ax25::Role::response;
            rr.type = ax25::Type::RR;
            rr.nr = 100;  // far beyond the 30-odd frames sent so far
            w.inject(kiss::encode(0x00, ax25::encode(rr, ax25::Modulus::one_two_eight)));
        } else if (phase == 1 && count(slurp("qorval.log"), "Connected.\r\n") == 2) {
            phase = 2;
            lose_every_later_i_frame(w);
        }
    };

    ASSERT_EQ(r.run({"/D"}), 0) << r.screen.all_text() << slurp("qorval.log");

    ASSERT_EQ(phase, 2);
    const std::string trace = slurp("qorval.dbg");
    EXPECT_NE(trace.find("N(R) outside the window"), std::string::npos);
    // Each link's end tells its terms and cost in the trace, an attempt's
    // end does not.
    EXPECT_EQ(count(trace, "AX.25 : AX.25 2.2, window 32, "), 3u);
    const std::string log = slurp("qorval.log");
    EXPECT_EQ(count(log, "Connected.\r\n"), 3u) << log;
    EXPECT_TRUE(log.ends_with(" Three links in a row made no progress.\r\n")) << log;
    EXPECT_EQ(names_with(".PUL"), (std::set<std::string>{"100.PUL"}));
}

// A server whose answers come late, past T1 before the link has measured
// a round trip: however the link copes, the run ends by itself, the file
// either up or kept under a name the next run continues, and never more
// than three links in a row without progress.
TEST(NoProgress, ASlowServerEndsTheRunByItself) {
    for (std::uint32_t delay : {1600u, 3500u}) {
        SCOPED_TRACE(delay);
        WholeRun r;
        r.kiss = true;
        r.kiss_tnc.delay_ms = delay;
        r.virtual_limit_ms = 15 * 60 * 1000;
        r.configure();
        const std::string content = r.upload_file("A.OUT", awkward_body(8000, 3));

        ASSERT_EQ(r.run({"/D"}), 0) << r.screen.all_text();

        const std::string log = slurp("qorval.log");
        // Attempts withdrawn or failed tell no link's terms in the trace.
        EXPECT_EQ(count(slurp("qorval.dbg"), "AX.25 : AX.25 2."), count(log, "Connected.\r\n"));
        if (names_with(".UL").empty()) {
            EXPECT_TRUE(log.ends_with(" Three links in a row made no progress.\r\n")) << log;
            EXPECT_EQ(names_with(".OUT").size() + names_with(".PUL").size(), 1u);
        } else {
            EXPECT_EQ(on_board(r).count(content), 1u);
        }
        // A file judged is progress: after the last one, three links at most.
        const std::size_t judged = log.rfind("Number of bytes uploaded");
        EXPECT_LE(count(log.substr(judged == std::string::npos ? 0 : judged), "Connected.\r\n"), 3u)
            << log;
    }
}

// A soundcard modem that hangs once the last packet is out, while qorval
// waits for the server's verdict with nothing to queue: the count question
// that goes at least every 5 s meets no answer, and the run ends as for a
// lost TNC within 15 s.
TEST(HungModem, AfterTheLastPacketIsNoticedWithinFifteenSeconds) {
    WholeRun r;
    r.soundcard = true;
    r.server.hang_at_data_end = true;  // no verdict comes to wake the link
    r.tnc.bbstat_interval_ms = 0;
    r.configure();
    r.upload_file("A.OUT", awkward_body(2000, 6));
    std::uint64_t hung_at = 0, last = 0;
    r.on_wait = [&](std::uint64_t ms) {
        last = ms;
        if (!hung_at && r.screen.all_text().find("File uploaded.") != std::string::npos &&
            r.the_agw_world().tnc().outstanding() == 0) {
            hung_at = ms;
            r.the_agw_world().tnc().options().hung = true;
        }
    };

    EXPECT_EQ(r.run(), 2) << r.screen.all_text();

    ASSERT_GT(hung_at, 0u);
    EXPECT_LE(last - hung_at, 15000u);
    const std::string line =
        "ERROR: Lost the soundcard TNC at 127.0.0.1:8000: no answer to Y within 10 s";
    EXPECT_NE(r.screen.all_text().find(line), std::string::npos) << r.screen.all_text();
    EXPECT_NE(slurp("qorval.log").find(line), std::string::npos);
    EXPECT_EQ(names_with(".PUL"), (std::set<std::string>{"100.PUL"}));
}

// The guard of every whole run: a program whose waits take no time (here
// the test's own fault; in a fault of the program, a loop that never waits)
// spins with its virtual time standing still. The run fails, saying so,
// instead of running until CTest's time-out.
TEST(WholeRunGuard, ARunWhoseTimeStandsStillFailsInsteadOfSpinning) {
    for (bool soundcard : {false, true}) {
        SCOPED_TRACE(soundcard ? "soundcard" : "host mode");
        WholeRun r;
        r.soundcard = soundcard;
        r.configure();
        r.upload_file("A.OUT", awkward_body(20000, 7));
        r.waits_take_no_time_after_ms = 20000;
        int code = 0;
        EXPECT_NONFATAL_FAILURE(code = r.run(), "without its time moving: it never waits");
        EXPECT_EQ(code, -1);
        EXPECT_TRUE(r.screen.restored);
    }
}

}  // namespace
}  // namespace qorval
