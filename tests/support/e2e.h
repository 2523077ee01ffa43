// SPDX-License-Identifier: MIT
// Runs of the real binaries: qorval against qorval-sim on a pseudo-terminal,
// with real time, in a scratch folder of their own.
//
// A Station is the scratch folder: QORVAL.CFG (DEVICE naming the
// simulator's symlink inside the folder), QORVAL.TNC, the files to upload
// and a subfolder for the satellite's files. A Sim is a running qorval-sim
// with its standard error in a file; it has the simulated controller log
// its parameters (by a signal, so the line carries only qorval's bytes). A Child is
// any process started here: whatever happens to the test, it is killed by
// its PID and reaped when the Child goes, so no process is left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qorval::test::e2e {

using std::chrono::milliseconds;

// Polls `done` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done, milliseconds timeout);

// A started process. With a terminal, the Child holds the pseudo-terminal's
// master side and keeps reading what the process writes to its screen.
class Child {
public:
    Child() = default;
    Child(pid_t pid, int terminal_fd);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    bool running();
    // True once it ended within `timeout`.
    bool wait(milliseconds timeout);
    void signal(int sig);
    // SIGKILL and reap, if it is still there.
    void kill_now();
    // The wait status (only meaningful once it ended).
    int status() const { return status_; }
    // "exit 0", "killed by signal 9", "still running".
    std::string describe() const;
    // Everything it wrote to its terminal so far.
    const std::string& screen();

private:
    void drain();

    pid_t pid_ = -1;
    int terminal_ = -1;
    bool ended_ = false;
    int status_ = 0;
    std::string screen_;
};

// The exit code when the child exited normally, otherwise -1.
int exit_code(const Child& c);

// Starts `program` with `args`, standard input from /dev/null, standard
// output and error to the files `out` and `err`.
Child start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& out, const std::filesystem::path& err);

class Station {
public:
    // `bin_dir` is where qorval, qorval-sim and qorval-pfh were built.
    explicit Station(std::filesystem::path bin_dir);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& satellite_dir() const { return satellite_; }
    const std::filesystem::path& link() const { return link_; }
    std::filesystem::path binary(const std::string& name) const { return bin_ / name; }

    // QORVAL.CFG at `speed` and QORVAL.TNC with `tnc` (one command a line).
    void configure(long speed, const std::string& tnc = "TXDELAY 25\nMAXFRAME 2\n");
    // Writes `name` as a message with a PACSAT File Header in front of
    // `body`; returns the file's bytes.
    std::string upload_file(const std::string& name, const std::string& body);

    std::string read(const std::string& name) const;
    bool has(const std::string& name) const;
    // Names of the ordinary files in the folder, sorted.
    std::vector<std::string> files() const;
    // The satellite's files by the names it keeps them under ("100.done").
    std::map<std::string, std::string> satellite_files() const;
    // The finished ones, by server file number in hex ("100").
    std::map<std::string, std::string> satellite_done() const;

    // Starts qorval in the folder. Without a terminal its standard output
    // and error go to qorval.stdout / qorval.stderr (so it runs the plain
    // console); with one it runs under a pseudo-terminal as its
    // controlling terminal (of the type and size below).
    Child start_qorval(bool terminal = false, const std::vector<std::string>& args = {}) const;
    // Starts it and waits for its end; a run still going after `timeout`
    // is killed and the test fails.
    Child run_qorval(milliseconds timeout, bool terminal = false,
                     const std::vector<std::string>& args = {}) const;

    // The terminal qorval runs on when it has one.
    std::string terminal_type = "xterm";
    unsigned short terminal_cols = 80, terminal_rows = 25;
    // Its runtime folder (XDG_RUNTIME_DIR, where the soundcard link keeps
    // its locks): one of the station's own unless set.
    std::filesystem::path runtime_dir;

private:
    std::filesystem::path bin_, dir_, satellite_, link_;
};

// Starts qorval-sim from the station's binaries with `args` (a TCP
// service: --agw or --kiss), its standard output in sim.out and its error
// in sim.log, and waits until sim.log has `banner`; fatal when it does not
// come within 10 s.
void start_tcp_sim(Child& sim, const Station& station, const std::vector<std::string>& args,
                   const std::string& banner);
// The satellite finished file 100 as `first` and 101 as `second`, and qorval
// marked both sent; `story` is shown when there are not two.
void expect_uploaded_as_100_and_101(const Station& station, const std::string& first,
                                    const std::string& second, const std::string& story);
// A run of qorval whose QORVAL.CFG names `tnc` at 127.0.0.1:port, where
// nothing listens: one line "Cannot reach the `tnc` at ...: Connection
// refused.", exit 1, and the file to upload stays.
void expect_nothing_listening(Station& station, int port, const std::string& tnc);

// The lines of a qorval.log without their line ends, checking on the way
// that each ends in CR LF and that the last is finished.
std::vector<std::string> log_lines(const std::string& log);
// The "Uploading file NO starting at offset N" entries of the log's lines,
// in order: the file's number in hex and the offset.
std::vector<std::pair<std::string, unsigned long>> uploads_logged(
    const std::vector<std::string>& lines);
// The same of a log's text, whose lines are checked as by log_lines.
std::vector<std::pair<std::string, unsigned long>> uploads_logged(const std::string& log);

class Sim {
public:
    // Starts qorval-sim for `station` at `baud` with extra `options`
    // ("--name=value") and waits for its symlink.
    Sim(const Station& station, long baud, const std::vector<std::string>& options = {});
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    bool ready() const { return ready_; }
    std::string log() const;
    bool wait_for_log(const std::string& text, milliseconds timeout) const;
    // How often `text` occurs in the log.
    std::size_t count_in_log(const std::string& text) const;
    // SIGTERM, then reaps it; true when it ended by itself and removed its
    // symlink.
    bool stop();

    // The controller's parameters, which the simulator logs on SIGUSR1. An
    // empty map when it does not log them or is not in command mode.
    std::map<std::string, std::string> parameters(std::string& why) const;

private:
    std::filesystem::path log_, link_;
    Child child_;
    bool ready_ = false;
};

}  // namespace qorval::test::e2e
