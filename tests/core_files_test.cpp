// SPDX-License-Identifier: MIT
// The program's own files are found in any case, as the upload files are:
// the name as written wins, then the first other spelling by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "support/harness.h"

namespace qorval {
namespace {

// A read that gives less than was asked is read on: only the end of the
// file makes the count short (a pipe gives what its writer wrote so far).
TEST(Files, AFullReadTakesThePiecesAsTheyComeAndEndsOnlyAtTheEnd) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
        for (const char* piece : {"abc", "def", "ghij"}) {
            EXPECT_EQ(::write(ends[1], piece, std::strlen(piece)),
                      static_cast<ssize_t>(std::strlen(piece)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(ends[1]);
    });
    char buf[16] = {};
    EXPECT_EQ(read_full(ends[0], buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    EXPECT_EQ(read_full(ends[0], buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "ij");
    EXPECT_EQ(read_full(ends[0], buf, sizeof buf), 0);
    writer.join();
    ::close(ends[0]);
    EXPECT_EQ(read_full(-1, buf, sizeof buf), -1);
}

TEST(Files, TheProgramsOwnFilesAreFoundInAnyCase) {
    const struct {
        std::vector<std::string> files;
        std::vector<std::string> folders;
        const char* asked;
        const char* found;
    } cases[] = {
        {{"QORVAL.CFG"}, {}, "QORVAL.CFG", "QORVAL.CFG"},
        {{"qorval.cfg"}, {}, "QORVAL.CFG", "qorval.cfg"},
        {{"qorval.cfg", "QORVAL.CFG"}, {}, "QORVAL.CFG", "QORVAL.CFG"},
        {{"qorval.don", "QORVAL.DON"}, {}, "qorval.don", "qorval.don"},
        {{"qorval.Don", "QORVAL.DON"}, {}, "qorval.don", "QORVAL.DON"},
        {{"Qorval.Tnc", "qorval.tnc"}, {}, "QORVAL.TNC", "Qorval.Tnc"},
        {{"QORVAL.CFG.bak", "XQORVAL.CFG"}, {}, "QORVAL.CFG", "QORVAL.CFG"},
        {{}, {"qorval.cfg"}, "QORVAL.CFG", "QORVAL.CFG"},  // a folder is no file
        {{}, {}, "qorval.don", "qorval.don"},
    };
    for (const auto& c : cases) {
        test::ScratchDir dir;
        for (const auto& f : c.files) test::write_file(f, "x");
        for (const auto& f : c.folders) std::filesystem::create_directory(f);
        EXPECT_EQ(existing_name(c.asked), c.found)
            << c.asked << " among " << ::testing::PrintToString(c.files);
    }
}

// A symlink in another spelling counts for what it names: a file, not a
// folder.
TEST(Files, ASymlinkInAnotherCaseCountsWhenItNamesAFile) {
    test::ScratchDir dir;
    test::write_file("settings.txt", "x");
    std::filesystem::create_directory("elsewhere");
    std::filesystem::create_symlink("settings.txt", "qorval.cfg");
    std::filesystem::create_symlink("elsewhere", "qorval.tnc");
    EXPECT_EQ(existing_name("QORVAL.CFG"), "qorval.cfg");
    EXPECT_EQ(existing_name("QORVAL.TNC"), "QORVAL.TNC");
}

}  // namespace
}  // namespace qorval
