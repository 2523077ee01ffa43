// SPDX-License-Identifier: MIT
// Whole runs of the controller set-up as the operator sees it: what the
// controller answers to the lines of QORVAL.TNC.
#include <gtest/gtest.h>

#include "support/whole_run.h"

namespace qorval {
namespace {

using test::count;
using test::slurp;
using test::WholeRun;
namespace fs = std::filesystem;

// The README's example lines are taken; a line the controller answers with
// its error text is shown and logged with that line, once, and the run
// goes on to upload and to give everything back.
TEST(SetUpRun, LinesTheControllerRefusesAreToldAndTheRunGoesOn) {
    WholeRun r;
    r.configure("",
                "TXDELAY 25\nTXDEALY 25\nPACLEN 128\nMAXFRAME 2\nFULLDUP ON\nMCON OFF\n"
                "MAXFRAME 9\n");
    const std::string content = r.upload_file("A.OUT", "73\r\n");
    const auto before = r.the_world().controller().parameters();

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    const std::string told[] = {
        "The TNC answered TXDEALY 25 with an error: ?What?",
        "The TNC answered MAXFRAME 9 with an error: ?bad parameter value",
    };
    const std::string shown = r.screen.all_text(), log = slurp("qorval.log");
    EXPECT_EQ(count(shown, "The TNC answered "), 2u) << shown;
    EXPECT_EQ(count(log, "The TNC answered "), 2u) << log;
    for (const std::string& t : told) {
        EXPECT_EQ(count(shown, t + "\r\n"), 1u) << t;
        EXPECT_EQ(count(log, t + "\r\n"), 1u) << t;
    }
    EXPECT_LT(shown.find(told[1]), shown.find("Entering FSM and waiting for BBSTAT."));
    ASSERT_EQ(r.satellite_files().size(), 1u);
    EXPECT_EQ(r.satellite_files().begin()->second, content);
    EXPECT_EQ(r.world->controller().parameters(), before);
    EXPECT_FALSE(fs::exists("qorval.don"));
}

}  // namespace
}  // namespace qorval
