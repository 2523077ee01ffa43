// Whole runs, start-up to exit, through the simulated soundcard TNC (AGW)
// and satellite in virtual time.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "agw/frame.h"
#include "control/startup.h"
#include "support/whole_run.h"

namespace qorval {
namespace {

using test::awkward_body;
using test::count;
using test::slurp;
using test::WholeRun;
namespace fs = std::filesystem;

std::set<std::string> names_with(const std::string& ext) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator("."))
        if (e.path().extension() == ext) names.insert(e.path().filename().string());
    return names;
}

std::set<std::string> on_board(WholeRun& r) {
    std::set<std::string> held;
    for (auto& [no, bytes] : r.satellite_files()) held.insert(bytes);
    return held;
}

std::string kinds_sent(WholeRun& r) {
    std::string k;
    for (const auto& f : r.the_agw_world().tnc().client_frames()) k += f.kind;
    return k;
}

struct SoundcardRun : WholeRun {
    SoundcardRun() {
        soundcard = true;
        tnc.bbstat_interval_ms = 5000;
    }
};

TEST(SoundcardRun, FilesGoUpWithoutTncFileSetUpOrRestore) {
    SoundcardRun r;
    r.configure();
    const std::set<std::string> contents = {
        r.upload_file("A.OUT", awkward_body(1000, 1)),
        r.upload_file("b.out", awkward_body(5000, 2)),
    };

    ASSERT_EQ(r.run(), 0) << r.screen.all_text() << slurp("qorval.log");

    EXPECT_EQ(names_with(".UL").size(), 2u);
    EXPECT_EQ(on_board(r), contents);
    EXPECT_FALSE(fs::exists("QORVAL.TNC"));
    EXPECT_FALSE(fs::exists("qorval.don"));
    const std::string screen = r.screen.all_text();
    EXPECT_NE(screen.find("Using the soundcard TNC at 127.0.0.1:8000 (AGW version 2005.127)."),
              std::string::npos);
    EXPECT_NE(screen.find("QORVAL.TNC, the TNC set-up and qorval.don do not apply"),
              std::string::npos);
    EXPECT_NE(screen.find("73 fm QQ0ZZX"), std::string::npos);

    const std::string log = slurp("qorval.log");
    EXPECT_EQ(count(log, "Connected.\r\n"), 1u);
    EXPECT_EQ(count(log, "File uploaded.\r\n"), 2u);
    EXPECT_EQ(count(log, "Disconnected.\r\n"), count(log, "Trying to connect.\r\n"));

    // Version, registration, raw frames first; the call given back last.
    const std::string k = kinds_sent(r);
    EXPECT_EQ(k.substr(0, 3), "RXk");
    EXPECT_EQ(k.back(), 'x');
    EXPECT_EQ(k.find('G'), std::string::npos);
}

}  // namespace
}  // namespace qorval
