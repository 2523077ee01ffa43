// SPDX-License-Identifier: MIT
// Whole runs around qorval.don: whatever happens to a run, the controller
// ends up with the settings it had before the first run touched it, by the
// end of that run or of the next.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>
#include <sstream>

#include "core/text.h"
#include "support/whole_run.h"

namespace qorval {
namespace {

using test::awkward_body;
using test::count;
using test::slurp;
using test::upload_requests;
using test::WholeRun;
namespace fs = std::filesystem;
using Parameters = std::map<std::string, std::string>;

// The parameter a command line sets, as the simulated controller keys it
// ("UBIT 19", "MYCALL/2" for DSP port 2's call).
std::string key_set_by(const std::string& line) {
    std::istringstream in(line);
    std::string name, second;
    in >> name >> second;
    name = upper(name);
    if (name == "UBIT") return name + " " + second;
    return second == "/" ? name + "/2" : name;
}

// The line the controller took last in command mode, once what was on the
// line when the run was killed has crossed it.
std::string last_command_line(WholeRun& r) {
    const auto& lines = r.world->controller().command_lines();
    return lines.empty() ? "" : lines.back();
}

// What a kill cannot make good: the controller reports a value it replaced
// only after it has replaced it, so a kill between a set-up command
// reaching it and its report reaching qorval.don loses that one old value.
// Every other parameter is as it was; returns whether one was lost.
bool restored_but_the_one_in_flight(const Parameters& before, const Parameters& after,
                                    const std::string& in_flight) {
    std::set<std::string> changed;
    for (const auto& [key, value] : after)
        if (before.at(key) != value) changed.insert(key);
    if (changed.empty()) return false;
    EXPECT_EQ(changed, std::set<std::string>{key_set_by(in_flight)}) << "in flight: " << in_flight;
    return true;
}

// A parameter set twice (by the fixed set-up and again in QORVAL.TNC, or
// twice in QORVAL.TNC) goes back to its first old value.
TEST(Restore, AParameterSetTwiceGetsItsFirstOldValueBack) {
    WholeRun r;
    r.configure("", "XFLOW ON\nTXDELAY 25\nTXDELAY 40\nUBIT 19 ON\nMYCALL QQ7XYZ\n");
    r.upload_file("A.OUT", "x\r\n");
    const auto before = r.the_world().controller().parameters();
    r.screen.press(27);

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_EQ(r.world->controller().parameters(), before);
    EXPECT_FALSE(fs::exists("qorval.don"));
}

// A run killed just as it began the restore leaves qorval.don; the next run
// finds no file to upload and exits 1, but gives the settings back first.
TEST(Restore, ALeftQorvalDonGoesBackEvenWhenNoFileWaits) {
    WholeRun r;
    r.configure();
    r.upload_file("A.OUT", "x\r\n");
    const auto before = r.the_world().controller().parameters();
    r.on_wait = [&](std::uint64_t) {
        if (r.screen.all_text().find("Placing TNC in command mode") != std::string::npos &&
            !r.kill_at_ms)
            r.kill_at_ms = 1;
    };
    r.screen.press(27);
    ASSERT_EQ(r.run(), -9);
    ASSERT_TRUE(fs::exists("qorval.don"));
    ASSERT_NE(r.world->controller().parameters(), before);

    r.on_wait = nullptr;
    fs::remove("A.OUT");
    EXPECT_EQ(r.run(), 1) << r.screen.all_text() << test::slurp("qorval.log");
    EXPECT_NE(r.screen.all_text().find("No files ( *.out/*.pul ) found to upload."),
              std::string::npos);
    EXPECT_EQ(r.world->controller().parameters(), before);
    EXPECT_FALSE(fs::exists("qorval.don"));
    EXPECT_FALSE(r.world->controller().host_mode());
}

// Killed at any moment of the set-up (the commands, the reports, host
// mode) or of the restore at the end: the next run leaves the controller as
// it was before the first, but for the old value of a set-up command that
// was in flight.
TEST(Restore, AKillAtAnyMomentIsMadeGoodByTheNextRun) {
    // How long the set-up and the end take, from an undisturbed run.
    std::uint64_t host_at = 0, end_at = 0;
    {
        WholeRun r;
        r.configure("", "TXDELAY 25\nXFLOW ON\n");
        r.upload_file("A.OUT", "x\r\n");
        r.on_wait = [&](std::uint64_t now) {
            if (!host_at && r.world->controller().host_mode()) host_at = now;
            end_at = now;
        };
        r.screen.press(27);
        ASSERT_EQ(r.run(), 0);
        ASSERT_GT(host_at, 0u);
    }
    std::size_t tries = 0, lost = 0;
    for (std::uint64_t at = 0; at <= end_at + 100; at += 97) {
        SCOPED_TRACE("killed at " + std::to_string(at) + " ms");
        WholeRun r;
        r.configure("", "TXDELAY 25\nXFLOW ON\n");
        r.upload_file("A.OUT", "x\r\n");
        const auto before = r.the_world().controller().parameters();
        r.kill_at_ms = at;
        r.screen.press(27);
        const int first = r.run();
        if (first != -9) continue;  // it ended before the moment came
        ++tries;
        // A quiet line for a while, as a station left alone would be.
        r.world->run_for(5000);
        const std::string in_flight = last_command_line(r);
        r.screen.press(27);
        ASSERT_EQ(r.run(), 0) << r.screen.all_text();
        if (restored_but_the_one_in_flight(before, r.world->controller().parameters(), in_flight))
            ++lost;
        EXPECT_FALSE(fs::exists("qorval.don"));
    }
    EXPECT_GT(tries, 50u);
    std::printf("%zu of %zu kills lost the old value of the command in flight\n", lost, tries);
}

// Killed during the restore at start-up of the run after a killed one: the
// third run still gives everything back.
TEST(Restore, AKillDuringTheRestoreAtStartUpIsMadeGoodToo) {
    for (std::uint64_t at = 200; at <= 6000; at += 450) {
        SCOPED_TRACE("second run killed at " + std::to_string(at) + " ms");
        WholeRun r;
        r.configure();
        r.upload_file("A.OUT", "x\r\n");
        const auto before = r.the_world().controller().parameters();
        r.kill_at_ms = 8000;  // in host mode, waiting
        ASSERT_EQ(r.run(), -9);
        ASSERT_TRUE(fs::exists("qorval.don"));
        r.kill_at_ms = at;
        r.screen.press(27);
        r.run();
        const std::string in_flight = last_command_line(r);
        r.screen.press(27);
        ASSERT_EQ(r.run(), 0) << r.screen.all_text();
        restored_but_the_one_in_flight(before, r.world->controller().parameters(), in_flight);
    }
}

// A disk that is full from the start (every write fails, as under a file
// size limit of 0): qorval.don cannot be stored, so the controller gets
// back what was asked of it, no upload is made, the run exits with 1, and
// the log's failure is said once.
TEST(Restore, ADiskThatIsFullAtStartStopsBeforeAnyUpload) {
    WholeRun r;
    r.configure();
    r.upload_file("A.OUT", "x\r\n");
    const auto before = r.the_world().controller().parameters();
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipefd[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
        const int code = r.run();
        const std::string report =
            std::to_string(code) + "\n" +
            (r.world->controller().parameters() == before ? "restored" : "changed") + "\n" +
            std::to_string(upload_requests(r)) + "\n" + r.screen.all_text();
        (void)!::write(pipefd[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;

    EXPECT_EQ(report.rfind("1\nrestored\n0\n", 0), 0u) << report;
    EXPECT_NE(report.find("Unable to write qorval.don ("), std::string::npos) << report;
    EXPECT_NE(report.find("the TNC's settings were put back. Program exits."), std::string::npos);
    EXPECT_EQ(count(report, "Unable to write qorval.log ("), 1u) << report;
    EXPECT_FALSE(fs::exists("qorval.don"));
}

// The bytes of a run's set-up, made from its steps: HON, ETX ETX ETX CR LF,
// (a pause) DC1 CAN ETX, the eight fixed commands, every line of QORVAL.TNC,
// the two calls (on DSP port 2 with "/ " behind the command's name) and
// RESTART; then the host-mode entry: CR, (a pause) DC1 CAN ETX "HOST 7" CR LF.
std::string setup_stream(int dsp, const std::vector<std::string>& tnc_lines) {
    const std::string slash = dsp == 2 ? "/ " : "";
    std::string s = std::string("\x01\x01N") + (dsp == 2 ? 'A' : '0') + "HON\x17" +
                    "\x03\x03\x03\r\n" + "\x11\x18\x03" +
                    "8BITCONV ON\r\nAWLEN 8\r\nCONMODE TRANS\r\nHPOLL OFF\r\nPARITY 0\r\n"
                    "UBIT 19 OFF\r\nTRFLOW OFF\r\nXFLOW OFF\r\n";
    for (const std::string& l : tnc_lines) s += l + "\r\n";
    s += "MYCALL " + slash + "QQ1ABC\r\n" + "MFROM " + slash + "YES QQ9BBS-12\r\n" + "RESTART\r\n";
    return s + "\r" + "\x11\x18\x03HOST 7\r\n";
}

// The bytes of the close-up (and of the restore of a leftover qorval.don):
// one HON, (a pause) ETX ETX ETX, "disconnect" CR LF, each restore line.
std::string closeup_stream(int dsp, const std::vector<std::string>& restore) {
    std::string s = std::string("\x01\x01N") + (dsp == 2 ? 'A' : '0') + "HON\x17" + "\x03\x03\x03" +
                    "disconnect\r\n";
    for (const std::string& l : restore) s += l + "\r\n";
    return s;
}

// What qorval.don must hold: for each parameter the set-up sets, in the
// order it is set, the controller's report of its first old value ("NAME",
// five blanks, the value; DSP port 2's calls as "MYCALL /").
std::vector<std::string> restore_lines(int dsp, const std::vector<std::string>& tnc_lines,
                                       const Parameters& before) {
    std::vector<std::string> commands = {"8BITCONV ON", "AWLEN 8",  "CONMODE TRANS",
                                         "HPOLL OFF",   "PARITY 0", "UBIT 19 OFF",
                                         "TRFLOW OFF",  "XFLOW OFF"};
    commands.insert(commands.end(), tnc_lines.begin(), tnc_lines.end());
    commands.push_back(dsp == 2 ? "MYCALL / QQ1ABC" : "MYCALL QQ1ABC");
    commands.push_back(dsp == 2 ? "MFROM / YES QQ9BBS-12" : "MFROM YES QQ9BBS-12");
    std::vector<std::string> lines;
    std::set<std::string> seen;
    for (const std::string& c : commands) {
        const std::string key = key_set_by(c);
        if (!seen.insert(key).second) continue;
        std::string name = key;
        if (name.ends_with("/2")) name.replace(name.size() - 2, 2, " /");
        lines.push_back(name + "     " + before.at(key));
    }
    return lines;
}

// Bytes as a failure shows them: control bytes as <hh>.
std::string visible(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", c);
            out += hex;
        }
    }
    return out;
}

// Whether `bytes` is nothing but whole host-mode frames: command frames
// SOH SOH 'N' port text ETB and data frames SOH '.' port body ETB, DLE
// escaping inside the body.
bool only_frames(const std::string& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] != '\x01' || i + 3 >= bytes.size()) return false;
        const bool command = bytes[i + 1] == '\x01';
        if (!command && bytes[i + 1] != '.') return false;
        i += command ? 4 : 3;
        while (i < bytes.size() && bytes[i] != '\x17') i += !command && bytes[i] == '\x10' ? 2 : 1;
        if (i >= bytes.size()) return false;
        ++i;
    }
    return true;
}

