// SPDX-License-Identifier: MIT
// Whole runs against a controller that dies, hangs or stops answering, in
// virtual time: each run ends within seconds, says why on the screen and in
// the log, exits with code 2 and leaves the files under their names.
#include <gtest/gtest.h>

#include <set>

#include "support/whole_run.h"

namespace qorval {
namespace {

using test::awkward_body;
using test::count;
using test::slurp;
using test::WholeRun;
namespace fs = std::filesystem;

// The upload files in the folder and their contents.
std::map<std::string, std::string> upload_files() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(".")) {
        const std::string n = e.path().filename().string();
        if (e.is_regular_file() && n.find("QORVAL.") != 0 && n.find("qorval.") != 0)
            files[n] = slurp(n);
    }
    return files;
}

struct Fault {
    const char* what;
    // Breaks the world before the run, or once the upload is under way.
    std::function<void(WholeRun&)> before;
    std::function<void(WholeRun&)> in_mid_file;
    const char* reason;       // the end of the line that names it
    std::uint64_t within_ms;  // how soon after the fault the run must end
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.what; }

class DeadController : public ::testing::TestWithParam<Fault> {};

TEST_P(DeadController, EndsTheRunWithinSecondsAndSaysWhy) {
    const Fault& f = GetParam();
    WholeRun r;
    r.configure();
    const std::string content = r.upload_file("A.OUT", awkward_body(20000, 4));
    if (f.before) f.before(r);
    std::uint64_t broken_at = 0;
    r.on_wait = [&](std::uint64_t now) {
        if (!broken_at && f.in_mid_file && fs::exists("100.PUL") &&
            r.world->satellite().file_bytes(0x100).size() > 2000) {
            broken_at = now;
            f.in_mid_file(r);
        }
    };
    const std::uint64_t begin = r.the_world().now();

    ASSERT_EQ(r.run(), 2) << r.screen.all_text();

    const std::uint64_t ended = r.world->now() - begin;
    if (f.in_mid_file) {
        ASSERT_GT(broken_at, 0u) << "the fault was never put in";
    }
    EXPECT_LT(ended, broken_at + f.within_ms) << "broken at " << broken_at;
    const std::string line = std::string("ERROR: Lost the TNC on /dev/ttyS0: ") + f.reason;
    EXPECT_NE(r.screen.all_text().find(line + "\r\n"), std::string::npos) << r.screen.all_text();
    const std::string log = slurp("qorval.log");
    EXPECT_EQ(count(log, line + "\r\n"), 1u) << log;
    // Nothing was given its final name, nothing was lost.
    const auto files = upload_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, content);
    EXPECT_NE(files.begin()->first.find(".PUL"), std::string::npos);
    // The controller could not be restored: the next run does it.
    EXPECT_TRUE(fs::exists("qorval.don"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeadController,
    ::testing::Values(Fault{"read and write errors, as when the adapter is pulled", nullptr,
                            [](WholeRun& r) { r.world->fail_line("Input/output error"); },
                            "Input/output error", 3000},
                      Fault{"a controller that stops", nullptr,
                            [](WholeRun& r) { r.world->controller().options().hung = true; },
                            "no answer to ZF within 10 s", 25000},
                      Fault{"a controller that never answers the free-count query",
                            [](WholeRun& r) { r.controller.answer_zf = false; }, nullptr,
                            "no answer to ZF within 10 s", 120000}),
    [](const auto& info) { return std::to_string(info.index); });

// A line with nothing behind it: not one byte answers the set-up, so the
// start-up ends within seconds with exit code 1, naming the device, before
// host mode and the first connect; the empty qorval.don goes.
TEST(DeadControllerFromTheStart, EndsTheStartUpBeforeHostMode) {
    WholeRun r;
    r.controller.hung = true;
    r.configure("", "TXDELAY 25\n");
    r.upload_file("A.OUT", "x\r\n");

    ASSERT_EQ(r.run(), 1) << r.screen.all_text();

    EXPECT_LT(r.world->now(), 10000u);
    const std::string line =
        "ERROR: Unable to set up the TNC on /dev/ttyS0: the TNC did not answer (power, cable, "
        "speed?)";
    EXPECT_EQ(count(r.screen.all_text(), line + "\r\n"), 1u) << r.screen.all_text();
    EXPECT_NE(slurp("qorval.log").find(line + "\r\n"), std::string::npos);
    EXPECT_NE(r.printed.find(line + "\n"), std::string::npos) << r.printed;
    const std::string sent(r.world->host_bytes().begin(), r.world->host_bytes().end());
    EXPECT_NE(sent.find("RESTART\r\n"), std::string::npos);
    EXPECT_EQ(sent.find("HOST 7"), std::string::npos);
    EXPECT_EQ(sent.find("\x01\x01N0CO"), std::string::npos);
    EXPECT_FALSE(fs::exists("qorval.don"));
    EXPECT_TRUE(fs::exists("A.OUT"));
}

// The end of the run on a controller that has stopped taking bytes: each
// wait of the restore ends within 10 s, and the time-out is in the log.
TEST(DeadControllerAtTheEnd, RestoreWaitsEndWithinTenSeconds) {
    WholeRun r;
    r.configure();
    r.upload_file("A.OUT", "x\r\n");
    std::uint64_t held_at = 0;
    r.on_wait = [&](std::uint64_t now) {
        if (!held_at &&
            r.screen.all_text().find("Placing TNC in command mode") != std::string::npos) {
            held_at = now;
            r.world->controller().set_cts(false);
        }
    };
    r.screen.press(27);

    ASSERT_EQ(r.run(), 2);

    ASSERT_GT(held_at, 0u);
    EXPECT_LT(r.world->now() - held_at, 2 * 10000u + 3000u);
    const std::string line = "Check your TNC. Program timed out in routine ";
    EXPECT_NE(slurp("qorval.log").find(line), std::string::npos) << slurp("qorval.log");
    EXPECT_TRUE(fs::exists("qorval.don"));
}

// A controller that stops while nothing is asked of it (its line still
// takes every byte) and then an orderly end, by inactivity or by Esc: the
// restore gets no prompts, so the run ends with code 2 and keeps
// qorval.don, and the next run, on a controller that works again, leaves it
// as it was before the first.
TEST(DeadControllerAtTheEnd, ASilentControllerKeepsTheSettingsForTheNextRun) {
    for (const bool by_esc : {false, true}) {
        SCOPED_TRACE(by_esc ? "Esc" : "inactivity");
        WholeRun r;
        r.controller.connect_delay_ms = 3600000;  // the link never comes up
        r.configure("", "TXDELAY 25\nXFLOW ON\n");
        r.upload_file("A.OUT", "x\r\n");
        r.the_world().satellite().set_open(false);
        const auto before = r.world->controller().parameters();
        r.at(12000, [&] { r.world->controller().options().bbstat_interval_ms = 0; });
        r.at(20000, [&] {
            r.world->controller().options().hung = true;
            if (by_esc) r.screen.press(27);
        });
        std::uint64_t ending_at = 0;
        r.on_wait = [&](std::uint64_t now) {
            if (!ending_at &&
                r.screen.all_text().find("Placing TNC in command mode") != std::string::npos)
                ending_at = now;
        };
        const std::uint64_t begin = r.world->now();

        ASSERT_EQ(r.run(), 2) << r.screen.all_text();

        ASSERT_GT(ending_at, 20000u);
        EXPECT_LT(r.world->now() - begin, ending_at + 2000 + 10000 + 3000);
        const std::string line =
            "ERROR: Lost the TNC on /dev/ttyS0: no answer to the settings sent back within 10 s; "
            "qorval.don is kept for the next run";
        EXPECT_EQ(count(r.screen.all_text(), line + "\r\n"), 1u) << r.screen.all_text();
        EXPECT_EQ(count(slurp("qorval.log"), line + "\r\n"), 1u) << slurp("qorval.log");
        EXPECT_NE(slurp("qorval.don").find("TXDELAY     30\r\n"), std::string::npos);
        ASSERT_NE(r.world->controller().parameters(), before);

        r.on_wait = nullptr;
        r.world->controller().options().hung = false;
        r.screen.press(27);
        ASSERT_EQ(r.run(), 0) << r.screen.all_text();
        EXPECT_EQ(r.world->controller().parameters(), before);
        EXPECT_FALSE(fs::exists("qorval.don"));
        EXPECT_FALSE(r.world->controller().host_mode());
    }
}

}  // namespace
}  // namespace qorval
