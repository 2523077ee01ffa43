// SPDX-License-Identifier: MIT
// The real qorval against the real qorval-sim over a pseudo-terminal, with
// real time. Every run must leave the satellite holding each accepted file
// byte for byte and the controller's parameters as they were before it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/whole_run.h"

namespace qorval::test::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kBin = QORVAL_BINARY_DIR;
constexpr long kSpeed = 19200;
const milliseconds kRunLimit(150000);
const std::vector<std::string> kQuickBroadcasts = {"--bbstat-interval-ms=2000"};

// Bytes of every kind, but no 0x03 after a 0x03, so a long file does not
// spend its time in the sender's pauses.
std::string mixed_body(std::size_t n, unsigned seed) {
    std::string body = awkward_body(n, seed);
    for (std::size_t i = 1; i < body.size(); ++i)
        if (body[i] == '\x03' && body[i - 1] == '\x03') body[i] = '\x04';
    return body;
}

// Every byte value, then runs of the bytes that frame and escape host mode,
// a short run of 0x03 (each 0x03 followed by another costs the sender a
// pause of 2 s), then a stretch where they are mixed with the rest.
std::string every_byte_body() {
    std::string body;
    for (int i = 0; i < 256; ++i) body.push_back(static_cast<char>(i));
    for (char c : {'\x01', '\x10', '\x17'}) body.append(40, c);
    body += "\x03\x03\x03";
    for (int i = 0; i < 30; ++i) body += std::string("\x10\x17\x01\x03\x10\x10\x01\x01", 8);
    return body + mixed_body(900, 7);
}

std::string text_body(int lines) {
    std::string body;
    for (int i = 0; i < lines; ++i)
        body += "Line " + std::to_string(i) + " of a bulletin that needs several packets.\r\n";
    return body;
}

std::size_t count_lines_ending(const std::vector<std::string>& lines, const std::string& tail) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(tail); }));
}

// Each local NO.UL is on the satellite as NO.done, byte for byte, and the
// accepted files are exactly `originals`.
void expect_accepted(const Station& st, std::vector<std::string> originals) {
    std::vector<std::string> local;
    for (const auto& name : st.files()) {
        if (!name.ends_with(".UL")) continue;
        std::string no = name.substr(0, name.size() - 3);
        auto sat = st.satellite_done();
        ASSERT_TRUE(sat.count(no)) << name << " is not on the satellite as " << no << ".done";
        EXPECT_TRUE(sat[no] == st.read(name)) << no << ".done differs from " << name;
        local.push_back(st.read(name));
    }
    std::sort(local.begin(), local.end());
    std::sort(originals.begin(), originals.end());
    EXPECT_TRUE(local == originals) << "the .UL files are not the files given to upload";
}

void expect_nothing_unfinished(const Station& st) {
    for (const auto& [name, bytes] : st.satellite_files())
        EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".len"))
            << "the satellite still holds " << name;
}

// What qorval printed on the plain console: text, no control bytes.
void expect_plain_console(const Station& st) {
    std::string out = st.read("console.txt");
    EXPECT_NE(out.find("73 fm QQ0ZZX"), std::string::npos) << out;
    for (unsigned char c : out)
        if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7F) {
            ADD_FAILURE() << "control byte " << int(c) << " on the plain console:\n" << out;
            break;
        }
}

class EndToEnd : public ::testing::Test {
protected:
    // The controller's parameters before qorval touched them.
    void take_baseline(const Sim& sim) {
        std::string why;
        baseline_ = sim.parameters(why);
        ASSERT_FALSE(baseline_.empty()) << why;
    }
    void expect_parameters_restored(const Sim& sim) {
        std::string why;
        auto now = sim.parameters(why);
        ASSERT_FALSE(now.empty()) << "after the run: " << why;
        for (const auto& [name, value] : baseline_)
            EXPECT_EQ(now[name], value) << "controller parameter " << name << " not restored";
    }

    Station st{kBin};
    std::map<std::string, std::string> baseline_;
};

