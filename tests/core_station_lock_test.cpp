// SPDX-License-Identifier: MIT
// The lock of a call on a TNC over TCP: named after the TNC and the call in
// the runtime folder, held by one holder at a time, saying who holds it, and
// given up with its holder.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/station_lock.h"
#include "support/harness.h"

// Holders that end just as a lock is taken, each removing the file the moment
// our flock got it, as a holder's release does: flock is this program's own,
// the C library's with a count of the tries and a remover behind it while
// `removers_left` is above 0.
namespace {
int removers_left = 0;
int locks_tried = 0;
std::filesystem::path removed_file;
}  // namespace

extern "C" int flock(int fd, int operation) noexcept {
    using Flock = int (*)(int, int);
    static const Flock real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    const int r = real(fd, operation);
    if (!(operation & LOCK_EX)) return r;
    ++locks_tried;
    if (r == 0 && removers_left > 0) {
        --removers_left;
        ::unlink(removed_file.c_str());
    }
    return r;
}

namespace qorval {
namespace {

namespace fs = std::filesystem;

class StationLockTest : public ::testing::Test {
protected:
    test::ScratchDir dir;
    test::PrivateRuntimeFolder runtime{dir.path() / "runtime"};
};

TEST_F(StationLockTest, OneHolderPerTncAndCall) {
    std::string detail;
    StationLock first;
    ASSERT_EQ(first.take("127.0.0.1", 8000, "qq1abc-3", detail), StationLock::Result::taken)
        << detail;
    EXPECT_EQ(first.path(),
              dir.path() / "runtime" /
                  ("qorval-" + std::to_string(::getuid()) + "-localhost-8000-QQ1ABC-3.lock"));
    const std::string who =
        "qorval (PID " + std::to_string(::getpid()) + ", in " + fs::current_path().string() + ")";
    EXPECT_EQ(test::slurp(first.path()), who + "\n");

    // The modem by any name of its address is the same station.
    for (const char* host : {"127.0.0.1", "localhost", "::1", "::ffff:127.0.0.1"}) {
        StationLock second;
        EXPECT_EQ(second.take(host, 8000, "QQ1ABC-3", detail), StationLock::Result::held) << host;
        EXPECT_EQ(detail, who);
    }
    // Another call, another port or another host is another station.
    for (const auto& [host, port, call] :
         {std::tuple{"127.0.0.1", 8000, "QQ1ABC-4"}, std::tuple{"127.0.0.1", 8001, "QQ1ABC-3"},
          std::tuple{"127.0.0.2", 8000, "QQ1ABC-3"}, std::tuple{"192.0.2.7", 8000, "QQ1ABC-3"}}) {
        StationLock other;
        EXPECT_EQ(other.take(host, port, call, detail), StationLock::Result::taken)
            << host << " " << port << " " << call << ": " << detail;
    }
}

TEST_F(StationLockTest, ALockGoesWithItsHolder) {
    std::string detail;
    {
        StationLock first;
        ASSERT_EQ(first.take("192.0.2.7", 8000, "QQ1ABC", detail), StationLock::Result::taken);
    }
    // Its file goes with it, so that none pile up in the runtime folder.
    EXPECT_TRUE(fs::is_empty(dir.path() / "runtime"));
    // A file that a killed run left behind is taken over.
    const fs::path left =
        test::station_lock_file(dir.path() / "runtime", "192.0.2.7", 8000, "QQ1ABC");
    test::write_file(left.string(), "qorval (PID 1, killed)\n");
    StationLock again;
    EXPECT_EQ(again.take("192.0.2.7", 8000, "QQ1ABC", detail), StationLock::Result::taken)
        << detail;
    EXPECT_EQ(again.path(), left);
    EXPECT_EQ(test::slurp(left).rfind("qorval (PID " + std::to_string(::getpid()), 0), 0u);
}

// Whatever another program wrote in the lock reaches the refusal with no
// control byte of it, so it cannot act on the operator's terminal.
TEST_F(StationLockTest, WhatAnotherHolderWroteIsShownWithoutItsControlBytes) {
    const fs::path file =
        test::station_lock_file(dir.path() / "runtime", "192.0.2.7", 8000, "QQ1ABC");
    test::write_file(file.string(), "\x1b[2J\aheld\r\nhere\n");
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::string detail;
    StationLock lock;
    EXPECT_EQ(lock.take("192.0.2.7", 8000, "QQ1ABC", detail), StationLock::Result::held);
    EXPECT_EQ(detail, "?[2J?held??here");
    // A long text is cut, as every text from outside is shown.
    test::write_file(file.string(), std::string(600, 'w'));
    EXPECT_EQ(lock.take("192.0.2.7", 8000, "QQ1ABC", detail), StationLock::Result::held);
    EXPECT_EQ(detail, std::string(509, 'w') + "...");
    ::close(fd);
}

TEST_F(StationLockTest, ALockFileThatCannotBeOpenedIsSaidSo) {
    const fs::path in_the_way =
        test::station_lock_file(dir.path() / "runtime", "192.0.2.7", 8000, "QQ1ABC");
    fs::create_directory(in_the_way);
    std::string detail;
    StationLock lock;
    EXPECT_EQ(lock.take("192.0.2.7", 8000, "QQ1ABC", detail), StationLock::Result::unavailable);
    EXPECT_EQ(detail.rfind(in_the_way.string() + ": ", 0), 0u) << detail;
}

// Each try after a removal opens the file anew; a remover that never stops
// is named after 8 tries, and the lock is not ours.
TEST_F(StationLockTest, AFileRemovedAsItIsTakenIsTakenAgainUpToEightTimes) {
    const struct {
        int removers;
        StationLock::Result result;
        int tries;
    } cases[] = {
        {1, StationLock::Result::taken, 2},
        {7, StationLock::Result::taken, 8},
        {8, StationLock::Result::held, 8},
        {30, StationLock::Result::held, 8},
    };
    removed_file = test::station_lock_file(dir.path() / "runtime", "192.0.2.7", 8000, "QQ1ABC");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.removers);
        removers_left = c.removers;
        locks_tried = 0;
        std::string detail;
        StationLock lock;
        EXPECT_EQ(lock.take("192.0.2.7", 8000, "QQ1ABC", detail), c.result) << detail;
        removers_left = 0;
        EXPECT_EQ(locks_tried, c.tries);
        if (c.result == StationLock::Result::held)
            EXPECT_EQ(detail, "a process that keeps removing the lock");
        else
            EXPECT_EQ(
                test::slurp(removed_file).rfind("qorval (PID " + std::to_string(::getpid()), 0),
                0u);
    }
}

