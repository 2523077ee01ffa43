// SPDX-License-Identifier: MIT
#include "support/e2e.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>
#include <utility>

#include "ftl0/pfh.h"
#include "support/harness.h"

// Starts qorval and its simulator as real processes inside a scratch folder, collects what they
// write and cleans up afterwards. Command line and environment are built first; then a fork runs
// them, and a Child owns the resulting pid and, where there is one, the terminal. Nearly all
// waiting goes through one polling loop, which for a Child also reaps the process and empties its
// terminal. The programs' results come back through files in the folder, read again on each
// question. Problems are mostly recorded as non-fatal test failures, so callers still get an
// object back and carry on.
extern char** environ;

namespace qorval::test::e2e {

namespace fs = std::filesystem;

namespace {

// What execve needs, made before fork: the child may only call
// async-signal-safe functions.
struct Exec {
    // These own the text that argv and envp point into, so an Exec has to stay where it was built:
    // the pointers of a copy would still lead into the original.
    std::vector<std::string> strings, env_strings;
    std::vector<char*> argv, envp;

    // `set` replaces variables of the environment ("NAME=value").
    Exec(const fs::path& program, const std::vector<std::string>& args,
         const std::vector<std::string>& set = {}) {
        strings.push_back(program.string());
        strings.insert(strings.end(), args.begin(), args.end());
        // Pointers are taken only once the vector is complete, because a later insertion could
        // reallocate it and leave them dangling.
        for (auto& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (char** e = environ; *e; ++e) {
            // The comparison includes the '=', so "TERM=xterm" replaces TERM but leaves a variable
            // such as TERMINFO alone. An entry without '=' replaces nothing, yet is still appended
            // below.
            const bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& v) {
                const std::size_t eq = v.find('=');
                return eq != std::string::npos && std::strncmp(*e, v.c_str(), eq + 1) == 0;
            });
            if (!replaced) env_strings.emplace_back(*e);
        }
        env_strings.insert(env_strings.end(), set.begin(), set.end());
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
    [[noreturn]] void run() const {
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and the stdio buffers
        // inherited from the parent, which would otherwise be run or written a second time.
        _exit(127);
    }
};

// In the child: standard input from /dev/null, output and error to files.
void redirect(const char* out, const char* err) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // No message is possible here, so the exit code tells the story: 126 for a failed setup, 127
    // for a program that could not be executed.
    if (in < 0 || o < 0 || e < 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    close(in);
    close(o);
    close(e);
}

// Records a failure without ending the test, since the constructor that calls it has to run to its
// end.
void check_binary(const fs::path& p) {
    if (access(p.c_str(), X_OK) != 0)
        ADD_FAILURE() << p << " is missing: build the targets qorval, qorval-sim and qorval-pfh "
                      << "before test_e2e";
}

}  // namespace

// The condition is tested before the clock, so even a zero timeout gets one test, and a condition
// that becomes true during the last sleep still counts. The wait can overrun by one sleep plus the
// time `done` takes.
bool wait_until(const std::function<bool()>& done, milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// ---- Child ----

Child::Child(pid_t pid, int terminal_fd) : pid_(pid), terminal_(terminal_fd) {
    // Without O_NONBLOCK the read in drain() would hang as soon as a live process had nothing more
    // to say.
    if (terminal_ >= 0) fcntl(terminal_, F_SETFL, fcntl(terminal_, F_GETFL) | O_NONBLOCK);
}

// The member defaults (pid -1, terminal -1) make this object an empty target, so the assignment
// finds nothing to kill or close.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process held until now must be killed and reaped before its pid is overwritten, or
        // nothing could reach it any more.
        kill_now();
        if (terminal_ >= 0) close(terminal_);
        // Leaving -1 behind makes the destructor of the moved-from object do nothing, so the
        // process and descriptor have one owner.
        pid_ = std::exchange(other.pid_, -1);
        terminal_ = std::exchange(other.terminal_, -1);
        ended_ = other.ended_;
        status_ = other.status_;
        screen_ = std::move(other.screen_);
    }
    return *this;
}

Child::~Child() {
    kill_now();
    if (terminal_ >= 0) close(terminal_);
}

// A terminal buffers only a limited amount, and a process writing to a full one blocks. Every poll
// therefore empties it, or a wait for the process to end might never succeed.
void Child::drain() {
    if (terminal_ < 0) return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(terminal_, buf, sizeof buf);
        if (n <= 0) break;  // EAGAIN while it runs, EIO once its side is closed
        screen_.append(buf, static_cast<std::size_t>(n));
    }
}

