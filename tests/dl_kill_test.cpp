// SPDX-License-Identifier: MIT
// qorval-dl killed with SIGKILL at random moments of a download, again and
// again: each run is a child process of its own, downloading in virtual time
// as fast as it can, killed after a random few milliseconds, wherever it
// is (in a write, a rename, a sync). After each kill every file written out
// is right, what the station held before is still held, and the last run
// finishes the download without a second copy of anything.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/mainloop.h"
#include "support/harness.h"
#include "support/whole_run.h"

namespace qorval::test {
namespace {

namespace fs = std::filesystem;

struct Upload {
    std::string name, body;
};

// What the station holds, by `qorval-dl list`: the bytes held of every file
// of its directory (a file written out counts whole).
std::uint64_t held_total(WholeRun& r, const fs::path& station) {
    EXPECT_EQ(r.run_download(station, {"list"}), 0) << r.printed;
    std::istringstream lines(r.printed);
    std::string line;
    std::getline(lines, line);  // the heading
    std::uint64_t total = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.size() < 3) continue;
        // ... SIZE DATE TIME HELD
        const std::string held = w.back();
        const std::string size = w[w.size() - 4];
        total += std::stoull(held == "all" ? size : held);
    }
    return total;
}

TEST(DlKill, KilledAtRandomMomentsItLosesNothingFlushedAndFinishes) {
    const std::vector<Upload> files = {
        {"K1.OUT", awkward_body(12000, 11)},
        {"K2.OUT", awkward_body(700, 12)},
        {"K3.OUT", awkward_body(25000, 13)},
    };
    WholeRun r;
    r.through(Via::kiss);
    r.server.broadcast.start_time = 1700000000;
    r.configure();
    for (const Upload& u : files) r.upload_file(u.name, u.body);
    ASSERT_EQ(r.run(), 0);
    const fs::path station = r.dir.path() / "station";
    fs::create_directories(station);
    write_file(station / "QORVAL.CFG", "MYCALL QQ2DEF\nBBSCALL QQ9BBS-12\nKISS 127.0.0.1:8001\n");
    // The world moves on between runs, as the satellite does.
    r.the_kiss_world().run_for(1000);

    auto all_there = [&] {
        for (const Upload& u : files)
            if (!fs::exists(station / u.name)) return false;
        return true;
    };
    auto check_written = [&](int kill) {
        for (const Upload& u : files) {
            const fs::path p = station / u.name;
            if (fs::exists(p)) {
                EXPECT_EQ(slurp(p), u.body) << u.name << " after kill " << kill;
            }
        }
        for (const auto& e : fs::directory_iterator(station)) {
            const std::string name = e.path().filename().string();
            EXPECT_EQ(name.find("-1."), std::string::npos) << name << " after kill " << kill;
        }
    };

    std::mt19937 random(29);
    // The kill comes within the time a whole run last took, so that it
    // lands in the middle of one however fast the machine is today.
    int run_ms = 150;
    std::uint64_t held_before = 0;
    int kills = 0, finished = 0, downloads = 0;
    for (int round = 0; round < 400; ++round) {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each run goes on as far as it can in virtual time; a run that
            // ends at all ends with everything there.
            r.on_wait = [&](std::uint64_t) {
                if (all_there()) shutdown_signal = SIGTERM;
            };
            r.virtual_limit_ms = 30 * 60 * 1000;
            ::_exit(r.run_download(station) == 0 ? 0 : 1);
        }
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(
            std::uniform_int_distribution<int>(0, std::max(1, run_ms))(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status)) {
            ++kills;
        } else {
            const std::string log = slurp(station / "qorval-dl.log");
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "round " << round << ", the log ends:\n"
                << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
            ++finished;
            run_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count());
        }
        check_written(round);
        const std::uint64_t held = held_total(r, station);
        EXPECT_GE(held, held_before) << "round " << round << ":\n" << r.printed;
        held_before = held;
        if (!all_there()) continue;
        if (kills >= 50) break;
        // Done: the station starts afresh, so that the kills keep landing
        // in the middle of downloads.
        ++downloads;
        for (const auto& e : fs::directory_iterator(station))
            if (e.path().filename() != "QORVAL.CFG") fs::remove(e.path());
        held_before = 0;
    }
    EXPECT_GE(downloads, 2);
    EXPECT_GE(kills, 50);
    // The last run from whatever the kills left.
    r.on_wait = [&](std::uint64_t) {
        if (all_there()) shutdown_signal = SIGTERM;
    };
    r.virtual_limit_ms = 30 * 60 * 1000;
    ASSERT_EQ(r.run_download(station), 0) << slurp(station / "qorval-dl.log");
    check_written(-1);
    for (const Upload& u : files) EXPECT_EQ(slurp(station / u.name), u.body);
}

}  // namespace
}  // namespace qorval::test
