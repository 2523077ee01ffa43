// SPDX-License-Identifier: MIT
// Whole runs in which a file cannot make progress: its name is taken, it
// cannot be renamed or opened, or the server refuses its data again and
// again. Each run asks for the file a bounded number of times, goes on with
// the others and ends as usual; no file is lost or replaced.
#include <gtest/gtest.h>
#include <sys/fsuid.h>

#include <set>

#include "support/whole_run.h"

namespace qorval {
namespace {

using test::awkward_body;
using test::count;
using test::slurp;
using test::upload_requests;
using test::WholeRun;
using test::write_file;
namespace fs = std::filesystem;

std::set<std::string> held(WholeRun& r) {
    std::set<std::string> contents;
    for (auto& [no, bytes] : r.satellite_files()) contents.insert(bytes);
    return contents;
}

// The server hands out number 100 while a 100.UL of an earlier day is in
// the folder: the new file becomes 100-1.UL, the old one stays.
TEST(ProgressGuard, ATakenNameGivesTheNextFreeOne) {
    WholeRun r;
    r.configure();
    const std::string content = r.upload_file("A.OUT", "new bulletin\r\n");
    write_file("100.UL", "an old upload");

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_EQ(slurp("100.UL"), "an old upload");
    EXPECT_EQ(slurp("100-1.UL"), content);
    EXPECT_EQ(upload_requests(r), 1u);
    EXPECT_EQ(held(r), std::set<std::string>{content});
    EXPECT_NE(slurp("qorval.log").find("100.UL exists: 100.PUL is now 100-1.UL\r\n"),
              std::string::npos);
}

// The same for a refused file whose .XUL name is taken.
TEST(ProgressGuard, ATakenRefusedNameGivesTheNextFreeOne) {
    WholeRun r;
    r.server.next_upload_error = 13;
    r.configure();
    const std::string content = r.upload_file("A.OUT", "refused\r\n");
    write_file("A.XUL", "refused before");

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_EQ(slurp("A.XUL"), "refused before");
    EXPECT_EQ(slurp("A-1.XUL"), content);
    EXPECT_EQ(upload_requests(r), 1u);
}

// No rename is possible at all (every name it could get is taken): once the
// server has accepted the file it is set aside, not sent again.
TEST(ProgressGuard, AFileThatCannotBeRenamedIsNotRequestedAgain) {
    WholeRun r;
    r.configure();
    const std::string content = r.upload_file("A.OUT", "accepted\r\n");
    const std::string other = r.upload_file("B.OUT", "the next one\r\n");
    for (const char* stem : {"100", "A"}) {
        const std::string ext = *stem == 'A' ? ".UL" : ".PUL";
        fs::create_directory(stem + ext);
        for (int n = 1; n <= 999; ++n) fs::create_directory(stem + ("-" + std::to_string(n)) + ext);
    }

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_EQ(slurp("A.OUT"), content);
    EXPECT_EQ(upload_requests(r), 2u);
    EXPECT_EQ(held(r), (std::set<std::string>{content, other}));
    const std::string said = "A.OUT set aside for this run: cannot be renamed to A.UL (";
    EXPECT_NE(r.screen.text_in(12).find(said), std::string::npos) << r.screen.all_text();
    EXPECT_EQ(count(slurp("qorval.log"), said), 1u);
    EXPECT_NE(r.screen.all_text().find("73 fm QQ0ZZX"), std::string::npos);
}

// A file nobody may open: it is set aside, the others go up.
TEST(ProgressGuard, AFileThatCannotBeOpenedIsSetAsideAndTheOthersGoUp) {
    WholeRun r;
    r.configure();
    r.upload_file("A.OUT", "locked away\r\n");
    const std::string other = r.upload_file("B.OUT", "free to go\r\n");
    fs::permissions("A.OUT", fs::perms::none);
    fs::permissions(".", fs::perms::all);
    fs::permissions(r.sat_dir, fs::perms::all);
    // Files are opened with an ordinary user's rights even when the tests
    // run as root, so mode 000 holds.
    const int was = ::setfsuid(65534);
    std::FILE* probe = std::fopen("A.OUT", "rb");
    const bool readable = probe != nullptr;
    if (probe) std::fclose(probe);
    const int code = readable ? -1 : r.run();
    ::setfsuid(static_cast<uid_t>(was));
    ASSERT_FALSE(readable) << "the fixture failed to make the file unreadable";

    ASSERT_EQ(code, 0) << r.screen.all_text();
    EXPECT_TRUE(fs::exists("A.OUT"));
    EXPECT_EQ(held(r), std::set<std::string>{other});
    EXPECT_EQ(upload_requests(r), 1u);
    EXPECT_EQ(count(slurp("qorval.log"), "A.OUT set aside for this run: it cannot be opened ("),
              1u);
    EXPECT_LT(r.world->now(), 120000u);
}

// A controller that splits the data frames (PACLEN below the packet size):
// the server NAKs every try; after two more requests with the same NAK the
// file is set aside and the run ends.
TEST(ProgressGuard, TheSameNakAgainAndAgainSetsTheFileAside) {
    WholeRun r;
    r.controller.paclen = 64;
    r.configure();
    r.upload_file("A.OUT", awkward_body(2000, 3));

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_EQ(upload_requests(r), 3u) << slurp("qorval.log");
    EXPECT_NE(slurp("qorval.log")
                  .find("100.PUL set aside for this run: the server refused it with "
                        "code 14 again after 2 more tries\r\n"),
              std::string::npos)
        << slurp("qorval.log");
    EXPECT_TRUE(r.satellite_files().empty());
}

}  // namespace
}  // namespace qorval
