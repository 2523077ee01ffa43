// SPDX-License-Identifier: MIT
// The real qorval against `qorval-sim --kiss` over TCP on 127.0.0.1, with
// real time: the KISS link's path through the real socket, on an air that
// loses frames.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/e2e.h"
#include "support/loopback.h"
#include "support/whole_run.h"

namespace qorval::test::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kBin = QORVAL_BINARY_DIR;
const milliseconds kRunLimit(120000);

TEST(EndToEndKiss, UploadsThroughTheSimulatedKissTncOnALossyAir) {
    Station s(kBin);
    const Loopback held;  // the sim listens on it, and no other test can
    const int port = held.port;
    {
        std::ofstream cfg(s.dir() / "QORVAL.CFG", std::ios::trunc);
        cfg << "MYCALL QQ1ABC\nBBSCALL QQ9BBS-12\nKISS 127.0.0.1:" << port
            << "\nTXDELAY 5\nFULLDUP ON\nFRACK 2\nKISSEXIT ON\n";
    }
    fs::remove(s.dir() / "QORVAL.TNC");
    const std::string a = s.upload_file("A.OUT", awkward_body(4000, 12));
    const std::string b = s.upload_file("B.OUT", "73 de QQ1ABC\r\n");
    Child sim;
    ASSERT_NO_FATAL_FAILURE(
        start_tcp_sim(sim, s,
                      {"--kiss", std::to_string(port), "--dir", s.satellite_dir().string(),
                       "--bbstat-interval-ms", "1000", "--radio-bps", "19200", "--loss-every", "9"},
                      "KISS TNC on"));
    const fs::path err = s.dir() / "sim.log";

    Child q = s.run_qorval(kRunLimit);

    EXPECT_EQ(exit_code(q), 0) << q.describe() << "\n" << s.read("console.txt") << slurp(err);
    ASSERT_NO_FATAL_FAILURE(expect_uploaded_as_100_and_101(s, a, b, slurp(err)));
    EXPECT_NE(s.read("console.txt")
                  .find("Using the KISS TNC at 127.0.0.1:" + std::to_string(port) + ", port 0."),
              std::string::npos);
    // The simulator was told qorval's radio settings, saw it leave KISS and go
    // (its note of the close may come a moment after qorval has ended).
    wait_until([&] { return slurp(err).find("client gone (closed)") != std::string::npos; },
               milliseconds(5000));
    const std::string log = slurp(err);
    EXPECT_NE(log.find("tnc: TXDELAY 5"), std::string::npos) << log;
    EXPECT_NE(log.find("tnc: FULLDUP 1"), std::string::npos);
    EXPECT_NE(log.find("tnc: the client leaves KISS (C0 FF C0)"), std::string::npos);
    EXPECT_NE(log.find("client gone (closed)"), std::string::npos);
    sim.signal(SIGTERM);
    EXPECT_TRUE(sim.wait(milliseconds(5000)));
}

// The two ports of a soundcard modem taken for each other, with the
// simulator as each of them over real sockets: the KISS TNC silent (no
// status on its air), the soundcard TNC closing on what it cannot read.
// Each run ends in exit 1 with the line that names the port and the fix,
// the AGW one within a second or two.
TEST(EndToEndKiss, EachLinkRecognisesTheOthersPort) {
    const struct {
        const char* name;
        const char* sim_mode;
        const char* banner;
        const char* link;
        const char* line;
        milliseconds within;
    } cases[] = {
        {"agw_at_a_kiss_port", "--kiss", "KISS TNC on", "AGW",
         "as a KISS port gives none: this is a KISS port, not AGW", milliseconds(3000)},
        {"kiss_at_an_agw_port", "--agw", "soundcard TNC on", "KISS",
         "as an AGW port does: this is an AGW port, not KISS", milliseconds(60000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station s(kBin);
        const Loopback held;
        const int port = held.port;
        {
            std::ofstream cfg(s.dir() / "QORVAL.CFG", std::ios::trunc);
            cfg << "MYCALL QQ1ABC\nBBSCALL QQ9BBS-12\n" << c.link << " 127.0.0.1:" << port << "\n";
        }
        fs::remove(s.dir() / "QORVAL.TNC");
        s.upload_file("A.OUT", "73\r\n");
        Child sim;
        ASSERT_NO_FATAL_FAILURE(
            start_tcp_sim(sim, s,
                          {c.sim_mode, std::to_string(port), "--dir", s.satellite_dir().string(),
                           "--bbstat-interval-ms", "0"},
                          c.banner));

        const auto started = std::chrono::steady_clock::now();
        Child q = s.run_qorval(kRunLimit);
        const auto took = std::chrono::steady_clock::now() - started;

        EXPECT_EQ(exit_code(q), 1) << q.describe() << "\n" << s.read("console.txt");
        EXPECT_NE(s.read("console.txt").find(c.line), std::string::npos) << s.read("console.txt");
        EXPECT_LT(took, c.within);
        EXPECT_TRUE(s.has("A.OUT"));
        sim.signal(SIGTERM);
        EXPECT_TRUE(sim.wait(milliseconds(5000)));
    }
}

TEST(EndToEndKiss, NothingListeningIsOneLineAndExitOne) {
    Station s(kBin);
    const Loopback held;  // held and never listened on: a connect is refused
    const int port = held.port;
    {
        std::ofstream cfg(s.dir() / "QORVAL.CFG", std::ios::trunc);
        cfg << "MYCALL QQ1ABC\nBBSCALL QQ9BBS-12\nKISS 127.0.0.1:" << port << "\n";
    }
    expect_nothing_listening(s, port, "KISS TNC");
}

}  // namespace
}  // namespace qorval::test::e2e
