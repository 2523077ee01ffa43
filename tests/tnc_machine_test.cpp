// SPDX-License-Identifier: MIT
// What each program's main stands on: once the machine is there, a signal
// that ends a run only sets the flag the run's loop reads, a closed pipe is
// no signal at all, and standard output has its console.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "console/plain_console.h"
#include "core/entry.h"
#include "tnc/machine.h"

namespace qorval {
namespace {

TEST(Machine, ASignalEndsTheRunInOrderAndKillsNothing) {
    const Machine machine;
    // A signal left to its default would end this test program here.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        shutdown_signal = 0;
        ASSERT_EQ(std::raise(sig), 0);
        EXPECT_EQ(shutdown_signal, sig == SIGPIPE ? 0 : sig);
    }
    // A terminal that hangs up ends the run as its SIGHUP would.
    shutdown_signal = 0;
    terminal_hung_up();
    EXPECT_EQ(shutdown_signal, SIGHUP);
    shutdown_signal = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) std::signal(sig, SIG_DFL);

    ASSERT_NE(machine.console, nullptr);
    // Output that goes to a file or a pipe is written as plain lines.
    if (!isatty(STDOUT_FILENO)) {
        EXPECT_NE(dynamic_cast<PlainConsole*>(machine.console.get()), nullptr);
    }
}

}  // namespace
}  // namespace qorval
