// SPDX-License-Identifier: MIT
// The real qorval-dl: usage errors end it with exit 1 before the TNC is
// reached, two of them do not share a station folder, and a signal ends a
// run in order (exit 0, its reason the log's last entry).
#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/harness.h"
#include "support/loopback.h"

namespace qorval::test::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path program = fs::path(QORVAL_BINARY_DIR) / "qorval-dl";

// Whether a connection waits on the listening socket.
bool connection_waiting(const Loopback& tnc) {
    pollfd p{tnc.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

void write_config(const Loopback& tnc) {
    write_file("QORVAL.CFG", "MYCALL QQ2DEF\nBBSCALL QQ9BBS-12\nKISS 127.0.0.1:" +
                                 std::to_string(tnc.port) + "\n");
}

TEST(E2eDownload, UsageErrorsExitOneBeforeTheTncIsReached) {
    ScratchDir dir;
    PrivateRuntimeFolder runtime(dir.path() / "runtime");
    Loopback tnc(true);
    write_config(tnc);
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--bogus"}, "Unknown option --bogus"},   {{"/X"}, "Unknown option /X"},
        {{"fetch"}, "Unknown command fetch"},      {{"get"}, "Which files?"},
        {{"get", "12G"}, "12G is no file number"}, {{"list", "1"}, "1 is no file number"},
    };
    for (const auto& c : cases) {
        Child child = start_program(program, c.args, "out", "err");
        ASSERT_TRUE(child.wait(milliseconds(10000)));
        EXPECT_EQ(exit_code(child), 1) << c.said;
        EXPECT_NE(slurp("out").find(c.said), std::string::npos) << slurp("out");
        EXPECT_FALSE(connection_waiting(tnc)) << c.said;
    }
    Child help = start_program(program, {"--help"}, "out", "err");
    ASSERT_TRUE(help.wait(milliseconds(10000)));
    EXPECT_EQ(exit_code(help), 0);
    EXPECT_NE(slurp("out").find("Usage: qorval-dl"), std::string::npos);
}

TEST(E2eDownload, ASecondRunInTheFolderIsRefusedAndASignalEndsARunInOrder) {
    ScratchDir dir;
    PrivateRuntimeFolder runtime(dir.path() / "runtime");
    Loopback tnc(true);
    write_config(tnc);
    Child first = start_program(program, {"--quiet"}, "first.out", "first.err");
    ASSERT_TRUE(wait_until([&] { return connection_waiting(tnc); }, milliseconds(10000)));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"get", "1A2"}}) {
        Child second = start_program(program, args, "second.out", "second.err");
        ASSERT_TRUE(second.wait(milliseconds(10000)));
        EXPECT_EQ(exit_code(second), 1);
        EXPECT_NE(slurp("second.out").find("Another qorval-dl works in this folder"),
                  std::string::npos)
            << slurp("second.out");
    }
    EXPECT_FALSE(fs::exists("qorval-dl.sel"));
    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait(milliseconds(10000)));
    EXPECT_EQ(exit_code(first), 0) << first.describe();
    const std::vector<std::string> lines = log_lines(slurp("qorval-dl.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Ended by SIGTERM."), std::string::npos) << lines.back();
    // The folder is free again.
    Child third = start_program(program, {"get", "1A2"}, "third.out", "third.err");
    ASSERT_TRUE(third.wait(milliseconds(10000)));
    EXPECT_EQ(exit_code(third), 0) << slurp("third.out");
}

}  // namespace
}  // namespace qorval::test::e2e
