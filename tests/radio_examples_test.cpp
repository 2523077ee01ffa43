// SPDX-License-Identifier: MIT
// The sample modem configurations in examples/ as the real modem reads them:
// each has the settings a satellite station needs, and the modem starts with
// it and complains of none of its lines. Only the station's hardware is
// swapped for the test, keeping the rest of every line: the sound device for
// standard input (a pipe that stays open, so the modem waits for audio) and
// no output, and the serial port that keys the transmitter for a
// pseudo-terminal. Where the modem cannot run the test fails, saying why.
// And the README's quick start for the modem's two network interfaces,
// followed as a newcomer would, reaches the modem through each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/harness.h"
#include "support/radio.h"

namespace qorval::test::radio {
namespace {

namespace fs = std::filesystem;
using e2e::milliseconds;

const fs::path kExamples = fs::path(QORVAL_SOURCE_DIR) / "examples";

// The first word of a configuration line and the rest; comments and empty
// lines have no key.
std::pair<std::string, std::string> key_and_value(const std::string& line) {
    std::istringstream in(line);
    std::string key, value;
    in >> key;
    if (key.empty() || key[0] == '#') return {};
    std::getline(in >> std::ws, value);
    return {key, value};
}

// The configuration with the hardware swapped as above.
std::string without_hardware(const std::string& text, const std::string& ptt_device) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        const auto [key, value] = key_and_value(line);
        if (key == "ADEVICE") line = "ADEVICE stdin null";
        if (key == "PTT") line = "PTT " + ptt_device + value.substr(value.find(' '));
        out += line + "\n";
    }
    return out;
}

// Starts the modem in `dir` on `conf` with `options`, its output in `log`,
// its standard input the read end of `audio`.
e2e::Child start_modem(const fs::path& dir, const fs::path& conf,
                       const std::vector<std::string>& options, const fs::path& log, int audio) {
    std::vector<std::string> strings = {"direwolf", "-t", "0"};
    strings.insert(strings.end(), options.begin(), options.end());
    strings.insert(strings.end(), {"-c", conf.string()});
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string dir_s = dir.string(), log_s = log.string();
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(log_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || chdir(dir_s.c_str()) != 0) _exit(126);
        dup2(audio, 0);
        dup2(o, 1);
        dup2(o, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return e2e::Child(pid, -1);
}

// A sample, how its first comment says to start it, and what the modem
// says once each interface qorval can use is open.
struct Sample {
    const char* file;
    const char* modem;  // bit/s
    const char* rate;   // audio samples a second that suit it
    std::vector<std::string> options;
    std::vector<std::string> needed;  // keys that must be set
    std::vector<std::string> ready;   // lines of the modem, each once open
};

const std::vector<std::string> kNetwork = {"AGWPORT", "KISSPORT", "MAXFRAME", "EMAXFRAME"};
const std::vector<std::string> kNetworkReady = {
    "Ready to accept AGW client application 0 on port 8000",
    "Ready to accept KISS TCP client application 0 on port 8001"};

TEST(ModemExamples, TheModemAcceptsEveryLineOfEachSample) {
    ASSERT_EQ(unavailable(), "") << "the runs over the real modems cannot run here";
    const Sample samples[] = {
        {"direwolf-9600.conf", "9600", "48000", {}, kNetwork, kNetworkReady},
        {"direwolf-1200.conf", "1200", "44100", {}, kNetwork, kNetworkReady},
        {"direwolf-kiss-pty.conf",
         "9600",
         "48000",
         {"-p"},
         {},
         {"Disabled AGW network client port", "Disabled KISS network client port",
          "Virtual KISS TNC is available on /dev/pts/"}},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.file);
        const std::string text = slurp(kExamples / s.file);
        ASSERT_FALSE(text.empty());
        // The first comment says how to start it, with the options used here.
        std::string start = "direwolf ";
        for (const auto& o : s.options) start += o + " ";
        EXPECT_NE(text.find(start + "-c " + s.file), std::string::npos) << start;
        std::map<std::string, std::string> set;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const auto [key, value] = key_and_value(line);
            if (!key.empty()) set[key] = value;
        }
        EXPECT_EQ(set["MODEM"], s.modem);
        EXPECT_EQ(set["ARATE"], s.rate);
        EXPECT_EQ(set["FULLDUP"], "ON");
        EXPECT_FALSE(set["ADEVICE"].empty());
        for (const auto& needed : s.needed) EXPECT_FALSE(set[needed].empty()) << needed;
        ASSERT_NE(set["PTT"].find(' '), std::string::npos) << "PTT names a port and its line";

        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        const std::string ptt_device = ttyname(slave);
        int audio[2];
        ASSERT_EQ(pipe2(audio, O_CLOEXEC), 0);
        ScratchDir dir;
        write_file("modem.conf", without_hardware(text, ptt_device));
        const fs::path log = dir.path() / "modem.log";
        e2e::Child modem = start_modem(dir.path(), "modem.conf", s.options, log, audio[0]);

        const auto all_ready = [&] {
            const std::string said = slurp(log);
            for (const auto& r : s.ready)
                if (said.find(r) == std::string::npos) return false;
            return true;
        };
        const bool up =
            e2e::wait_until([&] { return all_ready() || !modem.running(); }, milliseconds(20000));
        const std::string said = slurp(log);
        EXPECT_TRUE(up && all_ready() && modem.running()) << modem.describe() << "\n" << said;
        // The modem names a line it does not take by its number, or says
        // ERROR or "Invalid".
        EXPECT_FALSE(std::regex_search(said, std::regex("[Ll]ine [0-9]+|ERROR|Invalid|Unrecog")))
            << said;
        EXPECT_NE(said.find("Channel 0: " + std::string(s.modem) + " baud"), std::string::npos)
            << said;
        EXPECT_NE(said.find("Audio input device for receive: stdin"), std::string::npos) << said;
        modem.signal(SIGTERM);
        EXPECT_TRUE(modem.wait(milliseconds(10000))) << said;
        close(audio[0]);
        close(audio[1]);
        close(master);
        close(slave);
    }
}

// The README's quick start for KISS and for AGW, followed by a script as a
// newcomer would, against the samples (tests/newcomer_path.sh), in this
// process's network namespace: qorval reaches the modem through the port
// each sample opens.
TEST(NewcomerPath, TheQuickStartReachesTheModemThroughEachInterface) {
    ASSERT_EQ(unavailable(), "") << "the runs over the real modems cannot run here";
    const fs::path script = fs::path(QORVAL_SOURCE_DIR) / "tests" / "newcomer_path.sh";
    for (const char* kind : {"kiss", "agw"}) {
        SCOPED_TRACE(kind);
        ScratchDir dir;
        const fs::path out = dir.path() / "out.txt";
        e2e::Child run = e2e::start_program(
            "/bin/sh", {script.string(), QORVAL_SOURCE_DIR, QORVAL_BINARY_DIR, kind}, out, out);
        // Its own waits add up to under two minutes.
        const bool ended = run.wait(milliseconds(120000));
        EXPECT_TRUE(ended && e2e::exit_code(run) == 0) << run.describe() << "\n" << slurp(out);
    }
}

}  // namespace
}  // namespace qorval::test::radio
