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

// A file the server took that cannot be given its name (every name it
// could get is taken): at the go response it would be sent again as a new
// file by the next run, at the acknowledgement offered again. Either way no
// further file goes: the run ends in order at once, saying what to do.
TEST(ProgressGuard, AFileTheServerTookThatCannotBeRenamedEndsTheUploads) {
    struct Case {
        const char* at;
        const char* taken;  // the names of which all are taken
        bool held;          // the server has the whole file
        const char* kept;   // the name the file keeps
        const char* said;
    } cases[] = {
        {"go", "100.PUL", false, "A.OUT",
         "A.OUT is file 100 on the server but cannot be renamed to 100.PUL (File exists): "
         "rename it to 100.PUL yourself, or the next run uploads it again as a new file. "
         "No further file is uploaded in this run."},
        {"ack", "100.UL", true, "100.PUL",
         "100.PUL is file 100 on the server but cannot be renamed to 100.UL (File exists): "
         "rename it to 100.UL yourself, or the next run offers it to the server again. "
         "No further file is uploaded in this run."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        WholeRun r;
        r.configure();
        const std::string content = r.upload_file("A.OUT", "accepted\r\n");
        r.upload_file("B.OUT", "the next one\r\n");
        const fs::path taken = c.taken;
        fs::create_directory(taken);
        for (int n = 1; n <= 999; ++n)
            fs::create_directory(taken.stem().string() + "-" + std::to_string(n) +
                                 taken.extension().string());

        ASSERT_EQ(r.run({"/D"}), 0) << r.screen.all_text();

        EXPECT_EQ(slurp(c.kept), content);
        EXPECT_TRUE(fs::exists("B.OUT"));
        EXPECT_EQ(upload_requests(r), 1u);
        EXPECT_EQ(held(r), c.held ? std::set<std::string>{content} : std::set<std::string>{});
        EXPECT_NE(r.screen.text_in(12).find(c.said), std::string::npos) << r.screen.all_text();
        EXPECT_EQ(count(slurp("qorval.log"), c.said), 1u) << slurp("qorval.log");
        EXPECT_NE(slurp("qorval.dbg").find("***** End of Program (a file cannot be renamed)"),
                  std::string::npos);
        EXPECT_NE(r.screen.all_text().find("73 fm QQ0ZZX"), std::string::npos);
        // Given back in order: no settings left for the next run.
        EXPECT_FALSE(fs::exists("qorval.don"));
    }
}

// A file the server refused that cannot be given its .XUL name: it is set
// aside for the run, not asked for again, and the others go up.
TEST(ProgressGuard, ARefusedFileThatCannotBeRenamedIsSetAside) {
    WholeRun r;
    r.server.next_upload_error = 13;
    r.configure();
    const std::string content = r.upload_file("A.OUT", "refused\r\n");
    const std::string other = r.upload_file("B.OUT", "the next one\r\n");
    fs::create_directory("A.XUL");
    for (int n = 1; n <= 999; ++n) fs::create_directory("A-" + std::to_string(n) + ".XUL");

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_EQ(slurp("A.OUT"), content);
    EXPECT_EQ(upload_requests(r), 2u);
    EXPECT_EQ(held(r), std::set<std::string>{other});
    const std::string said = "A.OUT set aside for this run: cannot be renamed to A.XUL (";
    EXPECT_NE(r.screen.text_in(12).find(said), std::string::npos) << r.screen.all_text();
    EXPECT_EQ(count(slurp("qorval.log"), said), 1u);
}

// A folder where qorval cannot create and rename files is refused before
// the TNC hears anything, over either link, naming the folder. The folder
// is read-only to an ordinary user, whose file rights the run takes even as
// root.
TEST(ProgressGuard, AFolderThatTakesNoRenamesIsRefusedBeforeTheTnc) {
    for (bool soundcard : {false, true}) {
        SCOPED_TRACE(soundcard ? "soundcard" : "host mode");
        WholeRun r;
        r.soundcard = soundcard;
        r.configure();
        r.upload_file("A.OUT", "waits\r\n");
        write_file("qorval.log", "");
        fs::permissions("qorval.log", fs::perms::all);
        const fs::path here = fs::current_path();
        fs::permissions(".", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
        const int was = ::setfsuid(65534);
        const int code = r.run();
        ::setfsuid(static_cast<uid_t>(was));
        fs::permissions(".", fs::perms::all);

        EXPECT_EQ(code, 1);
        const std::string said = "Cannot create and rename files in " + here.string() + ": ";
        EXPECT_NE(r.printed.find(said), std::string::npos) << r.printed;
        if (soundcard) {
            EXPECT_TRUE(r.the_agw_world().tnc().client_frames().empty());
        } else {
            EXPECT_TRUE(r.the_world().host_bytes().empty());
        }
        EXPECT_EQ(fs::directory_entry("A.OUT").exists(), true);
        for (const auto& e : fs::directory_iterator("."))
            EXPECT_EQ(e.path().filename().string().rfind(".qorval", 0), std::string::npos)
                << e.path();
    }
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
