// SPDX-License-Identifier: MIT
// qorval's own AX.25 link over a real radio link: qorval speaks KISS to one
// software modem (over TCP, and over the modem's pseudo-terminal), the
// simulated satellite (`qorval-sim --agw-client`) is a station of the other,
// whose AX.25 end is the modem's own connected mode, and the two modems are
// on the air with each other through the audio relay. The file must arrive
// byte for byte; when the air fails in the middle of it, qorval's link is
// lost after its retries and the next link continues from the server's
// offset. Skipped, with the reason, where the modems cannot run.
#include <gtest/gtest.h>

#include <chrono>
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

const milliseconds kRunLimit(150000);
constexpr int kKissPort = 8003;

class RealModemsKiss : public RealModemsTest {
protected:
    // The modems (modem a with its KISS port and pseudo-terminal), the
    // satellite on modem b and QORVAL.CFG naming `kiss`.
    void start(const std::string& kiss, const std::string& extra = "") {
        // A failed link ends quickly on the modem's side too: 3 tries
        // instead of 10.
        ModemSettings m{9600, 10, 32, {"RETRY 3"}};
        m.kiss_a = kKissPort;
        m.pty_a = true;
        start_modems(m);
        if (HasFatalFailure()) return;
        const std::string where =
            kiss == "pty" ? modems_->kiss_pty() : "127.0.0.1:" + std::to_string(kKissPort);
        ASSERT_FALSE(where.empty()) << story();
        write_file(st_.dir() / "QORVAL.CFG",
                   "MYCALL     QQ1ABC\nBBSCALL    QQ9BBS-12\nKISS       " + where +
                       "\nSPEED      9600\n" + extra);
        fs::remove(st_.dir() / "QORVAL.TNC");
    }
};

TEST_F(RealModemsKiss, AFileArrivesByteForByteOverTcp) {
    start("tcp", "FULLDUP ON\n");
    const std::string file = st_.upload_file("RADIO.out", awkward_body(6000, 21));
    e2e::Child q = st_.run_qorval(kRunLimit);
    EXPECT_EQ(e2e::exit_code(q), 0) << story();
    expect_arrived(file);
    EXPECT_EQ(e2e::uploads_logged(st_.read("qorval.log")).size(), 1u) << story();
    // The modem's own link answered qorval's SABME: version 2.2.
    EXPECT_NE(st_.read("console.txt").find("connected to QQ9BBS-12 (AX.25 2.2, window 32)"),
              std::string::npos)
        << story();
}

TEST_F(RealModemsKiss, AFileArrivesByteForByteOverThePseudoTerminal) {
    start("pty");
    const std::string file = st_.upload_file("RADIO.out", awkward_body(3000, 22));
    e2e::Child q = st_.run_qorval(kRunLimit);
    EXPECT_EQ(e2e::exit_code(q), 0) << story();
    expect_arrived(file);
    EXPECT_NE(st_.read("console.txt").find("Using the KISS TNC on /dev/pts/"), std::string::npos)
        << story();
}

TEST_F(RealModemsKiss, AfterTheAirFailsMidFileTheNextLinkContinuesFromTheServersOffset) {
    start("tcp", "RETRY 3\n");
    const std::string file = st_.upload_file("RADIO.out", awkward_body(10000, 23));
    expect_next_link_continues_after_the_air_fails(file, 2000);
}

// The modem's two ports taken for each other: AGW named at its KISS port
// (which answers no AGW query, and passes up what it hears) and KISS at
// its AGW port (which closes on the first header it cannot read). Each run
// ends with exit 1 and the line that says which port it is.
TEST_F(RealModemsKiss, EachLinkRecognisesTheModemsOtherPort) {
    start("tcp");
    if (HasFatalFailure()) return;
    const struct {
        std::string cfg;
        const char* line;
        milliseconds within;
    } cases[] = {
        {"AGW        127.0.0.1:" + std::to_string(kKissPort), "this is a KISS port, not AGW",
         milliseconds(5000)},
        {"KISS       " + ModemPair::agw(ModemPair::port_a), "this is an AGW port, not KISS",
         milliseconds(60000)},
    };
    st_.upload_file("RADIO.out", "73\r\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg);
        write_file(st_.dir() / "QORVAL.CFG",
                   "MYCALL     QQ1ABC\nBBSCALL    QQ9BBS-12\n" + c.cfg + "\n");
        const auto started = std::chrono::steady_clock::now();
        e2e::Child q = st_.run_qorval(kRunLimit);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(e2e::exit_code(q), 1) << story();
        EXPECT_NE(st_.read("console.txt").find(c.line), std::string::npos)
            << st_.read("console.txt");
        EXPECT_LT(took, c.within);
        EXPECT_TRUE(st_.has("RADIO.out"));
    }
}

}  // namespace
}  // namespace qorval::test::radio