TEST_F(EndToEnd, UploadsSeveralFilesOnThePlainConsole) {
    st.configure(kSpeed);
    std::vector<std::string> originals = {st.upload_file("HELLO.out", "Hello, 73\r\n"),
                                          st.upload_file("BULLETIN.out", text_body(40)),
                                          st.upload_file("BYTES.out", every_byte_body())};
    Sim sim(st, kSpeed, kQuickBroadcasts);
    ASSERT_TRUE(sim.ready());
    take_baseline(sim);

    Child q = st.run_qorval(kRunLimit);
    EXPECT_EQ(q.describe(), "exit 0") << st.read("console.txt") << st.read("errors.txt");

    expect_accepted(st, originals);
    EXPECT_EQ(st.satellite_done().size(), 3u);
    expect_nothing_unfinished(st);
    for (const auto& name : st.files())
        EXPECT_FALSE(name.ends_with(".out")) << name << " was not renamed";
    EXPECT_FALSE(st.has("qorval.don"));

    auto lines = log_lines(st.read("qorval.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "");
    EXPECT_GE(count_lines_ending(lines, " Trying to connect."), 1u);
    EXPECT_GE(count_lines_ending(lines, " Connected."), 1u);
    EXPECT_GE(count_lines_ending(lines, " Disconnected."), 1u);
    EXPECT_EQ(count_lines_ending(lines, " File uploaded."), 3u);
    auto uploads = uploads_logged(lines);
    ASSERT_EQ(uploads.size(), 3u);
    for (const auto& [no, offset] : uploads) {
        EXPECT_EQ(offset, 0u);
        EXPECT_TRUE(st.has(no + ".UL"))
            << "file " << no << " was logged but is not " << no << ".UL";
    }
    expect_plain_console(st);

    // The set-up did change them, so the comparison below means something.
    EXPECT_NE(sim.log().find("TXDELAY was 30"), std::string::npos);
    expect_parameters_restored(sim);
    EXPECT_TRUE(sim.stop());
}

TEST_F(EndToEnd, LinkLostInMidFileIsFinishedByTheNextRun) {
    st.configure(kSpeed);
    std::string original = st.upload_file("BIG.out", mixed_body(5000, 3));
    // Without broadcasts the only connection is the first attempt, so the
    // first run cannot finish the file after the drop by itself.
    Sim sim(st, kSpeed, {"--bbstat-interval-ms=0", "--drop-after-bytes=1500"});
    ASSERT_TRUE(sim.ready());
    take_baseline(sim);

    {
        Child first = st.start_qorval();
        ASSERT_TRUE(sim.wait_for_log("fault: link dropped", kRunLimit)) << sim.log();
        ASSERT_TRUE(wait_until(
            [&] { return st.read("qorval.log").find("Disconnected.") != std::string::npos; },
            milliseconds(30000)))
            << "qorval did not log the lost link:\n"
            << st.read("qorval.log");
        first.signal(SIGTERM);
        ASSERT_TRUE(first.wait(milliseconds(60000))) << "SIGTERM did not end the run";
        EXPECT_EQ(first.describe(), "exit 0") << st.read("console.txt");
    }
    auto uploads = uploads_logged(st.read("qorval.log"));
    ASSERT_EQ(uploads.size(), 1u);
    const std::string no = uploads[0].first;
    EXPECT_EQ(st.read(no + ".PUL"), original) << "the unfinished file is not " << no << ".PUL";
    std::size_t held = st.satellite_files()[no + ".part"].size();
    EXPECT_GE(held, 1500u);
    EXPECT_LT(held, original.size());
    EXPECT_FALSE(st.has("qorval.don"));
    expect_parameters_restored(sim);

    Child second = st.run_qorval(kRunLimit);
    EXPECT_EQ(second.describe(), "exit 0") << st.read("console.txt");
    uploads = uploads_logged(st.read("qorval.log"));
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].first, no);
    EXPECT_EQ(uploads[1].second, held) << "the second run did not continue at the server's offset";
    EXPECT_FALSE(st.has(no + ".PUL"));
    expect_accepted(st, {original});
    expect_nothing_unfinished(st);
    EXPECT_FALSE(st.has("qorval.don"));
    expect_parameters_restored(sim);
    EXPECT_TRUE(sim.stop());
}

struct Refusal {
    int code;
    const char* extension;  // what the refused file is renamed to
    bool on_satellite;      // whether the server holds it afterwards
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << "error " << r.code << " -> " << r.extension;
}