// This also does the reaping: waitpid gives 0 while the process lives and its pid once it has
// ended. After that ended_ blocks further waits and signals, because the system may give the pid
// to another process.
bool Child::running() {
    if (pid_ <= 0 || ended_) return false;
    drain();
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        ended_ = true;
        // Picks up what the process wrote between the first drain and its end.
        drain();
        return false;
    }
    return true;
}

// A timeout only returns false; the process goes on running until the caller or the destructor
// kills it.
bool Child::wait(milliseconds timeout) {
    return wait_until([this] { return !running(); }, timeout);
}

void Child::signal(int sig) {
    // Asking running() first keeps the signal from going to a pid that has already been reaped.
    if (running()) ::kill(pid_, sig);
}

void Child::kill_now() {
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGKILL);
    // This wait blocks, which is fine after SIGKILL. A process that had already exited keeps its
    // pid until it is reaped here, so the kill above cannot hit a stranger.
    if (waitpid(pid_, &status_, 0) == pid_) ended_ = true;
    drain();
    // Set even when waitpid failed, so that no later call uses the pid again.
    ended_ = true;
}

std::string Child::describe() const {
    if (!ended_) return "still running";
    if (WIFEXITED(status_)) return "exit " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "status " + std::to_string(status_);
}

// The reference is to the live buffer, which grows with later calls on this Child; copy it to
// compare two moments.
const std::string& Child::screen() {
    drain();
    return screen_;
}

// Wait for the end first: status_ starts as 0, which decodes as a normal exit with code 0.
int exit_code(const Child& c) { return WIFEXITED(c.status()) ? WEXITSTATUS(c.status()) : -1; }

Child start_program(const fs::path& program, const std::vector<std::string>& args,
                    const fs::path& out, const fs::path& err) {
    if (access(program.c_str(), X_OK) != 0)
        ADD_FAILURE() << program << " is missing: build it first";
    Exec exec(program, args);
    // Converted before the fork, because allocating memory in the child is not async-signal-safe.
    const std::string out_s = out.string(), err_s = err.string();
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return Child();
    }
    if (pid == 0) {
        redirect(out_s.c_str(), err_s.c_str());
        exec.run();
    }
    return Child(pid, -1);
}

// ---- Station ----

Station::Station(fs::path bin_dir) : bin_(std::move(bin_dir)) {
    // mkdtemp overwrites the XXXXXX in place, hence a modifiable string rather than a path.
    std::string templ = (fs::temp_directory_path() / "qorval-e2e-XXXXXX").string();
    if (!mkdtemp(templ.data())) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        // dir_ stays empty, which tells the destructor that there is nothing to remove.
        return;
    }
    dir_ = templ;
    satellite_ = dir_ / "satellite";
    // Only the name is fixed here; the simulator makes the symlink when it starts.
    link_ = dir_ / "tnc";
    fs::create_directories(satellite_);
    runtime_dir = dir_ / "runtime";
    fs::create_directories(runtime_dir);
    for (const char* name : {"qorval", "qorval-sim"}) check_binary(bin_ / name);
}

Station::~Station() {
    if (dir_.empty()) return;
    if (::testing::Test::HasFailure()) {
        std::cerr << "scratch folder kept for a look: " << dir_ << '\n';
        return;
    }
    // With an error code, a folder that cannot be removed does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// DEVICE is the symlink's path, so this can be written before a simulator is running.
void Station::configure(long speed, const std::string& tnc) {
    write_file(dir_ / "QORVAL.CFG", "MYCALL  QQ1ABC-3\nBBSCALL QQ9BBS-12\nSPEED   " +
                                        std::to_string(speed) + "\nDSPPORT 1\nDEVICE  " +
                                        link_.string() + "\n");
    write_file(dir_ / "QORVAL.TNC", tnc);
}

std::string Station::upload_file(const std::string& name, const std::string& body) {
    const std::vector<std::uint8_t> file = pacsat_file({body.begin(), body.end()}, name);
    std::string content(file.begin(), file.end());
    write_file(dir_ / name, content);
    return content;
}

std::string Station::read(const std::string& name) const { return slurp(dir_ / name); }

bool Station::has(const std::string& name) const {
    std::error_code ec;
    // symlink_status does not follow links, so a symlink whose target is gone still counts as
    // present.
    return fs::exists(fs::symlink_status(dir_ / name, ec));
}

std::vector<std::string> Station::files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // If the folder cannot be opened, the error code makes the loop empty instead of throwing.
    // is_regular_file follows links, hence the separate symlink test.
    for (const auto& e : fs::directory_iterator(dir_, ec))
        if (e.is_regular_file() && !e.is_symlink()) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> Station::satellite_files() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(satellite_, ec))
        if (e.is_regular_file()) out[e.path().filename().string()] = slurp(e.path());
    return out;
}

