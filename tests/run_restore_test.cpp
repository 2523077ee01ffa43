// SPDX-License-Identifier: MIT
// Whole runs around qorval.don: whatever happens to a run, the controller
// ends up with the settings it had before the first run touched it, by the
// end of that run or of the next.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/whole_run.h"

namespace qorval {
namespace {

using test::count;
using test::slurp;
using test::upload_requests;
using test::WholeRun;
namespace fs = std::filesystem;

// A parameter set twice (by the fixed set-up and again in QORVAL.TNC, or
// twice in QORVAL.TNC) goes back to its first old value, whether the
// controller tells its values when asked or only reports what it replaced.
TEST(Restore, AParameterSetTwiceGetsItsFirstOldValueBack) {
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "asked for" : "reported");
        WholeRun r;
        r.controller.answer_queries = answers;
        r.configure("", "XFLOW ON\nTXDELAY 25\nTXDELAY 40\nUBIT 19 ON\nMYCALL QQ7XYZ\n");
        r.upload_file("A.OUT", "x\r\n");
        const auto before = r.the_world().controller().parameters();
        r.screen.press(27);

        ASSERT_EQ(r.run(), 0) << r.screen.all_text();

        EXPECT_EQ(r.world->controller().parameters(), before);
        EXPECT_FALSE(fs::exists("qorval.don"));
    }
}

// A run killed just as it began the restore leaves qorval.don; the next run
// finds no file to upload and exits 1, but gives the settings back first.
TEST(Restore, ALeftQorvalDonGoesBackEvenWhenNoFileWaits) {
    WholeRun r;
    r.configure();
    r.upload_file("A.OUT", "x\r\n");
    const auto before = r.the_world().controller().parameters();
    r.on_wait = [&](std::uint64_t) {
        if (r.screen.all_text().find("Placing TNC in command mode") != std::string::npos &&
            !r.kill_at_ms)
            r.kill_at_ms = 1;
    };
    r.screen.press(27);
    ASSERT_EQ(r.run(), -9);
    ASSERT_TRUE(fs::exists("qorval.don"));
    ASSERT_NE(r.world->controller().parameters(), before);

    r.on_wait = nullptr;
    fs::remove("A.OUT");
    EXPECT_EQ(r.run(), 1);
    EXPECT_NE(r.screen.all_text().find("No files ( *.out/*.pul ) found to upload."),
              std::string::npos);
    EXPECT_EQ(r.world->controller().parameters(), before);
    EXPECT_FALSE(fs::exists("qorval.don"));
    EXPECT_FALSE(r.world->controller().host_mode());
}

// Killed at any moment of the set-up (the values asked for, the commands,
// the reports, host mode) or of the restore at the end: the next run
// leaves the controller exactly as it was before the first.
TEST(Restore, AKillAtAnyMomentIsMadeGoodByTheNextRun) {
    // How long the set-up and the end take, from an undisturbed run.
    std::uint64_t host_at = 0, end_at = 0;
    {
        WholeRun r;
        r.configure("", "TXDELAY 25\nXFLOW ON\n");
        r.upload_file("A.OUT", "x\r\n");
        r.on_wait = [&](std::uint64_t now) {
            if (!host_at && r.world->controller().host_mode()) host_at = now;
            end_at = now;
        };
        r.screen.press(27);
        ASSERT_EQ(r.run(), 0);
        ASSERT_GT(host_at, 0u);
    }
    std::size_t tries = 0;
    for (std::uint64_t at = 0; at <= end_at + 100; at += 97) {
        SCOPED_TRACE("killed at " + std::to_string(at) + " ms");
        WholeRun r;
        r.configure("", "TXDELAY 25\nXFLOW ON\n");
        r.upload_file("A.OUT", "x\r\n");
        const auto before = r.the_world().controller().parameters();
        r.kill_at_ms = at;
        r.screen.press(27);
        const int first = r.run();
        if (first != -9) continue;  // it ended before the moment came
        ++tries;
        // A quiet line for a while, as a station left alone would be.
        r.world->run_for(5000);
        r.screen.press(27);
        ASSERT_EQ(r.run(), 0) << r.screen.all_text();
        ASSERT_EQ(r.world->controller().parameters(), before);
        EXPECT_FALSE(fs::exists("qorval.don"));
    }
    EXPECT_GT(tries, 50u);
}

// Killed during the restore at start-up of the run after a killed one: the
// third run still gives everything back.
TEST(Restore, AKillDuringTheRestoreAtStartUpIsMadeGoodToo) {
    for (std::uint64_t at = 200; at <= 6000; at += 450) {
        SCOPED_TRACE("second run killed at " + std::to_string(at) + " ms");
        WholeRun r;
        r.configure();
        r.upload_file("A.OUT", "x\r\n");
        const auto before = r.the_world().controller().parameters();
        r.kill_at_ms = 8000;  // in host mode, waiting
        ASSERT_EQ(r.run(), -9);
        ASSERT_TRUE(fs::exists("qorval.don"));
        r.kill_at_ms = at;
        r.screen.press(27);
        r.run();
        r.screen.press(27);
        ASSERT_EQ(r.run(), 0) << r.screen.all_text();
        EXPECT_EQ(r.world->controller().parameters(), before);
    }
}

// A disk that is full from the start (every write fails, as under a file
// size limit of 0): qorval.don cannot be stored, so the controller gets
// back what was asked of it, no upload is made, the run exits with 1, and
// the log's failure is said once.
TEST(Restore, ADiskThatIsFullAtStartStopsBeforeAnyUpload) {
    WholeRun r;
    r.configure();
    r.upload_file("A.OUT", "x\r\n");
    const auto before = r.the_world().controller().parameters();
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipefd[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
        const int code = r.run();
        const std::string report =
            std::to_string(code) + "\n" +
            (r.world->controller().parameters() == before ? "restored" : "changed") + "\n" +
            std::to_string(upload_requests(r)) + "\n" + r.screen.all_text();
        (void)!::write(pipefd[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;

    EXPECT_EQ(report.rfind("1\nrestored\n0\n", 0), 0u) << report;
    EXPECT_NE(report.find("Unable to write qorval.don ("), std::string::npos) << report;
    EXPECT_NE(report.find("the TNC's settings were put back. Program exits."), std::string::npos);
    EXPECT_EQ(count(report, "Unable to write qorval.log ("), 1u) << report;
    EXPECT_FALSE(fs::exists("qorval.don"));
}

}  // namespace
}  // namespace qorval
