// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/exit.h"
#include "core/files.h"
#include "core/log.h"
#include "support/harness.h"

namespace qorval {
namespace {

using test::ScratchDir;
using test::slurp;
using test::write_file;

class LocalTimeUtc : public ::testing::Test {
protected:
    void SetUp() override {
        tz_.emplace("TZ", "UTC");
        tzset();
    }
    void TearDown() override {
        tz_.reset();
        tzset();
    }
    std::optional<test::ScopedEnv> tz_;
};

TEST_F(LocalTimeUtc, TimeStampYearsSince1900) {
    EXPECT_EQ(format_timestamp(752144703), "93/11/01  9:05:03 ");
    EXPECT_EQ(format_timestamp(946684799), "99/12/31 23:59:59 ");
    EXPECT_EQ(format_timestamp(946684800), "100/01/01  0:00:00 ");
    // After the 32-bit wrap of 2038 the prefix goes on counting.
    EXPECT_EQ(format_timestamp(2147483648LL), "138/01/19  3:14:08 ");
    EXPECT_EQ(calendar_text(752144703), "Mon Nov 01 09:05:03 1993\n");
}

TEST(TextFiles, LineEndsAreCrLfControlBytesAreStandInsAndRunsAppend) {
    ScratchDir dir;
    for (int run = 0; run < 2; ++run) {
        TextFile f;
        ASSERT_TRUE(f.open_append("qorval.log"));
        f.printf("\n");
        f.printf("Trying to connect.\n");
        f.printf("fopen %s failed\r\n", "A.OUT");
        f.printf("%s\n", "E\x1b[2J\a\x7f\tx\xfe\xe2\x86\x92.OUT");
    }
    // Control bytes from outside reach the file as '?'; tabs, line ends and
    // the bytes of other characters stay.
    const std::string once =
        "\r\nTrying to connect.\r\nfopen A.OUT failed\r\n"
        "E?[2J??\tx\xfe\xe2\x86\x92.OUT\r\n";
    EXPECT_EQ(slurp("qorval.log"), once + once);
}

// Text is looked at eight bytes at a time: every byte value, at every place
// within a word and in the tail, is stored as a byte-by-byte reading of the
// rule stores it.
TEST(TextFiles, EveryByteIsStoredAsTheRuleSaysWhereverItStands) {
    ScratchDir dir;
    TextFile f;
    ASSERT_TRUE(f.open_append("qorval.log"));
    std::string expected;
    for (int b = 0; b < 256; ++b) {
        for (std::size_t lead = 0; lead < 18; ++lead) {
            const std::string text = std::string(lead, 'x') + static_cast<char>(b) + "yzyzyzyz";
            f.write(text.data(), text.size());
            expected += std::string(lead, 'x');
            if (b == '\n')
                expected += "\r\n";
            else if (b == '\r' || b == '\t' || (b >= 0x20 && b != 0x7F))
                expected += static_cast<char>(b);
            else
                expected += '?';
            expected += "yzyzyzyz";
        }
    }
    f.flush();
    EXPECT_EQ(slurp("qorval.log"), expected);
}

// An entry is in the file once flushed, and a text longer than the file's
// buffer reaches it whole and translated.
TEST(TextFiles, AFlushedEntryIsInTheFileAndALongTextGoesWhole) {
    ScratchDir dir;
    TextFile f;
    ASSERT_TRUE(f.open_append("qorval.dbg"));
    f.printf("***** Program start\n");
    f.flush();
    EXPECT_EQ(slurp("qorval.dbg"), "***** Program start\r\n");
    std::string text, stored;
    for (int i = 0; i < 3000; ++i) {
        text += "ab\x01\n";
        stored += "ab?\r\n";
    }
    f.write(text.data(), text.size());
    f.flush();
    EXPECT_EQ(slurp("qorval.dbg"), "***** Program start\r\n" + stored);
    // Formatted beyond the room an entry usually takes.
    const std::string name(600, 'n');
    f.printf("Requesting upload for file %s.\n%02X %lu\n", name.c_str(), 10u, 12UL);
    f.flush();
    EXPECT_EQ(slurp("qorval.dbg"), "***** Program start\r\n" + stored +
                                       "Requesting upload for file " + name + ".\r\n0A 12\r\n");
}

std::vector<std::string> trouble_told;

// A file that takes nothing: the failure is told once, with the system's
// reason, however often the program goes on writing.
TEST(TextFiles, AWriteThatFailsIsToldOnceWithTheReason) {
    trouble_told.clear();
    on_log_trouble([](const std::string& text) { trouble_told.push_back(text); });
    {
        TextFile f;
        ASSERT_TRUE(f.open_append("/dev/full"));
        f.report_write_errors();
        for (int i = 0; i < 3; ++i) {
            f.printf("Trying to connect.\n");
            f.flush();
        }
        f.write(std::string(10000, 'x').data(), 10000);
    }
    on_log_trouble(nullptr);
    EXPECT_EQ(trouble_told, std::vector<std::string>{"Unable to write /dev/full (" +
                                                     std::string(std::strerror(ENOSPC)) +
                                                     "); it will be incomplete."});
}

TEST(Files, SearchIgnoresCaseAndTakesOrdinaryFilesByName) {
    ScratchDir dir;
    std::filesystem::create_directory("dir.pul");
    write_file(".hidden.pul", "x");
    write_file("b.PUL", "x");
    write_file("a.out", "x");
    write_file("C.pul", "x");
    std::filesystem::create_symlink("b.PUL", "0link.pul");
    SearchRecord rec;
    ASSERT_TRUE(find_first("pul", rec));
    EXPECT_EQ(rec.name, "C.pul");  // by name: upper case sorts first
    ASSERT_TRUE(find_first("OUT", rec));
    EXPECT_EQ(rec.name, "a.out");
    EXPECT_FALSE(find_first("ul", rec));
}

TEST(Files, RenameNeverReplaces) {
    ScratchDir dir;
    write_file("a.out", "new");
    write_file("a.UL", "old");
    EXPECT_NE(rename_noreplace("a.out", "a.UL"), 0);
    EXPECT_EQ(slurp("a.UL"), "old");
    EXPECT_EQ(slurp("a.out"), "new");
    EXPECT_EQ(rename_noreplace("a.out", "b.UL"), 0);
    EXPECT_EQ(slurp("b.UL"), "new");
}

// The free name: the name itself, then STEM-1, STEM-2, ... A file that
// already has the name it is to get keeps it (a .PUL continued, its number
// unchanged): no number is put to it.
TEST(Files, AFreeNameIsTheFirstUntakenAndAFileKeepsTheNameItHas) {
    ScratchDir dir;
    struct Case {
        const char* from;
        const char* stem;
        const char* ext;
        std::vector<const char*> taken;
        const char* to;
    } cases[] = {
        {"A.OUT", "100", "PUL", {}, "100.PUL"},
        {"B.OUT", "100", "PUL", {"100.PUL"}, "100-1.PUL"},
        {"C.OUT", "100", "PUL", {"100.PUL", "100-1.PUL"}, "100-2.PUL"},
        {"100.PUL", "100", "PUL", {}, "100.PUL"},
        {"100-1.PUL", "100", "PUL", {"100.PUL"}, "100-1.PUL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove(e);
        for (const char* t : c.taken) write_file(t, "taken");
        write_file(c.from, "the file");
        std::string to;
        ASSERT_EQ(rename_to_free_name(c.from, c.stem, c.ext, to), 0);
        EXPECT_EQ(to, c.to);
        EXPECT_EQ(slurp(c.to), "the file");
        for (const char* t : c.taken) {
            if (std::string(t) != c.to) {
                EXPECT_EQ(slurp(t), "taken") << t;
            }
        }
    }
}

// Stamps of one folder: equal while no name came or went, and trusted only
// once the folder's last change lies two seconds back.
TEST(Files, FolderStampTellsWhetherNamesCanHaveChanged) {
    ScratchDir dir;
    const FolderStamp fresh = folder_stamp();
    ASSERT_TRUE(fresh.ok);
    EXPECT_FALSE(fresh.settled);
    EXPECT_FALSE(folder_unchanged(fresh, folder_stamp()));

    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec -= 10;
    const struct timespec both[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, ".", both, 0), 0);
    const FolderStamp old = folder_stamp();
    EXPECT_TRUE(old.settled);
    EXPECT_TRUE(folder_unchanged(old, folder_stamp()));
    write_file("a.out", "x");
    EXPECT_FALSE(folder_unchanged(old, folder_stamp()));

    // A nanosecond apart is apart.
    t.tv_nsec = t.tv_nsec == 0 ? 1 : t.tv_nsec - 1;
    const struct timespec moved[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, ".", both, 0), 0);
    const FolderStamp before = folder_stamp();
    ASSERT_EQ(::utimensat(AT_FDCWD, ".", moved, 0), 0);
    EXPECT_FALSE(folder_unchanged(before, folder_stamp()));
}

// What a waiting list must hold after each change of the folder, made by
// another program or by this one's rename: the first "*.out" and "*.pul".
struct FolderChange {
    const char* what;
    std::function<void()> change;
    const char* first_out;  // "" for none
    const char* first_pul;
};

std::vector<FolderChange> folder_changes() {
    namespace fs = std::filesystem;
    return {
        {"a file comes", [] { write_file("A.out", "x"); }, "A.out", ""},
        {"a folder does not count", [] { fs::create_directory("0.out"); }, "A.out", ""},
        {"a symlink does not count", [] { fs::create_symlink("A.out", "1.out"); }, "A.out", ""},
        {"a hidden file does not count", [] { write_file(".0.out", "x"); }, "A.out", ""},
        {"renamed elsewhere", [] { fs::rename("A.out", "A.pul"); }, "B.out", "A.pul"},
        {"renamed here", [] { ASSERT_EQ(rename_noreplace("B.out", "B.UL"), 0); }, "C.OUT", "A.pul"},
        {"a rename that fails", [] { EXPECT_NE(rename_noreplace("none.out", "n.UL"), 0); }, "C.OUT",
         "A.pul"},
        {"taken away", [] { fs::remove("C.OUT"); }, "", "A.pul"},
        {"replaced by a folder",
         [] {
             fs::remove("A.pul");
             fs::create_directory("A.pul");
         },
         "", ""},
        {"the folder gone and an ordinary file in its place",
         [] {
             fs::remove("A.pul");
             write_file("A.pul", "x");
         },
         "", "A.pul"},
    };
}

void expect_firsts(const FolderChange& c) {
    SearchRecord rec;
    EXPECT_EQ(find_first("out", rec) ? rec.name : "", c.first_out) << c.what;
    EXPECT_EQ(find_first("pul", rec) ? rec.name : "", c.first_pul) << c.what;
}

// With the watch, the lists follow every change without reading the folder
// again: a folder of thousands of files costs its read once.
TEST(Files, TheWaitingListsFollowTheFolderWithoutReadingItAgain) {
    ScratchDir dir;
    folder_forget();
    // Linux always gives a watch here; without one this behaviour is not had.
    ASSERT_TRUE(folder_watched()) << "no inotify watch on the folder";
    write_file("B.out", "x");
    write_file("C.OUT", "x");
    SearchRecord rec;
    find_first("out", rec);
    find_first("pul", rec);
    const std::uint64_t reads = folder_reads();
    for (const FolderChange& c : folder_changes()) {
        c.change();
        expect_firsts(c);
    }
    EXPECT_EQ(folder_reads(), reads);
    EXPECT_EQ(find_all("pul"), std::vector<std::string>{"A.pul"});
}

// Without a watch, the folder's stamp is looked at when a question comes
// more than a second after the last look, and a changed folder is read
// again; what this program renames is seen at once.
TEST(Files, WithoutAWatchTheStampTellsWithinASecond) {
    ScratchDir dir;
    test::ManualClock clock;
    clock_source = &clock;
    folder_forget(false);
    write_file("B.out", "x");
    write_file("C.OUT", "x");
    SearchRecord rec;
    ASSERT_TRUE(find_first("out", rec));
    EXPECT_FALSE(folder_watched());

    write_file("A.out", "x");
    ASSERT_TRUE(find_first("out", rec));
    EXPECT_EQ(rec.name, "B.out");  // not looked at yet
    clock.now += 1000;
    ASSERT_TRUE(find_first("out", rec));
    EXPECT_EQ(rec.name, "B.out");
    clock.now += 1;
    ASSERT_TRUE(find_first("out", rec));
    EXPECT_EQ(rec.name, "A.out");

    ASSERT_EQ(rename_noreplace("A.out", "A.UL"), 0);
    ASSERT_TRUE(find_first("out", rec));
    EXPECT_EQ(rec.name, "B.out");  // at once

    // Every change of the table, each seen a second on.
    for (const FolderChange& c : folder_changes()) {
        c.change();
        clock.now += 1001;
        expect_firsts(c);
    }
    clock_source = nullptr;
}

// A failed consistency check tells the run's files first and then itself,
// as the log's last entry, before the terminal is given back (exit code 3).
TEST(Ends, AFailedCheckIsTheLogsLastEntry) {
    ScratchDir dir;
    open_logs(false);
    static std::vector<std::string> told;
    told.clear();
    on_summary([] { log_entry("Files of this run:"); });
    on_assert_restore([] { told.push_back(slurp("qorval.log")); });
    int code = -1;
    try {
        AssertFailed("send == ret + SIZE_OF_PREFIX", 1242);
    } catch (const ProgramExit& e) {
        code = e.code;
    }
    on_assert_restore(nullptr);
    close_logs();
    EXPECT_EQ(code, 3);
    const std::string log = slurp("qorval.log");
    EXPECT_NE(log.find(" Files of this run:\r\n"), std::string::npos);
    EXPECT_TRUE(
        log.ends_with(" Assertion failed: send == ret + SIZE_OF_PREFIX, file qorval, "
                      "line 1242\r\n"))
        << log;
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], log);
}

}  // namespace
}  // namespace qorval
