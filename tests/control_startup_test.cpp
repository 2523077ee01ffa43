// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control/startup.h"
#include "core/exit.h"
#include "core/log.h"
#include "support/harness.h"

namespace qorval {
namespace {

using test::ScratchDir;
using test::write_file;

// Drives the start-up entry, qorval_main, against fake devices and checks how each early ending
// looks from outside: exit code, text, files left behind and virtual time spent. A test builds a
// StartupRun first, so that files it then writes under relative names land in the scratch folder,
// calls run(), and reads the results from the same object. Hung carries control out of a start-up
// that keeps waiting, from the clock up to run(), which turns it into a test failure.
struct Hung {};

// The test clock with a limit: a start-up that should have ended but waits
// on ends the test at once instead of spinning in virtual time.
class LimitedClock : public test::ManualClock {
public:
    LineSeen wait(std::uint32_t max_ms, int fd) override {
        // Checked before the wait, so the wait that crosses the limit still completes and the next
        // one throws; a total of exactly 600000 ms is still allowed.
        if (waited > limit_ms) throw Hung{};
        return ManualClock::wait(max_ms, fd);
    }
    std::uint64_t limit_ms = 10 * 60 * 1000;
};

// Runs the entry in a scratch folder with the fakes as its platform and
// keeps what it printed before the screen was up.
struct StartupRun {
    // Declared first and so destroyed last: the folder outlives the fakes.
    ScratchDir dir;
    test::FakeSerial line;
    LimitedClock clock;
    test::TestConsole screen;
    std::string printed;
    int code = -1;

