// SPDX-License-Identifier: MIT
// Two real software modems (the `direwolf` soundcard TNC) on the air with
// each other, for runs of qorval over a real AX.25 link.
//
// unavailable() says why this process cannot have them: the program is
// not installed, or no network namespace can be made (without root, one
// comes with a user namespace where the kernel allows them). Its first call moves
// the whole test process into a network namespace of its own with loopback
// up, because the modems listen on every address: there nothing from
// outside reaches them, and every program the test starts afterwards
// (qorval, qorval-sim, the modems) shares it.
//
// A ModemPair is a running modem-pair (tools/modem_pair.cpp): the two
// modems, modem a on AGW port 8001 and modem b on 8002, and the audio
// relay between them, which can be muted to make the radio path fail. It
// is stopped by its PID when the ModemPair goes, and takes the modems and
// the relay with it.
//
// RealModemsTest is the fixture of the runs over them: it fails, saying
// why, where they cannot run (never skips: a skipped run protects nothing),
// starts the modems and the
// simulated satellite on modem b, and says what happened when a run goes
// wrong.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e.h"

namespace qorval::test::radio {

// "" when the real modems can run here; otherwise the reason.
std::string unavailable();

struct ModemSettings {
    long modem = 9600;    // bit/s: 9600 (48000 samples a second) or 1200 (44100)
    long txdelay = -1;    // in 10 ms; -1 leaves the modem's default
    long emaxframe = -1;  // window of AX.25 v2.2 links; -1: the default
    // Further configuration lines for both modems ("FRACK 2").
    std::vector<std::string> extra;
    // Modem a's KISS interfaces: its TCP port (0 none) and a pseudo-terminal.
    int kiss_a = 0;
    bool pty_a = false;
    // Modem b's KISS TCP port (0 none), where every frame from modem a is heard.
    int kiss_b = 0;
};

class ModemPair {
public:
    // Starts modem-pair from `bin_dir`/tools with its files in `dir` and
    // waits until both modems answer.
    ModemPair(const std::filesystem::path& bin_dir, const std::filesystem::path& dir,
              const ModemSettings& settings);
    ~ModemPair();
    ModemPair(const ModemPair&) = delete;
    ModemPair& operator=(const ModemPair&) = delete;

    bool ready() const { return ready_; }
    // Modem a's KISS pseudo-terminal ("/dev/pts/7"), "" without one.
    std::string kiss_pty() const;
    static constexpr int port_a = 8001;
    static constexpr int port_b = 8002;
    static std::string agw(int port) { return "127.0.0.1:" + std::to_string(port); }

    // Silence on the air both ways, or the air back; each waits until the
    // relay reports it, false when it does not within a few seconds.
    bool mute();
    bool unmute();
    // The last lines of modem-pair's, the relay's and both modems' logs.
    std::string logs() const;
    // SIGTERM, then waits; true when it ended by itself with 0.
    bool stop();

private:
    bool wait_relay_says(const std::string& line, std::size_t times) const;

    std::filesystem::path dir_;
    e2e::Child child_;
    bool ready_ = false;
    std::size_t mutes_ = 0, unmutes_ = 0;
};

class RealModemsTest : public ::testing::Test {
protected:
    RealModemsTest();
    void SetUp() override;

    // The modems with `settings` and the satellite on modem b (it drops a
    // station silent for 5 s, 20 s at 1200 bit/s, so a link that failed on
    // the air ends on its side too); returns once modem a has heard the
    // satellite's first status, so that qorval, started next, starts just
    // after that broadcast.
    void start_modems(const ModemSettings& settings);

    std::string sim_log() const;
    // What to look at when a run goes wrong.
    std::string story() const;
    // Bytes the satellite holds of the unfinished upload.
    std::size_t held() const;
    // `file` is the one file the satellite finished, and qorval marked it sent.
    void expect_arrived(const std::string& file);
    // qorval uploads `file`; once the satellite holds `fail_at` bytes of it
    // the air goes silent until the satellite's link is down. The run then
    // ends well with the file arrived, the second link continuing the same
    // file from the server's offset.
    void expect_next_link_continues_after_the_air_fails(const std::string& file,
                                                        std::size_t fail_at);

    e2e::Station st_;
    std::unique_ptr<ModemPair> modems_;
    e2e::Child sim_;
};

}  // namespace qorval::test::radio