// Every byte from the opening of the port to host mode, and of the end, is
// the set-up's and the close-up's own, on either DSP port and after a run
// that left qorval.don; and the controller ends with every parameter of
// both ports as it began.
TEST(Restore, TheControllerHearsTheSetUpAndTheCloseUpByteForByte) {
    const std::vector<std::string> tnc = {"TXDELAY 25", "FULLDUP ON", "MCON OFF", "TXDELAY 40"};
    for (const int dsp : {1, 2}) {
        for (const bool leftover : {false, true}) {
            SCOPED_TRACE("DSP port " + std::to_string(dsp) + (leftover ? ", qorval.don left" : ""));
            WholeRun r;
            r.controller.radio_port = dsp;
            r.configure(dsp == 2 ? "DSPPORT 2\n" : "",
                        "TXDELAY 25\nFULLDUP ON\r\nMCON OFF\nTXDELAY 40");
            const std::string content = r.upload_file("A.OUT", awkward_body(3000, 7));
            const Parameters before = r.the_world().controller().parameters();
            const std::vector<std::string> restore = restore_lines(dsp, tnc, before);
            std::string expected;
            if (leftover) {
                r.kill_at_ms = 8000;  // in host mode, before anything else
                ASSERT_EQ(r.run(), -9);
                std::string don;
                for (const std::string& l : restore) don += l + "\r\n";
                ASSERT_EQ(slurp("qorval.don"), don);
                expected = closeup_stream(dsp, restore);
            }
            const std::size_t from = r.world->host_bytes().size();

            ASSERT_EQ(r.run(), 0) << r.screen.all_text();

            const auto& all = r.world->host_bytes();
            const std::string sent(all.begin() + static_cast<long>(from), all.end());
            expected += setup_stream(dsp, tnc);
            ASSERT_GE(sent.size(), expected.size());
            EXPECT_EQ(visible(sent.substr(0, expected.size())), visible(expected));
            const std::string end = closeup_stream(dsp, restore);
            const std::size_t end_at = sent.rfind(end.substr(0, 8));
            ASSERT_NE(end_at, std::string::npos);
            EXPECT_EQ(visible(sent.substr(end_at)), visible(end));
            ASSERT_GE(end_at, expected.size());
            EXPECT_TRUE(only_frames(sent.substr(expected.size(), end_at - expected.size())));
            ASSERT_EQ(r.satellite_files().size(), 1u);
            EXPECT_EQ(r.satellite_files().begin()->second, content);
            EXPECT_EQ(r.world->controller().parameters(), before);
            EXPECT_FALSE(r.world->controller().host_mode());
            EXPECT_FALSE(fs::exists("qorval.don"));
        }
    }
}

