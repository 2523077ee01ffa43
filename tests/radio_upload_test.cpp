// SPDX-License-Identifier: MIT
// qorval uploading over a real radio link: qorval on one software modem,
// the simulated satellite (`qorval-sim --agw-client`) on the other, the two
// modems on the air with each other through the audio relay. The file must
// arrive byte for byte; when the air fails in the middle of it, the link is
// lost and the next link continues from the server's offset. Skipped, with
// the reason, where the modems cannot run.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/harness.h"
#include "support/radio.h"
#include "support/whole_run.h"

namespace qorval::test::radio {
namespace {

namespace fs = std::filesystem;
using e2e::milliseconds;

// A whole run over the air: the modems' start, the first status broadcast,
// the connect, a few KB at 9600 bit/s and, after a failed air, the link's
// loss and a second connect. Well within this on a loaded machine.
const milliseconds kRunLimit(150000);

class RealModems : public RealModemsTest {
protected:
    // The modems (a quick loss of a failed link: 3 tries instead of 10, 3 s
    // apart; the time between tries is not shortened, as a connect's answer
    // can take 2 s on this air), the satellite on modem b and QORVAL.CFG
    // for modem a. qorval tries to connect at once and gives up the attempt
    // when it hears a status meanwhile, so it starts just after the
    // satellite's first broadcast, well before the next. qorval keeps at
    // most `window` frames outstanding.
    void start(unsigned window = 32) {
        start_modems(ModemSettings{9600, 10, 32, {"RETRY 3"}});
        if (HasFatalFailure()) return;
        configure(window);
    }

    void configure(unsigned window) {
        write_file(st_.dir() / "QORVAL.CFG", "MYCALL    QQ1ABC\nBBSCALL   QQ9BBS-12\nAGW       " +
                                                 ModemPair::agw(ModemPair::port_a) +
                                                 "\nAGWWINDOW " + std::to_string(window) + "\n");
    }
};

TEST_F(RealModems, AFewKilobytesArriveByteForByte) {
    start();
    const std::string file = st_.upload_file("RADIO.out", awkward_body(3000, 5));
    e2e::Child q = st_.run_qorval(kRunLimit);
    EXPECT_EQ(e2e::exit_code(q), 0) << story();
    expect_arrived(file);
    EXPECT_EQ(e2e::uploads_logged(st_.read("qorval.log")).size(), 1u) << story();
}

TEST_F(RealModems, AfterTheAirFailsMidFileTheNextLinkContinuesFromTheServersOffset) {
    start();
    const std::string file = st_.upload_file("RADIO.out", awkward_body(8000, 6));
    expect_next_link_continues_after_the_air_fails(file, 1500);
}

// The air fails in mid-file and the run is ended once the link is down: the
// list says how much of the file the server holds, and the next run is
// given that offset, within a packet. The list counts what the modem heard
// acknowledged; the frames the server took but whose acknowledgement the
// failed air swallowed are unknown to qorval, so the first run keeps one
// frame outstanding at a time.
TEST_F(RealModems, AfterTheAirFailsTheListSaysWhatTheNextRunIsGiven) {
    start(1);
    const std::string file = st_.upload_file("RADIO.out", awkward_body(8000, 7));
    e2e::Child q = st_.start_qorval();
    ASSERT_TRUE(e2e::wait_until([&] { return held() >= 1500 || !q.running(); }, kRunLimit))
        << story();
    ASSERT_TRUE(q.running()) << story();
    ASSERT_TRUE(modems_->mute());
    ASSERT_TRUE(e2e::wait_until(
        [&] { return count(st_.read("qorval.log"), "Disconnected.") >= 1 || !q.running(); },
        milliseconds(60000)))
        << "the link did not go down on a silent air\n"
        << story();
    q.signal(SIGTERM);
    ASSERT_TRUE(q.wait(milliseconds(30000))) << story();
    EXPECT_EQ(e2e::exit_code(q), 0) << story();
    static const std::regex listed(R"(RADIO\.out: file ([0-9A-F]+), unfinished, (\d+) of )" +
                                   std::to_string(file.size()) + " bytes on the server");
    const std::string log = st_.read("qorval.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, listed)) << story();
    const long listed_bytes = std::stol(m[2]);
    EXPECT_GT(listed_bytes, 0);

    ASSERT_TRUE(modems_->unmute());
    configure(32);
    e2e::Child next = st_.run_qorval(kRunLimit);
    EXPECT_EQ(e2e::exit_code(next), 0) << story();
    expect_arrived(file);
    const auto uploads = e2e::uploads_logged(st_.read("qorval.log").substr(log.size()));
    ASSERT_EQ(uploads.size(), 1u) << story();
    EXPECT_EQ(uploads[0].first, std::string(m[1]));
    EXPECT_LE(std::labs(listed_bytes - static_cast<long>(uploads[0].second)), 126)
        << listed_bytes << " listed, " << uploads[0].second << " given\n"
        << story();
}

}  // namespace
}  // namespace qorval::test::radio