class RefusedUpload : public EndToEnd, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedUpload, RenamesTheRefusedFileAndGoesOn) {
    const Refusal r = GetParam();
    st.configure(kSpeed);
    std::map<std::string, std::string> originals = {
        {"ALPHA", st.upload_file("ALPHA.out", text_body(10))},
        {"BRAVO", st.upload_file("BRAVO.out", every_byte_body())},
        {"CHARLIE", st.upload_file("CHARLIE.out", "short\r\n")}};
    std::vector<std::string> sim_options = kQuickBroadcasts;
    sim_options.push_back("--upload-error=" + std::to_string(r.code));
    Sim sim(st, kSpeed, sim_options);
    ASSERT_TRUE(sim.ready());
    take_baseline(sim);

    Child q = st.run_qorval(kRunLimit);
    EXPECT_EQ(q.describe(), "exit 0") << st.read("console.txt");

    std::string refused;
    for (const auto& [base, bytes] : originals)
        if (st.has(base + r.extension)) {
            EXPECT_EQ(refused, "") << "two files renamed " << r.extension;
            refused = base;
            EXPECT_TRUE(st.read(base + r.extension) == bytes);
        }
    ASSERT_NE(refused, "") << "no file renamed " << r.extension
                           << "; files here: " << ::testing::PrintToString(st.files());
    std::vector<std::string> accepted;
    for (const auto& [base, bytes] : originals)
        if (base != refused) accepted.push_back(bytes);
    std::vector<std::string> ul_files;
    for (const auto& name : st.files())
        if (name.ends_with(".UL") && name != refused + ".UL") ul_files.push_back(name);
    EXPECT_EQ(ul_files.size(), 2u);
    auto sat = st.satellite_done();
    EXPECT_EQ(sat.size(), r.on_satellite ? 3u : 2u);
    for (const auto& name : ul_files) {
        std::string no = name.substr(0, name.size() - 3);
        EXPECT_TRUE(sat[no] == st.read(name)) << no << ".done differs from " << name;
    }
    bool refused_on_satellite = false;
    for (const auto& [no, bytes] : sat) refused_on_satellite |= bytes == originals[refused];
    EXPECT_FALSE(refused_on_satellite);
    expect_nothing_unfinished(st);

    auto lines = log_lines(st.read("qorval.log"));
    auto refusal = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.ends_with(" Upload not accepted by server");
    });
    ASSERT_NE(refusal, lines.end());
    ASSERT_NE(refusal + 1, lines.end());
    EXPECT_TRUE(refusal[1].ends_with(" (" + std::to_string(r.code) + ")")) << refusal[1];
    EXPECT_FALSE(std::regex_search(refusal[1], std::regex(R"(^ ?\d+/\d\d/\d\d )")))
        << "the error text has no time prefix: " << refusal[1];
    EXPECT_EQ(uploads_logged(lines).size(), 2u);
    // The refused file under its two names, and in the list at the end.
    const std::string now_called = refused + r.extension;
    ASSERT_NE(refusal + 2, lines.end());
    EXPECT_TRUE(refusal[2].ends_with(" " + refused + ".out \u2192 " + now_called)) << refusal[2];
    const std::string outcome = r.code == 12 ? "already on the server" : "refused: No Room (13)";
    // The server holds all of a file it already had, none of one it refused.
    const std::string length = std::to_string(originals[refused].size());
    const std::string listed = refused + ".out: no file number, " + outcome + ", " +
                               (r.code == 12 ? length : "0") + " of " + length +
                               " bytes on the server, now " + now_called;
    EXPECT_EQ(count_lines_ending(lines, listed), 1u) << listed;
    const std::string console = st.read("console.txt");
    EXPECT_NE(console.find("Files of this run:\n"), std::string::npos) << console;
    EXPECT_NE(console.find(listed + "\n"), std::string::npos) << console;
    EXPECT_FALSE(st.has("qorval.don"));
    expect_parameters_restored(sim);
    EXPECT_TRUE(sim.stop());
}

// 13: refused for good; 12: the server says it holds the file already.
INSTANTIATE_TEST_SUITE_P(Codes, RefusedUpload,
                         ::testing::Values(Refusal{13, ".XUL", false}, Refusal{12, ".UL", false}),
                         [](const auto& info) {
                             return "Error" + std::to_string(info.param.code);
                         });