// Strips the five characters of the suffix, so "100.done" is returned under "100". A file called
// just ".done" is left out, as its number would be empty.
std::map<std::string, std::string> Station::satellite_done() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : satellite_files())
        if (name.size() > 5 && name.ends_with(".done"))
            out[name.substr(0, name.size() - 5)] = bytes;
    return out;
}

Child Station::start_qorval(bool terminal, const std::vector<std::string>& args) const {
    // Passed as replacements in the child's environment; the test process keeps its own variables.
    std::vector<std::string> set = {"XDG_RUNTIME_DIR=" + runtime_dir.string()};
    if (terminal) set.push_back("TERM=" + terminal_type);
    Exec exec(bin_ / "qorval", args, set);
    std::string where = dir_.string();
    if (terminal) {
        int master = -1;
        winsize ws{};
        ws.ws_row = terminal_rows;
        ws.ws_col = terminal_cols;
        // forkpty makes the new terminal the child's controlling terminal and its standard input,
        // output and error, so this branch needs no redirect().
        pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
        if (pid < 0) {
            ADD_FAILURE() << "forkpty: " << std::strerror(errno);
            return {};
        }
        if (pid == 0) {
            // Changed in the child only, so the test's own working directory stays put. As execve
            // comes after it, a relative bin_dir would be looked up from the station's folder.
            if (chdir(where.c_str()) != 0) _exit(126);
            exec.run();
        }
        return Child(pid, master);
    }
    // Each run without a terminal truncates both files, so they hold the output of the latest such
    // run only.
    std::string out = (dir_ / "console.txt").string(), err = (dir_ / "errors.txt").string();
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return {};
    }
    if (pid == 0) {
        if (chdir(where.c_str()) != 0) _exit(126);
        redirect(out.c_str(), err.c_str());
        exec.run();
    }
    return Child(pid, -1);
}

// After a timeout the killed Child is still returned, with one failure recorded, so the caller's
// own checks run as well.
Child Station::run_qorval(milliseconds timeout, bool terminal,
                          const std::vector<std::string>& args) const {
    Child c = start_qorval(terminal, args);
    if (!c.wait(timeout)) {
        c.kill_now();
        ADD_FAILURE() << "qorval was still running after " << timeout.count()
                      << " ms and was killed; qorval.log:\n"
                      << read("qorval.log") << "console:\n"
                      << read("console.txt");
    }
    return c;
}

// ---- Sim ----

void start_tcp_sim(Child& sim, const Station& station, const std::vector<std::string>& args,
                   const std::string& banner) {
    const fs::path err = station.dir() / "sim.log";
    // Assigning kills any process `sim` held before. It is an out parameter because ASSERT_TRUE
    // needs a function returning void; if the banner never comes, the caller's Child still owns
    // the new process.
    sim = start_program(station.binary("qorval-sim"), args, station.dir() / "sim.out", err);
    ASSERT_TRUE(wait_until([&] { return slurp(err).find(banner) != std::string::npos; },
                           milliseconds(10000)))
        << slurp(err);
}

void expect_uploaded_as_100_and_101(const Station& station, const std::string& first,
                                    const std::string& second, const std::string& story) {
    const auto done = station.satellite_done();
    // Fatal, because at() below would throw on a missing number.
    ASSERT_EQ(done.size(), 2u) << story;
    EXPECT_EQ(done.at("100"), first);
    EXPECT_EQ(done.at("101"), second);
    EXPECT_TRUE(station.has("100.UL"));
    EXPECT_TRUE(station.has("101.UL"));
}

void expect_nothing_listening(Station& station, int port, const std::string& tnc) {
    station.upload_file("A.OUT", "a file");

    Child q = station.run_qorval(milliseconds(120000));

    EXPECT_EQ(exit_code(q), 1) << q.describe();
    EXPECT_NE(station.read("console.txt")
                  .find("Cannot reach the " + tnc + " at 127.0.0.1:" + std::to_string(port) +
                        ": Connection refused."),
              std::string::npos)
        << station.read("console.txt");
    EXPECT_TRUE(station.has("A.OUT"));
}

// Cuts at each LF and drops the character before it, the CR: "OK\r\n" has its LF at 3 and gives
// the two characters "OK". For a lone LF, nl equals from, so the tests on nl > from avoid looking
// back into the previous line.
std::vector<std::string> log_lines(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl; (nl = log.find('\n', from)) != std::string::npos; from = nl + 1) {
        EXPECT_TRUE(nl > from && log[nl - 1] == '\r')
            << "log line without CR LF: \"" << log.substr(from, nl - from) << "\"";
        lines.push_back(log.substr(from, nl > from ? nl - from - 1 : 0));
    }
    EXPECT_EQ(from, log.size()) << "the log ends in an unfinished line";
    return lines;
}

