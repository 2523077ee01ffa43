// SPDX-License-Identifier: MIT
// A whole run of the program in-process: a scratch folder with QORVAL.CFG,
// QORVAL.TNC and the files to upload, the simulated world (controller and
// satellite behind an in-memory line, virtual time) as the serial line and
// the clock, a test console and a recording speaker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/agw_world.h"
#include "sim/kiss_world.h"
#include "sim/world.h"
#include "support/fakes.h"
#include "support/harness.h"

namespace qorval::test {

// The TNC a whole run goes through.
enum class Via { host_mode, soundcard, kiss };

struct WholeRun {
    ScratchDir dir;
    // XDG_RUNTIME_DIR at dir/runtime from the first run on, as it was once
    // the WholeRun goes.
    std::optional<PrivateRuntimeFolder> runtime;
    std::filesystem::path sat_dir;
    sim::ControllerOptions controller;
    sim::ServerOptions server;
    long line_baud = 9600;
    std::unique_ptr<sim::World> world;
    // A soundcard TNC (AGW) instead of the serial controller: configure()
    // names it and writes no QORVAL.TNC, and the run reaches it in-process.
    bool soundcard = false;
    sim::SoundcardOptions tnc;
    std::unique_ptr<sim::AgwWorld> agw_world;
    // A KISS TNC at 127.0.0.1:8001 instead: no QORVAL.TNC either.
    bool kiss = false;
    sim::KissTncOptions kiss_tnc;
    std::unique_ptr<sim::KissWorld> kiss_world;
    void through(Via via) {
        soundcard = via == Via::soundcard;
        kiss = via == Via::kiss;
    }
    TestConsole screen;
    RecordingSpeaker sound;
    std::string printed;  // standard output
    std::string errors;   // standard error
    // A run that is still going after this much virtual time has hung. A
    // run whose virtual time stands still while the program keeps reading
    // the clock (a loop that never waits) fails too, within seconds, and
    // one that does not wait at all for 30 s of real time ends the test
    // program with a message: neither runs into CTest's time-out.
    std::uint64_t virtual_limit_ms = 30ull * 60 * 1000;
    // From this much virtual time on, the program's waits take no time (a
    // fault of the test's own, to show the guard above). 0: never.
    std::uint64_t waits_take_no_time_after_ms = 0;
    // As if SIGTERM arrived while the program was starting.
    bool signal_before_start = false;
    // The next run is killed (as by SIGKILL) at its first wait once it has
    // gone this long: nothing of it runs any more, what it had queued but
    // not yet handed to the line is lost, and run() returns -9. 0: never.
    std::uint64_t kill_at_ms = 0;

    WholeRun();
    // Writes QORVAL.CFG and (for the serial controller) QORVAL.TNC.
    void configure(const std::string& cfg_extra = "", const std::string& tnc_commands = "");
    // A message file with a PACSAT File Header in front of `body`.
    std::string upload_file(const std::string& name, const std::string& body);
    // Makes the world on first use; later runs keep it (the controller
    // remembers its parameters, the satellite its files).
    sim::World& the_world();
    sim::AgwWorld& the_agw_world();
    sim::KissWorld& the_kiss_world();
    sim::Satellite& satellite();
    int run(std::vector<std::string> args = {});
    // A run of the download program (qorval-dl) in `folder`, a station
    // folder of its own, through the same world (KISS or soundcard TNC), with
    // the same limits, kill and schedule; back in the run's folder after it.
    int run_download(const std::filesystem::path& folder, std::vector<std::string> args = {});
    // Runs `action` once the next run has been going for `ms` of virtual
    // time: no wait of the program runs past that time, and the wait that
    // reaches it ends with the action done, as a key or a signal ends one.
    void at(std::uint64_t ms, std::function<void()> action);
    // Called at every wait of the program during a run, with the virtual
    // time since the run began.
    std::function<void(std::uint64_t)> on_wait;
    // The bytes of every file the satellite has finished, by server number.
    std::map<std::uint32_t, std::string> satellite_files();

    std::vector<std::pair<std::uint64_t, std::function<void()>>> schedule;
};

// The frames qorval sent, split as the controller reads them: command
// frames ("N" frames) and data frames with their bodies unescaped; a frame
// still on its way is left out.
struct SentFrame {
    bool command;
    std::string body;  // a command's mnemonic and argument, or the packet
};
std::vector<SentFrame> split_host_frames(const std::vector<std::uint8_t>& bytes);
// The same from byte `from` on; `from` moves past the complete frames, so a
// caller that looks at every wait reads each byte once.
std::vector<SentFrame> split_host_frames(const std::vector<std::uint8_t>& bytes, std::size_t& from);

// A body of n bytes that holds every byte value, the host-mode control bytes
// and runs of 0x03 among them.
std::string awkward_body(std::size_t n, unsigned seed = 1);

// The bytes of every file the satellite holds, finished or not.
std::set<std::string> on_board(WholeRun& r);

// A run of `r` (configured for a TNC over TCP) with two files, A.OUT and
// b.out: both go up and are marked sent, there is no QORVAL.TNC nor
// qorval.don, the start-up says that they and the TNC set-up do not apply,
// the status field has no CTS, the closing words are shown, and the log has
// one link, both files, and a disconnect for every connect tried.
// `screen` gets the console's text for the link's own checks.
void expect_files_go_up_without_tnc_file(WholeRun& r, std::string& screen);

// A run of `r` (configured for a TNC over TCP) while another qorval holds
// the lock of QQ1ABC on the `tnc` at 127.0.0.1:`port` in the run's runtime
// folder: the run ends (exit 1) naming the holder, its file left, and
// `expect_tnc_heard_nothing()` checks that nothing reached the TNC; once
// the holder is gone the next run uploads the file.
void expect_a_held_lock_ends_the_start_up(WholeRun& r, const std::string& tnc, int port,
                                          const std::function<void()>& expect_tnc_heard_nothing);

// How often qorval asked the server for an upload (UPLOAD_CMD packets sent
// to the serial controller).
std::size_t upload_requests(const WholeRun& r);

// The names of the files in the current folder with extension `ext`
// (".UL"; the case counts).
std::set<std::string> names_with(const std::string& ext);

}  // namespace qorval::test
