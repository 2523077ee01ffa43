// SPDX-License-Identifier: MIT
// The real qorval against `qorval-sim --agw` over TCP on 127.0.0.1, with
// real time: the soundcard TNC's path through the real socket.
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

void configure_agw(const Station& s, int port) {
    std::ofstream cfg(s.dir() / "QORVAL.CFG", std::ios::trunc);
    cfg << "MYCALL QQ1ABC\nBBSCALL QQ9BBS-12\nDSPPORT 1\nAGW 127.0.0.1:" << port
        << "\nAGWWINDOW 7\n";
}

TEST(EndToEndSoundcard, UploadsThroughTheSimulatedSoundcardTnc) {
    Station s(kBin);
    const Loopback held;  // the sim listens on it, and no other test can
    const int port = held.port;
    configure_agw(s, port);
    fs::remove(s.dir() / "QORVAL.TNC");
    const std::string a = s.upload_file("A.OUT", awkward_body(3000, 11));
    const std::string b = s.upload_file("B.OUT", "73 de QQ1ABC\r\n");
    Child sim;
    ASSERT_NO_FATAL_FAILURE(
        start_tcp_sim(sim, s,
                      {"--agw", std::to_string(port), "--dir", s.satellite_dir().string(),
                       "--txdelay-ms", "50", "--bbstat-interval-ms", "1000"},
                      "soundcard TNC on"));
    const fs::path err = s.dir() / "sim.log";

    Child q = s.run_qorval(kRunLimit);

    EXPECT_EQ(exit_code(q), 0) << q.describe() << "\n" << s.read("console.txt");
    ASSERT_NO_FATAL_FAILURE(expect_uploaded_as_100_and_101(s, a, b, slurp(err)));
    EXPECT_NE(s.read("console.txt")
                  .find("Using the soundcard TNC at 127.0.0.1:" + std::to_string(port) +
                        " (AGW version 2005.127)."),
              std::string::npos);
    // The simulator saw qorval come and go (its note of the close may come a
    // moment after qorval has ended).
    EXPECT_TRUE(
        wait_until([&] { return slurp(err).find("client gone (closed)") != std::string::npos; },
                   milliseconds(5000)))
        << slurp(err);
    sim.signal(SIGTERM);
    EXPECT_TRUE(sim.wait(milliseconds(5000)));
}

// Two stations of one call on one modem: the second, in a folder of its
// own, ends at once naming the first, which goes on.
TEST(EndToEndSoundcard, ASecondQorvalWithTheSameCallExitsOneNamingTheFirst) {
    Station first(kBin), second(kBin);
    second.runtime_dir = first.runtime_dir;
    const Loopback held;  // the sim listens on it, and no other test can
    const int port = held.port;
    for (const Station* s : {&first, &second}) {
        configure_agw(*s, port);
        fs::remove(s->dir() / "QORVAL.TNC");
    }
    first.upload_file("A.OUT", "first");
    second.upload_file("B.OUT", "second");
    // The satellite answers to another call: the first waits for ever.
    Child sim;
    ASSERT_NO_FATAL_FAILURE(
        start_tcp_sim(sim, first,
                      {"--agw", std::to_string(port), "--dir", first.satellite_dir().string(),
                       "--call", "QQ8XXX", "--bbstat-interval-ms", "0"},
                      "soundcard TNC on"));
    Child one = first.start_qorval();
    ASSERT_TRUE(wait_until(
        [&] { return first.read("console.txt").find("Entering FSM") != std::string::npos; },
        milliseconds(10000)))
        << first.read("console.txt");

    Child two = second.run_qorval(kRunLimit);

    EXPECT_EQ(exit_code(two), 1) << two.describe();
    const std::string said =
        "QQ1ABC is already on the soundcard TNC at 127.0.0.1:" + std::to_string(port) +
        ", by qorval (PID " + std::to_string(one.pid()) + ", in " + first.dir().string() + ")";
    EXPECT_NE(second.read("console.txt").find(said), std::string::npos)
        << second.read("console.txt");
    EXPECT_TRUE(second.has("B.OUT"));
    EXPECT_TRUE(one.running());
    one.signal(SIGTERM);
    EXPECT_TRUE(one.wait(milliseconds(15000)));
    EXPECT_EQ(exit_code(one), 0) << first.read("console.txt");
    sim.signal(SIGTERM);
    EXPECT_TRUE(sim.wait(milliseconds(5000)));
}

TEST(EndToEndSoundcard, NothingListeningIsOneLineAndExitOne) {
    Station s(kBin);
    const Loopback held;  // held and never listened on: a connect is refused
    const int port = held.port;
    configure_agw(s, port);
    expect_nothing_listening(s, port, "soundcard TNC");
}

}  // namespace
}  // namespace qorval::test::e2e