std::vector<std::pair<std::string, unsigned long>> uploads_logged(
    const std::vector<std::string>& lines) {
    // The number stays text and the offset is read as decimal: "Uploading file 100 starting at
    // offset 2048" gives {"100", 2048}. The $ relies on the CR having been removed already; text
    // before "Uploading" is allowed.
    static const std::regex entry(R"(Uploading file ([0-9A-F]+) starting at offset (\d+)$)");
    std::vector<std::pair<std::string, unsigned long>> out;
    std::smatch m;
    for (const auto& l : lines)
        if (std::regex_search(l, m, entry)) out.emplace_back(m[1], std::stoul(m[2]));
    return out;
}

std::vector<std::pair<std::string, unsigned long>> uploads_logged(const std::string& log) {
    return uploads_logged(log_lines(log));
}

Sim::Sim(const Station& station, long baud, const std::vector<std::string>& options)
    : log_(station.dir() / "sim.log"), link_(station.link()) {
    std::vector<std::string> args = {"--link=" + link_.string(),
                                     "--dir=" + station.satellite_dir().string(),
                                     "--baud=" + std::to_string(baud)};
    args.insert(args.end(), options.begin(), options.end());
    Exec exec(station.binary("qorval-sim"), args);
    std::string err = log_.string();
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return;
    }
    if (pid == 0) {
        // Only standard error is kept, as it is the log that the other methods search.
        redirect("/dev/null", err.c_str());
        exec.run();
    }
    child_ = Child(pid, -1);
    // Also stops when the process ends, so a simulator that fails at once does not cost the full
    // ten seconds.
    ready_ = wait_until(
        [this] {
            std::error_code ec;
            return fs::is_symlink(fs::symlink_status(link_, ec)) || !child_.running();
        },
        milliseconds(10000));
    // Either condition may have ended the wait, so the process must still be alive for the
    // simulator to count as ready.
    ready_ = ready_ && child_.running();
    if (!ready_)
        ADD_FAILURE() << "qorval-sim did not make its symlink (" << child_.describe()
                      << "); its log:\n"
                      << log();
}

Sim::~Sim() { stop(); }

std::string Sim::log() const { return slurp(log_); }

// Searches the whole log on each poll, so text written before the call satisfies it at once.
bool Sim::wait_for_log(const std::string& text, milliseconds timeout) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
}

// Counts without overlap, continuing after each match: "aa" occurs twice in "aaaa". `text` must
// not be empty, or the search would never move on.
std::size_t Sim::count_in_log(const std::string& text) const {
    std::string l = log();
    std::size_t n = 0;
    for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size())) ++n;
    return n;
}

// True takes all three: still running when called, exit code 0 after SIGTERM, and the symlink
// gone. One that had already ended gives false, whatever its exit code.
bool Sim::stop() {
    if (!child_.running()) return false;
    child_.signal(SIGTERM);
    if (!child_.wait(milliseconds(10000))) {
        child_.kill_now();
        return false;
    }
    std::error_code ec;
    return exit_code(child_) == 0 && !fs::is_symlink(fs::symlink_status(link_, ec));
}

std::map<std::string, std::string> Sim::parameters(std::string& why) const {
    // Asked by signal: nothing reaches the controller that qorval would not
    // send, and its answer is the log line of the parameters.
    static const std::string mark = "controller: parameters (";
    // Counted before the signal, so that a line from an earlier request is not taken for the
    // answer, nor a quick answer for an old line.
    const std::size_t seen = count_in_log(mark);
    std::map<std::string, std::string> out;
    if (::kill(child_.pid(), SIGUSR1) != 0) {
        why = std::string("cannot signal the simulator: ") + std::strerror(errno);
        return out;
    }
    if (!wait_until([&] { return count_in_log(mark) > seen; }, milliseconds(3000))) {
        why = "the simulator did not log its parameters";
        return out;
    }
    const std::string l = log();
    // The last occurrence is the newest answer; `at` is just behind the opening parenthesis, where
    // the mode is named.
    const std::size_t at = l.rfind(mark) + mark.size();
    const std::string line = l.substr(at, l.find('\n', at) - at);
    // rfind with position 0 tests only the start of the line, which makes it a prefix check.
    if (line.rfind("command mode): ", 0) != 0) {
        why = "the controller is not in command mode: " + line;
        return out;
    }
    std::size_t from = std::string("command mode): ").size();
    // Items are split at "; ", so "A=1; B" gives A as "1" and B as an empty value. After the last
    // item `from` lies beyond the end, which stops the loop.
    while (from < line.size()) {
        std::size_t end = line.find("; ", from);
        if (end == std::string::npos) end = line.size();
        const std::string item = line.substr(from, end - from);
        const std::size_t eq = item.find('=');
        out[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
        from = end + 2;
    }
    return out;
}

}  // namespace qorval::test::e2e