    int run(std::vector<std::string> args = {}) {
        // One object may run several times, as in LongOptions; the fakes, unlike the globals,
        // carry their state over.
        test::reset_globals();
        std::vector<char*> argv{const_cast<char*>("qorval")};
        // The pointers lead into args, a by-value copy that lives until run() returns.
        for (auto& a : args) argv.push_back(a.data());
        std::FILE* out = std::tmpfile();
        Platform platform{&line, &clock, &screen, nullptr, out};
        try {
            code = qorval_main(static_cast<int>(argv.size()), argv.data(), platform);
        } catch (const Hung&) {
            // The exception skipped the rest of qorval_main, so the cleanup runs here, while the
            // stream and the fakes still exist. The code keeps its earlier value, -1 on a first
            // run.
            run_exit_cleanup();
            ADD_FAILURE() << "the start-up was still waiting after " << clock.limit_ms
                          << " ms of virtual time";
        }
        // Reading after writing on one stream needs a reposition; at most 4096 bytes are then
        // kept.
        std::rewind(out);
        char buf[4096];
        std::size_t n = std::fread(buf, 1, sizeof buf, out);
        printed.assign(buf, n);
        std::fclose(out);
        return code;
    }
};

TEST(Startup, MissingConfigurationEndsAtOnce) {
    StartupRun r;
    EXPECT_EQ(r.run(), 1);
    EXPECT_EQ(r.printed, "QORVAL.CFG not found. Program exits.\n");
    EXPECT_EQ(r.clock.waited, 0u);
    EXPECT_FALSE(std::filesystem::exists("qorval.log"));
}

TEST(Startup, MissingCommandFileWaitsTwoSeconds) {
    StartupRun r;
    write_file("QORVAL.CFG", "MYCALL QQ1ABC\nBBSCALL QQ9BBS\n");
    EXPECT_EQ(r.run(), 1);
    EXPECT_EQ(r.printed, "QORVAL.TNC not found. Program exits.\n");
    EXPECT_GE(r.clock.waited, 2000u);
    EXPECT_FALSE(std::filesystem::exists("qorval.log"));
    EXPECT_FALSE(r.line.is_open);
}

TEST(Startup, NoFileToUploadIsReportedInLightRed) {
    StartupRun r;
    write_file("QORVAL.CFG", "MYCALL QQ1ABC\nBBSCALL QQ9BBS\n");
    write_file("QORVAL.TNC", "");
    EXPECT_EQ(r.run(), 1);
    EXPECT_NE(r.screen.text_in(12).find("No files ( *.out/*.pul ) found to upload.\r\n"
                                        "Nothing to upload in " +
                                        std::filesystem::current_path().string() +
                                        ": qorval-pfh make prepares a file (man qorval-pfh).\r\n"),
              std::string::npos);
    EXPECT_TRUE(r.screen.restored);
    EXPECT_TRUE(std::filesystem::exists("qorval.log"));
    EXPECT_FALSE(r.line.is_open);
}

TEST(Startup, BadSettingsStopBeforeTheControllerIsTouched) {
    const char* files[] = {"MYCALL QQ1ABCDEFGH\nBBSCALL QQ9BBS\n",
                           "MYCALL QQ1ABC\nBBSCALL QQ9BBS-12345\n",
                           "BBSCALL QQ9BBS\n",
                           "MYCALL QQ1ABC\nBBSCALL QQ9BBS\nDSPPORT 3\n",
                           "MYCALL QQ1ABC\nBBSCALL QQ9BBS\nSPEED 38401\n",
                           "MYCALL QQ1ABC\nBBSCALL QQ9BBS\nDEVICE\n"};
    for (const char* cfg : files) {
        StartupRun r;
        write_file("QORVAL.CFG", cfg);
        // Without this file the run would also end with "Program exits.", and the test would pass
        // whatever the settings were.
        write_file("QORVAL.TNC", "");
        write_file("a.out", "x");
        EXPECT_EQ(r.run(), 1) << cfg;
        EXPECT_NE(r.printed.find("Program exits."), std::string::npos) << cfg;
        EXPECT_TRUE(r.line.written.empty()) << cfg;
        EXPECT_FALSE(r.screen.is_open) << cfg;
    }
}

// Each typing mistake is named; a switch letter qorval does not know, or a
// setting that cannot stand, ends the start-up with 1 before anything reaches
// the TNC, and a line that names no key is shown ahead of whatever follows.
TEST(Startup, MistakesAreNamed) {
    const std::string calls = "MYCALL QQ1ABC\nBBSCALL QQ9BBS\n";
    const struct {
        std::string cfg;  // "": no QORVAL.CFG
        bool tnc_file;
        std::vector<std::string> args;
        std::string printed;
    } cases[] = {
        {"", false, {"-V"}, "Unknown switch -V (see qorval --help). Program exits.\n"},
        {calls, true, {"/x"}, "Unknown switch /x (see qorval --help). Program exits.\n"},
        {calls, true, {"/D", "-Vx"}, "Unknown switch -Vx (see qorval --help). Program exits.\n"},
        // A letter behind one of ours is ignored and ends the scan, as ever:
        // the run goes on to what comes next (here: no QORVAL.TNC).
        {calls, false, {"/D", "/B9600X", "-V"}, "QORVAL.TNC not found. Program exits.\n"},
        // What B, C and P take is theirs, and the scan ends at a word.
        {"", false, {"/BX", "/CX", "/PQ", "file", "-V"}, "QORVAL.CFG not found. Program exits.\n"},
        {calls + "AWG 127.0.0.1:8000\n",
         false,
         {},
         "line 3: AWG is not a setting; AGW?\nQORVAL.TNC not found. Program exits.\n"},
        {calls + "KISSS 127.0.0.1:8001\n",
         false,
         {},
         "line 3: KISSS is not a setting; KISS?\nQORVAL.TNC not found. Program exits.\n"},
        {"MYCALL = QQ1ABC\nBBSCALL QQ9BBS\n",
         true,
         {},
         "line 1: the value of MYCALL begins with \"=\": one separator between the key and its "
         "value (MYCALL QQ1ABC).\nMYCALL \"=\" is not a callsign (up to 6 letters and digits, "
         "and an SSID -0 to -15 if any). Program exits.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg + (c.args.empty() ? "" : c.args[0]));
        StartupRun r;
        if (!c.cfg.empty()) write_file("QORVAL.CFG", c.cfg);
        if (c.tnc_file) write_file("QORVAL.TNC", "");
        write_file("a.out", "x");
        EXPECT_EQ(r.run(c.args), 1);
        EXPECT_EQ(r.printed, c.printed);
        EXPECT_FALSE(r.line.is_open);
        EXPECT_TRUE(r.line.written.empty());
        EXPECT_FALSE(r.screen.is_open);
    }

    // A run that goes on shows the line on the screen, after the banner,
    // and again once the screen is given back when the start-up fails.
    StartupRun r;
    write_file("QORVAL.CFG", calls + "DEVCE /dev/ttyUSB0\n");
    write_file("QORVAL.TNC", "");
    EXPECT_EQ(r.run(), 1);
    const std::string window = r.screen.all_text();
    const std::size_t note = window.find("line 3: DEVCE is not a setting; DEVICE?\r\n");
    EXPECT_NE(note, std::string::npos) << window;
    EXPECT_NE(r.screen.text_in(14).find("line 3: DEVCE"), std::string::npos);
    EXPECT_LT(note, window.find("No files ( *.out/*.pul ) found to upload."));
    EXPECT_EQ(r.printed.rfind("line 3: DEVCE is not a setting; DEVICE?\nNo files", 0), 0u)
        << r.printed;
}

// A refusal before the log is opened appends its reason to the log an
// earlier run left, so its last line tells this run; it makes none.
TEST(Startup, ARefusalEndsAnExistingLog) {
    const std::string calls = "MYCALL QQ1ABC\nBBSCALL QQ9BBS\n";
    const struct {
        std::string cfg;  // "": none
        std::vector<std::string> args;
        std::vector<std::string> logged;
    } cases[] = {
        {"", {}, {"QORVAL.CFG not found. Program exits."}},
        {calls, {}, {"QORVAL.TNC not found. Program exits."}},
        {"MYCALL QQ1ABC\n", {}, {"BBSCALL is not set in QORVAL.CFG. Program exits."}},
        {calls + "AGW 127.0.0.1:8000\nKISS 127.0.0.1:8001\n",
         {},
         {"AGW and KISS are both set in QORVAL.CFG; keep one of them. Program exits."}},
        {calls, {"-V"}, {"Unknown switch -V (see qorval --help). Program exits."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged[0]);
        for (bool log_there : {true, false}) {
            StartupRun r;
            if (!c.cfg.empty()) write_file("QORVAL.CFG", c.cfg);
            write_file("a.out", "x");
            if (log_there) write_file("qorval.log", "No file left to upload.\r\n");
            EXPECT_EQ(r.run(c.args), 1);
            if (!log_there) {
                EXPECT_FALSE(std::filesystem::exists("qorval.log"));
                continue;
            }
            const std::string log = test::slurp("qorval.log");
            std::string tail = "\r\n";
            for (const std::string& line : c.logged) tail = line + "\r\n";
            EXPECT_TRUE(log.starts_with("No file left to upload.\r\n")) << log;
            EXPECT_TRUE(log.ends_with(" " + tail)) << log;
            EXPECT_EQ(log.size(), std::string("No file left to upload.\r\n").size() +
                                      format_timestamp(r.clock.calendar()).size() + tail.size())
                << log;
        }
    }
    // A folder in the log's place is not written to, and the refusal stands.
    StartupRun r;
    std::filesystem::create_directory("qorval.log");
    EXPECT_EQ(r.run({"-V"}), 1);
    EXPECT_TRUE(std::filesystem::is_directory("qorval.log"));
}

TEST(Startup, LongOptions) {
    StartupRun r;
    EXPECT_EQ(r.run({"--version"}), 0);
    // rfind from position 0 can match only at the very start, so 0 means the text begins so.
    EXPECT_EQ(r.printed.rfind("qorval ", 0), 0u);
    // Every form of asking for help, in a folder without QORVAL.CFG, after
    // switches or alone: the usage, and no run.
    for (const char* help : {"--help", "-h", "-?", "/?"}) {
        EXPECT_EQ(r.run({"/C2", help}), 0) << help;
        EXPECT_EQ(r.printed.rfind("Usage: qorval", 0), 0u) << help << ": " << r.printed;
        EXPECT_EQ(r.run({help}), 0) << help;
        EXPECT_EQ(r.printed.rfind("Usage: qorval", 0), 0u) << help;
    }
    EXPECT_EQ(r.run({"--frobnicate"}), 1);
    EXPECT_NE(r.printed.find("--frobnicate"), std::string::npos);
}

}  // namespace
}  // namespace qorval