// Esc in the middle of an upload, while data frames are queued: what was
// queued leaves whole before the close-up, so the one HON behind it starts
// on a frame's first byte and the end is in order, every time.
TEST(Restore, AnEndInMidFileLetsTheQueuedFramesLeaveBeforeTheHon) {
    for (std::uint64_t at = 9000; at <= 16000; at += 233) {
        SCOPED_TRACE("Esc at " + std::to_string(at) + " ms");
        WholeRun r;
        r.configure();
        r.upload_file("A.OUT", awkward_body(20000, 9));
        const Parameters before = r.the_world().controller().parameters();
        r.at(at, [&] { r.screen.press(27); });

        ASSERT_EQ(r.run(), 0) << r.screen.all_text();

        EXPECT_TRUE(fs::exists("100.PUL")) << "the end came before or after the upload";
        const std::string sent(r.world->host_bytes().begin(), r.world->host_bytes().end());
        const std::string setup = setup_stream(1, {});
        const std::string end = closeup_stream(1, restore_lines(1, {}, before));
        const std::size_t end_at = sent.rfind(end.substr(0, 8));
        ASSERT_NE(end_at, std::string::npos);
        EXPECT_EQ(visible(sent.substr(end_at)), visible(end));
        EXPECT_TRUE(only_frames(sent.substr(setup.size(), end_at - setup.size())));
        EXPECT_EQ(r.world->controller().parameters(), before);
        EXPECT_FALSE(fs::exists("qorval.don"));
    }
}