TEST_F(StationLockTest, TheRuntimeFolderFallsBackWhenUnset) {
    EXPECT_EQ(runtime_folder(), dir.path() / "runtime");
    fs::path fallback;
    {
        const test::ScopedEnv relative("XDG_RUNTIME_DIR", "relative/not/a/folder");
        fallback = runtime_folder();
        EXPECT_TRUE(fallback.is_absolute());
        EXPECT_TRUE(fs::is_directory(fallback));
    }
    const test::ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(runtime_folder(), fallback);
}

// A test's runtime folder is its own while it runs, and the variable is as
// it was afterwards, set or not, so the next test of the program sees the
// environment it started with.
TEST(PrivateRuntimeFolder, GivesXdgRuntimeDirBackAsItWas) {
    test::ScratchDir dir;
    for (const char* before : {"/run/user/4242", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(before ? before : "unset");
        const test::ScopedEnv outside("XDG_RUNTIME_DIR", before);
        {
            const test::PrivateRuntimeFolder runtime(dir.path() / "runtime");
            EXPECT_TRUE(fs::is_directory(dir.path() / "runtime"));
            EXPECT_EQ(runtime_folder(), dir.path() / "runtime");
        }
        const char* after = std::getenv("XDG_RUNTIME_DIR");
        if (before)
            EXPECT_STREQ(after, before);
        else
            EXPECT_EQ(after, nullptr);
    }
}

}  // namespace
}  // namespace qorval
