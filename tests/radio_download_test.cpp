// SPDX-License-Identifier: MIT
// qorval-dl over a real radio link: qorval uploads a file through one
// software modem to the simulated satellite, a station of the other modem
// (`qorval-sim --agw-client`), whose broadcast side then serves it; qorval-dl
// in a station folder of its own (another call) hears the broadcasts through
// the first modem, over KISS and over AGW, and gets the directory and the
// file byte for byte.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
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

class RealModemsDownload : public RealModemsTest {
protected:
    // The modems, a file uploaded through modem a's KISS port, and a station
    // folder for qorval-dl that reaches modem a by `tnc`.
    void upload_then_prepare(const std::string& tnc_line) {
        ModemSettings m{9600, 10, 32, {"RETRY 3"}};
        m.kiss_a = kKissPort;
        start_modems(m);
        if (HasFatalFailure()) return;
        write_file(st_.dir() / "QORVAL.CFG", "MYCALL QQ1ABC\nBBSCALL QQ9BBS-12\nKISS 127.0.0.1:" +
                                                 std::to_string(kKissPort) + "\nFULLDUP ON\n");
        fs::remove(st_.dir() / "QORVAL.TNC");
        body_ = awkward_body(4000, 31);
        st_.upload_file("RADIO.out", body_);
        e2e::Child q = st_.run_qorval(kRunLimit);
        ASSERT_EQ(e2e::exit_code(q), 0) << story();
        station_ = st_.dir() / "dl";
        fs::create_directories(station_);
        write_file(station_ / "QORVAL.CFG", "MYCALL QQ2DEF\nBBSCALL QQ9BBS-12\n" + tnc_line);
    }

    // qorval-dl in its folder until the body is there (then SIGTERM).
    void expect_downloaded() {
        const fs::path back = fs::current_path();
        fs::current_path(station_);
        e2e::Child dl =
            e2e::start_program(st_.binary("qorval-dl"), {"--quiet"}, "dl.stdout", "dl.stderr");
        fs::current_path(back);
        const fs::path got = station_ / "RADIO.out";
        const bool there = e2e::wait_until([&] { return fs::exists(got); }, kRunLimit);
        dl.signal(SIGTERM);
        ASSERT_TRUE(dl.wait(milliseconds(10000)));
        EXPECT_EQ(e2e::exit_code(dl), 0) << dl.describe();
        ASSERT_TRUE(there) << slurp(station_ / "qorval-dl.log") << story();
        EXPECT_EQ(slurp(got), body_);
        // The directory came with it: the list shows the file, held whole.
        fs::current_path(station_);
        e2e::Child list =
            e2e::start_program(st_.binary("qorval-dl"), {"list"}, "list.stdout", "list.stderr");
        fs::current_path(back);
        ASSERT_TRUE(list.wait(milliseconds(10000)));
        const std::string listed = slurp(station_ / "list.stdout");
        EXPECT_NE(listed.find("RADIO.out"), std::string::npos) << listed;
        EXPECT_NE(listed.find(" all\n"), std::string::npos) << listed;
    }

    std::string body_;
    fs::path station_;
};

TEST_F(RealModemsDownload, TheDirectoryAndAFileComeByteForByteOverKiss) {
    upload_then_prepare("KISS 127.0.0.1:" + std::to_string(kKissPort) + "\n");
    if (HasFatalFailure()) return;
    expect_downloaded();
}

TEST_F(RealModemsDownload, TheDirectoryAndAFileComeByteForByteOverAgw) {
    upload_then_prepare("AGW " + ModemPair::agw(ModemPair::port_a) + "\n");
    if (HasFatalFailure()) return;
    expect_downloaded();
}

}  // namespace
}  // namespace qorval::test::radio