// QORVAL.CFG, QORVAL.TNC and a left qorval.don are found in any case, as
// the files to upload are; where several spellings stand, the name as
// written is the one read.
TEST(Restore, TheProgramsOwnFilesCountInAnyCase) {
    const struct {
        const char* cfg;
        const char* tnc;
        const char* don;
        const char* decoy;  // a spelling that must not be read, holding a bad call
    } cases[] = {
        {"qorval.cfg", "qorval.tnc", "QORVAL.DON", nullptr},
        {"Qorval.Cfg", "QORVAL.tnc", "Qorval.Don", nullptr},
        {"QORVAL.CFG", "QORVAL.TNC", "qorval.don", "qorval.cfg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg);
        WholeRun r;
        r.configure("", "TXDELAY 25\n");
        r.upload_file("A.OUT", "x\r\n");
        fs::rename("QORVAL.CFG", c.cfg);
        fs::rename("QORVAL.TNC", c.tnc);
        if (c.decoy) test::write_file(c.decoy, "MYCALL QQ1ABCDEFGH\nBBSCALL QQ9BBS-12\n");
        // Settings an earlier run could not give back.
        test::write_file(c.don, "MAXFRAME 7\r\n");
        r.screen.press(27);

        ASSERT_EQ(r.run(), 0) << r.printed << r.screen.all_text();

        const auto& lines = r.world->controller().command_lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "MAXFRAME 7"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "TXDELAY 25"), lines.end());
        EXPECT_FALSE(fs::exists(c.don));
        EXPECT_EQ(r.world->controller().parameters().at("MAXFRAME"), "7");
    }
}

}  // namespace
}  // namespace qorval