TEST_F(EndToEnd, NextRunRestoresTheControllerAfterAKilledRun) {
    st.configure(kSpeed);
    std::string original = st.upload_file("LONG.out", mixed_body(6000, 5));
    Sim sim(st, kSpeed, {"--bbstat-interval-ms=2000", "--silence-ms=5000"});
    ASSERT_TRUE(sim.ready());
    take_baseline(sim);

    std::string no;
    {
        Child first = st.start_qorval();
        auto part_size = [&] {
            for (const auto& [name, bytes] : st.satellite_files())
                if (name.ends_with(".part")) {
                    no = name.substr(0, name.size() - 5);
                    return bytes.size();
                }
            return std::size_t{0};
        };
        ASSERT_TRUE(wait_until([&] { return part_size() >= 1024 || !first.running(); }, kRunLimit))
            << sim.log();
        ASSERT_TRUE(first.running())
            << "qorval ended before it could be killed: " << first.describe();
        first.signal(SIGKILL);
        ASSERT_TRUE(first.wait(milliseconds(10000)));
        EXPECT_EQ(first.describe(), "killed by signal 9");
    }
    ASSERT_TRUE(st.has("qorval.don")) << "a killed run leaves the saved settings behind";
    EXPECT_NE(st.read("qorval.don").find("TXDELAY"), std::string::npos) << st.read("qorval.don");
    ASSERT_TRUE(st.has(no + ".PUL")) << ::testing::PrintToString(st.files());

    Child second = st.run_qorval(kRunLimit);
    EXPECT_EQ(second.describe(), "exit 0") << st.read("console.txt");
    EXPECT_FALSE(st.has("qorval.don"));
    auto uploads = uploads_logged(st.read("qorval.log"));
    ASSERT_GE(uploads.size(), 2u);
    EXPECT_EQ(uploads.back().first, no);
    EXPECT_GT(uploads.back().second, 0u) << "the interrupted file was not continued";
    expect_accepted(st, {original});
    expect_nothing_unfinished(st);
    expect_parameters_restored(sim);
    EXPECT_TRUE(sim.stop());
}

// The controller goes away in mid-file, as when its USB adapter is pulled:
// the read and write errors end the run within seconds, exit code 2, with
// the device and the reason on the console and in the log; the file keeps
// its server-number name and qorval.don stays for the next run.
TEST_F(EndToEnd, AControllerThatGoesAwayEndsTheRunWithinSeconds) {
    st.configure(kSpeed);
    std::string original = st.upload_file("LONG.out", mixed_body(20000, 9));
    Sim sim(st, kSpeed, kQuickBroadcasts);
    ASSERT_TRUE(sim.ready());

    Child run = st.start_qorval();
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& [name, bytes] : st.satellite_files())
                if (name.ends_with(".part") && bytes.size() >= 1024) return true;
            return !run.running();
        },
        kRunLimit));
    ASSERT_TRUE(run.running()) << run.describe();
    EXPECT_TRUE(sim.stop());
    ASSERT_TRUE(run.wait(milliseconds(10000))) << "qorval did not notice the controller had gone";
    EXPECT_EQ(run.describe(), "exit 2");
    const std::string line = "ERROR: Lost the TNC on " + st.link().string() + ": ";
    EXPECT_NE(st.read("console.txt").find(line), std::string::npos) << st.read("console.txt");
    EXPECT_NE(st.read("qorval.log").find(line), std::string::npos) << st.read("qorval.log");
    EXPECT_TRUE(st.has("qorval.don"));
    std::vector<std::string> pul;
    for (const auto& name : st.files())
        if (name.ends_with(".PUL")) pul.push_back(name);
    ASSERT_EQ(pul.size(), 1u) << ::testing::PrintToString(st.files());
    EXPECT_TRUE(st.read(pul[0]) == original);
}

