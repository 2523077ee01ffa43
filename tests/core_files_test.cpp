// SPDX-License-Identifier: MIT
// The program's own files are found in any case, as the upload files are:
// the name as written wins, then the first other spelling by name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "support/harness.h"

namespace qorval {
namespace {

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
