// SPDX-License-Identifier: MIT
// The real qorval against `qorval-sim --kiss` over TCP on 127.0.0.1, with
// real time: the KISS link's path through the real socket, on an air that
// loses frames.
#include <gtest/gtest.h>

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
    // The simulator was told qorval's radio settings, saw it leave KISS and go.
    const std::string log = slurp(err);
    EXPECT_NE(log.find("tnc: TXDELAY 5"), std::string::npos) << log;
    EXPECT_NE(log.find("tnc: FULLDUP 1"), std::string::npos);
    EXPECT_NE(log.find("tnc: the client leaves KISS (C0 FF C0)"), std::string::npos);
    EXPECT_NE(log.find("client gone (closed)"), std::string::npos);
    sim.signal(SIGTERM);
    EXPECT_TRUE(sim.wait(milliseconds(5000)));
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