// The device is locked while qorval runs, so a second one on it (root or
// not) is turned away before it sends a byte; Ctrl-\\ (SIGQUIT) ends the
// first in order, as Esc does.
TEST_F(EndToEnd, ASecondQorvalIsKeptOffTheDeviceAndSigquitEndsInOrder) {
    st.configure(kSpeed);
    st.upload_file("A.out", text_body(3));
    Sim sim(st, kSpeed, {"--connect-delay-ms=600000", "--bbstat-interval-ms=0"});
    ASSERT_TRUE(sim.ready());
    take_baseline(sim);

    Child first = st.start_qorval();
    ASSERT_TRUE(wait_until(
        [&] { return st.read("qorval.log").find("Trying to connect.") != std::string::npos; },
        milliseconds(30000)))
        << st.read("console.txt");
    const std::size_t lines_before = sim.count_in_log("cmd \"");
    Child second = st.run_qorval(milliseconds(30000), true);
    EXPECT_EQ(second.describe(), "exit 1");
    EXPECT_NE(second.screen().find("the device is in use by another program"), std::string::npos)
        << second.screen();
    EXPECT_EQ(sim.count_in_log("cmd \""), lines_before) << "the second qorval reached the TNC";

    first.signal(SIGQUIT);
    ASSERT_TRUE(first.wait(milliseconds(60000))) << "SIGQUIT did not end the run";
    EXPECT_EQ(first.describe(), "exit 0") << st.read("console.txt");
    EXPECT_FALSE(st.has("qorval.don"));
    expect_parameters_restored(sim);
    EXPECT_TRUE(sim.stop());
}

TEST_F(EndToEnd, RunsItsScreenOnATerminal) {
    st.configure(kSpeed);
    std::vector<std::string> originals = {st.upload_file("NOTE.out", text_body(5)),
                                          st.upload_file("BYTES.out", every_byte_body())};
    Sim sim(st, kSpeed, kQuickBroadcasts);
    ASSERT_TRUE(sim.ready());
    take_baseline(sim);

    Child q = st.run_qorval(kRunLimit, /*terminal=*/true);
    EXPECT_EQ(q.describe(), "exit 0");
    const std::string& screen = q.screen();
    EXPECT_NE(screen.find("\x1b["), std::string::npos) << "no screen was drawn";
    // Host-mode framing bytes on the terminal would mean radio bytes leaked.
    EXPECT_EQ(screen.find_first_of(std::string("\x01\x17\x10", 3)), std::string::npos);

    expect_accepted(st, originals);
    expect_nothing_unfinished(st);
    EXPECT_FALSE(st.has("qorval.don"));
    expect_parameters_restored(sim);
    EXPECT_TRUE(sim.stop());
}

// The screen on a terminal of 80 x 24; the plain console, with one line
// saying why, on one that cannot place the cursor or is too small. The run
// is the same on each.
TEST(EndToEndTerminals, EveryTerminalGetsAWholeRun) {
    struct Case {
        const char* type;
        unsigned short cols, rows;
        const char* first_line;  // of the plain console, or null for the screen
    };
    const Case cases[] = {
        {"xterm", 80, 24, nullptr},
        {"dumb", 80, 25, "The terminal (TERM=dumb) cannot place the cursor. Writing plain lines."},
        {"xterm", 79, 40,
         "The terminal is 79x40; the screen needs at least 80 x 24. Writing plain lines."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.cols) + "x" +
                     std::to_string(c.rows));
        Station st(kBin);
        st.terminal_type = c.type;
        st.terminal_cols = c.cols;
        st.terminal_rows = c.rows;
        st.configure(kSpeed);
        std::vector<std::string> originals = {st.upload_file("NOTE.out", text_body(5))};
        Sim sim(st, kSpeed, kQuickBroadcasts);
        ASSERT_TRUE(sim.ready());

        Child q = st.run_qorval(kRunLimit, /*terminal=*/true);
        EXPECT_EQ(q.describe(), "exit 0");
        const std::string& screen = q.screen();
        if (c.first_line) {
            EXPECT_EQ(screen.substr(0, screen.find('\n') + 1), std::string(c.first_line) + "\r\n");
            EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
            EXPECT_NE(screen.find("\r\nFile uploaded.\r\n"), std::string::npos) << screen;
        } else {
            EXPECT_NE(screen.find("\x1b["), std::string::npos) << "no screen was drawn";
            EXPECT_EQ(screen.find("Writing plain lines"), std::string::npos);
        }
        expect_accepted(st, originals);
        EXPECT_FALSE(st.has("qorval.don"));
        EXPECT_TRUE(sim.stop());
    }
}

}  // namespace
}  // namespace qorval::test::e2e
