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

const fs::path kBin = QORVAL_BINARY_DIR;
const milliseconds kRunLimit(150000);
constexpr int kKissPort = 8003;

// "Uploading file NO starting at offset N" entries of qorval.log, in order.
std::vector<std::pair<std::string, unsigned long>> uploads_logged(const std::string& log) {
    static const std::regex entry(R"(Uploading file ([0-9A-F]+) starting at offset (\d+))");
    std::vector<std::pair<std::string, unsigned long>> out;
    for (std::sregex_iterator it(log.begin(), log.end(), entry), end; it != end; ++it)
        out.emplace_back((*it)[1], std::stoul((*it)[2]));
    return out;
}

class RealModemsKiss : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = unavailable(); !why.empty()) {
            if (!skip_allowed()) FAIL() << why;
            GTEST_SKIP() << why;
        }
    }

    // The modems (modem a with its KISS port and pseudo-terminal), the
    // satellite on modem b (it drops a station silent for 5 s, so a link
    // that failed on the air ends on its side too) and QORVAL.CFG naming
    // `kiss`. qorval starts just after the satellite's first broadcast.
    void start(const std::string& kiss, const std::string& extra = "") {
        // A failed link ends quickly on the modem's side too: 3 tries
        // instead of 10.
        ModemSettings m{9600, 10, 32, {"RETRY 3"}};
        m.kiss_a = kKissPort;
        m.pty_a = true;
        modems_ = std::make_unique<ModemPair>(kBin, st_.dir() / "air", m);
        ASSERT_TRUE(modems_->ready());
        sim_ = e2e::start_program(
            kBin / "qorval-sim",
            {"--agw-client", ModemPair::agw(ModemPair::port_b), "--dir",
             st_.satellite_dir().string(), "--bbstat-interval-ms=5000", "--silence-ms=5000"},
            "/dev/null", st_.dir() / "sim.log");
        ASSERT_TRUE(e2e::wait_until([&] { return count(sim_log(), "agw: BBSTAT") > 0; },
                                    milliseconds(20000)))
            << story();
        const std::string where =
            kiss == "pty" ? modems_->kiss_pty() : "127.0.0.1:" + std::to_string(kKissPort);
        ASSERT_FALSE(where.empty()) << story();
        write_file(st_.dir() / "QORVAL.CFG",
                   "MYCALL     QQ1ABC\nBBSCALL    QQ9BBS-12\nKISS       " + where +
                       "\nSPEED      9600\n" + extra);
        fs::remove(st_.dir() / "QORVAL.TNC");
    }

    std::string sim_log() const { return slurp(st_.dir() / "sim.log"); }
    std::string story() const {
        return "qorval.log:\n" + st_.read("qorval.log") + "console:\n" + st_.read("console.txt") +
               "sim.log:\n" + sim_log() + (modems_ ? modems_->logs() : "");
    }
    std::size_t held() const {
        std::size_t n = 0;
        for (const auto& [name, bytes] : st_.satellite_files())
            if (name.ends_with(".part")) n = std::max(n, bytes.size());
        return n;
    }
    void expect_arrived(const std::string& file) {
        auto done = st_.satellite_done();
        ASSERT_EQ(done.size(), 1u) << story();
        EXPECT_TRUE(done.begin()->second == file) << "the file on the satellite differs";
        EXPECT_TRUE(st_.has(done.begin()->first + ".UL")) << story();
    }

    e2e::Station st_{kBin};
    std::unique_ptr<ModemPair> modems_;
    e2e::Child sim_;
};

TEST_F(RealModemsKiss, AFileArrivesByteForByteOverTcp) {
    start("tcp", "FULLDUP ON\n");
    const std::string file = st_.upload_file("RADIO.out", awkward_body(6000, 21));
    e2e::Child q = st_.run_qorval(kRunLimit);
    EXPECT_EQ(e2e::exit_code(q), 0) << story();
    expect_arrived(file);
    EXPECT_EQ(uploads_logged(st_.read("qorval.log")).size(), 1u) << story();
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
    e2e::Child q = st_.start_qorval();
    ASSERT_TRUE(e2e::wait_until([&] { return held() >= 2000 || !q.running(); }, kRunLimit))
        << story();
    ASSERT_TRUE(q.running()) << story();
    ASSERT_TRUE(modems_->mute());
    EXPECT_LT(held(), file.size()) << "the file was through before the air failed";
    ASSERT_TRUE(e2e::wait_until(
        [&] { return count(sim_log(), "agw: link to QQ1ABC down") >= 1 || !q.running(); },
        milliseconds(60000)))
        << "the link did not go down on a silent air\n"
        << story();
    ASSERT_TRUE(modems_->unmute());
    ASSERT_TRUE(q.wait(kRunLimit)) << story();
    EXPECT_EQ(e2e::exit_code(q), 0) << story();
    expect_arrived(file);

    auto uploads = uploads_logged(st_.read("qorval.log"));
    ASSERT_EQ(uploads.size(), 2u) << story();
    EXPECT_EQ(uploads[0].second, 0u);
    EXPECT_EQ(uploads[1].first, uploads[0].first) << "the second link started another file";
    EXPECT_GT(uploads[1].second, 0u) << "the second link started from the beginning";
}

}  // namespace
}  // namespace qorval::test::radio
