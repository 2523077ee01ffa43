// SPDX-License-Identifier: MIT
// modem-pair: two real software modems (the `direwolf` soundcard TNC) on
// the air with each other, for tests and benchmarks. It writes a
// configuration for each into DIR/a and DIR/b, starts audio-relay between
// them (a's transmitted audio is b's received audio and the other way
// round) and the two modems, waits until both answer on their AGW ports,
// prints one line "modem-pair: ready ..." on stdout, and then stays until
// SIGTERM or SIGINT, when it stops what it started (by PID) and exits 0.
// SIGUSR1 and SIGUSR2 are handed to the relay: they mute and unmute the air.
// Modem a can also offer KISS: over TCP (--kiss-a PORT) and on a
// pseudo-terminal (--pty-a), whose device the ready line names ("KISS
// pseudo-terminal /dev/pts/N"); modem b offers KISS over TCP with --kiss-b
// PORT (a KISS client of a modem hears every frame the other sends, so a
// test can time what arrives there).
// If a modem or the relay ends by itself, it stops the rest and exits 1.
//
// The modems take audio on standard input and write it to a FIFO named by
// a short relative path: they cut that path at 29 characters. They listen
// on every address of the machine, so modem-pair refuses to start them
// unless the network namespace it runs in has no interface but loopback
// (it brings loopback up when it is down). Everything it and they say goes
// to DIR/modem-pair.log, DIR/relay.log, DIR/a/direwolf.log and
// DIR/b/direwolf.log. It ends with the process that started it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t mute_wanted = -1;  // -1: no change asked
void on_stop(int sig) { stop_signal = sig; }
void on_mute(int sig) { mute_wanted = sig == SIGUSR1 ? 1 : 0; }

struct Settings {
    fs::path dir;
    long modem = 9600;
    long txdelay = -1;  // -1: the modem's default
    long emaxframe = -1;
    long maxframe = -1;
    int port_a = 8001, port_b = 8002;
    int kiss_a = 0;                  // modem a's KISS TCP port, 0 none
    int kiss_b = 0;                  // modem b's, 0 none
    bool pty_a = false;              // modem a's KISS pseudo-terminal
    std::vector<std::string> extra;  // further configuration lines for both
    fs::path relay;
    fs::path direwolf = "direwolf";
    bool any_network = false;
};

// Writes to modem-pair.log and, for the lines a caller waits for, stdout.
FILE* log_file = stderr;
void say(const std::string& line, bool to_stdout = false) {
    std::fprintf(log_file, "modem-pair: %s\n", line.c_str());
    std::fflush(log_file);
    if (to_stdout) {
        std::printf("modem-pair: %s\n", line.c_str());
        std::fflush(stdout);
    }
}

long sample_rate(long modem) { return modem >= 4800 ? 48000 : 44100; }

// The first executable `name` on PATH (or `name` itself when it has a slash).
fs::path find_program(const fs::path& name) {
    if (name.string().find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : fs::path();
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
        fs::path p = fs::path(d.empty() ? "." : d) / name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// Interfaces other than loopback in this network namespace, and loopback up.
bool private_network(std::string& why) {
    std::ifstream dev("/proc/net/dev");
    std::string line, others;
    bool have_lo = false;
    while (std::getline(dev, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name == "lo")
            have_lo = true;
        else
            others += " " + name;
    }
    if (!others.empty()) {
        why = "this network namespace has interfaces besides loopback (" + others.substr(1) +
              "): run it in one of its own (unshare -n), or give --any-network";
        return false;
    }
    if (!have_lo) {
        why = "no loopback interface";
        return false;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok && !(ifr.ifr_flags & IFF_UP)) {
        ifr.ifr_flags |= IFF_UP;
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) why = std::string("cannot bring loopback up: ") + std::strerror(errno);
    if (s >= 0) close(s);
    return ok;
}

bool write_config(const Settings& s, const fs::path& dir, const std::string& call, int port,
                  int kiss_port, std::string& why) {
    std::ofstream f(dir / "direwolf.conf");
    f << "# Written by modem-pair: audio on standard input and to the FIFO tx.\n"
      << "ADEVICE stdin file:tx\n"
      << "ARATE " << sample_rate(s.modem) << "\n"
      << "ACHANNELS 1\n"
      << "CHANNEL 0\n"
      << "MYCALL " << call << "\n"
      << "MODEM " << s.modem << "\n";
    if (s.txdelay >= 0) f << "TXDELAY " << s.txdelay << "\n";
    if (s.maxframe >= 0) f << "MAXFRAME " << s.maxframe << "\n";
    if (s.emaxframe >= 0) f << "EMAXFRAME " << s.emaxframe << "\n";
    for (const auto& l : s.extra) f << l << "\n";
    f << "AGWPORT " << port << "\n"
      << "KISSPORT " << kiss_port << "\n";
    f.close();
    if (!f) why = "cannot write " + (dir / "direwolf.conf").string();
    return static_cast<bool>(f);
}

struct Child {
    std::string name;
    pid_t pid = -1;
};

// Starts `argv` in `cwd` with standard input from `in` (opened for reading
// and writing, so it never sees an end of file) and output to `log`. It gets
// SIGTERM when modem-pair ends, however that happens.
pid_t start(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& in,
            const fs::path& log) {
    std::vector<std::string> strings = argv;
    std::vector<char*> args;
    for (auto& a : strings) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string cwd_s = cwd.string(), in_s = in.string(), log_s = log.string();
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(125);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int i = open(in_s.c_str(), O_RDWR);
    int o = open(log_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (i < 0 || o < 0 || chdir(cwd_s.c_str()) != 0) _exit(126);
    dup2(i, 0);
    dup2(o, 1);
    dup2(o, 2);
    execve(args[0], args.data(), environ);
    _exit(127);
}

bool agw_answers(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// SIGTERM to each, SIGKILL to those still there after 3 s; reaps them all.
void stop_all(std::vector<Child>& children) {
    for (auto& c : children)
        if (c.pid > 0) kill(c.pid, SIGTERM);
    const auto end = Clock::now() + std::chrono::seconds(3);
    for (auto& c : children) {
        while (c.pid > 0) {
            int status = 0;
            pid_t r = waitpid(c.pid, &status, WNOHANG);
            if (r == c.pid || (r < 0 && errno != EINTR)) {
                if (r == c.pid) say(c.name + " stopped (" + describe(status) + ")");
                c.pid = -1;
            } else if (Clock::now() > end) {
                kill(c.pid, SIGKILL);
                waitpid(c.pid, &status, 0);
                say(c.name + " killed after 3 s");
                c.pid = -1;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
}

// The child that ended, if one did.
Child* ended(std::vector<Child>& children, int& status) {
    for (auto& c : children)
        if (c.pid > 0 && waitpid(c.pid, &status, WNOHANG) == c.pid) {
            c.pid = -1;
            return &c;
        }
    return nullptr;
}

int usage() {
    std::fprintf(stderr,
                 "usage: modem-pair --dir DIR [--modem 9600|1200] [--txdelay N] [--maxframe N]\n"
                 "       [--emaxframe N] [--set 'KEY VALUE']... [--agw-ports A,B]\n"
                 "       [--kiss-a PORT] [--pty-a] [--kiss-b PORT]\n"
                 "       [--relay PATH] [--direwolf PATH] [--any-network]\n"
                 "Runs two software modems on the air with each other through audio-relay.\n");
    return 2;
}

bool number(const char* s, long lo, long hi, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    s.relay = fs::read_symlink("/proc/self/exe").parent_path() / "audio-relay";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        long n = 0;
        if (a == "--any-network") {
            s.any_network = true;
            continue;
        }
        if (a == "--pty-a") {
            s.pty_a = true;
            continue;
        }
        if (!v) return usage();
        ++i;
        if (a == "--dir") {
            s.dir = v;
        } else if (a == "--modem" && number(v, 300, 9600, n)) {
            s.modem = n;
        } else if (a == "--txdelay" && number(v, 0, 255, n)) {
            s.txdelay = n;
        } else if (a == "--maxframe" && number(v, 1, 7, n)) {
            s.maxframe = n;
        } else if (a == "--emaxframe" && number(v, 1, 63, n)) {
            s.emaxframe = n;
        } else if (a == "--kiss-a" && number(v, 1, 65535, n)) {
            s.kiss_a = static_cast<int>(n);
        } else if (a == "--kiss-b" && number(v, 1, 65535, n)) {
            s.kiss_b = static_cast<int>(n);
        } else if (a == "--set") {
            s.extra.emplace_back(v);
        } else if (a == "--agw-ports") {
            long pa = 0, pb = 0;
            std::string p = v;
            auto comma = p.find(',');
            if (comma == std::string::npos || !number(p.substr(0, comma).c_str(), 1, 65535, pa) ||
                !number(p.substr(comma + 1).c_str(), 1, 65535, pb) || pa == pb)
                return usage();
            s.port_a = static_cast<int>(pa);
            s.port_b = static_cast<int>(pb);
        } else if (a == "--relay") {
            s.relay = v;
        } else if (a == "--direwolf") {
            s.direwolf = v;
        } else {
            return usage();
        }
    }
    if (s.dir.empty()) return usage();

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_mute;
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    std::error_code ec;
    const fs::path a = s.dir / "a", b = s.dir / "b";
    fs::create_directories(a, ec);
    fs::create_directories(b, ec);
    log_file = std::fopen((s.dir / "modem-pair.log").c_str(), "w");
    if (!log_file) {
        log_file = stderr;
        say("cannot write in " + s.dir.string() + ": " + std::strerror(errno), true);
        return 1;
    }
    auto fail = [](const std::string& why) {
        say(why, true);
        return 1;
    };

    const fs::path direwolf = find_program(s.direwolf);
    if (direwolf.empty()) return fail(s.direwolf.string() + " not found (Debian package direwolf)");
    if (access(s.relay.c_str(), X_OK) != 0) return fail(s.relay.string() + " not found");
    std::string why;
    if (!s.any_network && !private_network(why)) return fail(why);
    if (!write_config(s, a, "QQ0AAA", s.port_a, s.kiss_a, why) ||
        !write_config(s, b, "QQ0BBB", s.port_b, s.kiss_b, why))
        return fail(why);
    for (const fs::path& f : {a / "tx", a / "rx", b / "tx", b / "rx"}) {
        fs::remove(f, ec);
        if (mkfifo(f.c_str(), 0600) != 0)
            return fail("cannot make " + f.string() + ": " + std::strerror(errno));
    }

    std::vector<Child> children;
    const std::string rate = std::to_string(sample_rate(s.modem));
    children.push_back(
        {"audio-relay", start({s.relay.string(), "--rate", rate, "a/tx", "b/rx", "b/tx", "a/rx"},
                              s.dir, "/dev/null", s.dir / "relay.log")});
    // Plain text, no heard-level lines, and the time on each frame, so the
    // logs of the two modems and of their clients can be read side by side.
    const std::vector<std::string> modem = {
        direwolf.string(), "-c", "direwolf.conf", "-t", "0", "-q", "hd", "-T", "%H:%M:%S"};
    std::vector<std::string> modem_a = modem;
    if (s.pty_a) modem_a.push_back("-p");
    children.push_back({"modem a", start(modem_a, a, a / "rx", a / "direwolf.log")});
    children.push_back({"modem b", start(modem, b, b / "rx", b / "direwolf.log")});
    for (const auto& c : children) {
        if (c.pid < 0) {
            stop_all(children);
            return fail(std::string("fork: ") + std::strerror(errno));
        }
        say(c.name + " started, PID " + std::to_string(c.pid));
    }

    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!(agw_answers(s.port_a) && agw_answers(s.port_b) &&
             (!s.kiss_a || agw_answers(s.kiss_a)) && (!s.kiss_b || agw_answers(s.kiss_b)))) {
        if (Child* c = ended(children, status)) {
            std::string name = c->name;
            stop_all(children);
            return fail(name + " ended while starting (" + describe(status) + "); see " +
                        s.dir.string());
        }
        if (stop_signal || Clock::now() > deadline) {
            stop_all(children);
            return fail(stop_signal ? "stopped while starting"
                                    : "the modems did not answer on their AGW ports within 30 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The pseudo-terminal's device, as modem a names it in its log.
    std::string pty;
    const auto pty_deadline = Clock::now() + std::chrono::seconds(10);
    while (s.pty_a && pty.empty() && Clock::now() < pty_deadline) {
        std::ifstream log(a / "direwolf.log");
        for (std::string line; std::getline(log, line);) {
            const auto at = line.find("/dev/pts/");
            if (at != std::string::npos && line.find("KISS") != std::string::npos)
                pty = line.substr(at, line.find_first_of(" \r\n", at) - at);
        }
        if (pty.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (s.pty_a && pty.empty()) {
        stop_all(children);
        return fail("modem a named no KISS pseudo-terminal within 10 s");
    }
    std::string kiss;
    if (s.kiss_a) kiss += ", KISS port " + std::to_string(s.kiss_a);
    if (s.kiss_b) kiss += ", modem b's KISS port " + std::to_string(s.kiss_b);
    if (!pty.empty()) kiss += ", KISS pseudo-terminal " + pty;
    say("ready, modem " + std::to_string(s.modem) + " bit/s, AGW ports " +
            std::to_string(s.port_a) + " and " + std::to_string(s.port_b) + kiss + ", relay PID " +
            std::to_string(children[0].pid),
        true);

    int exit_status = 0;
    while (!stop_signal) {
        if (mute_wanted >= 0) {
            int m = mute_wanted;
            mute_wanted = -1;
            kill(children[0].pid, m ? SIGUSR1 : SIGUSR2);
            say(m ? "muting the air" : "unmuting the air");
        }
        if (Child* c = ended(children, status)) {
            say(c->name + " ended by itself (" + describe(status) + ")", true);
            exit_status = 1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (stop_signal)
        say(std::string("stopping on ") + (stop_signal == SIGINT ? "SIGINT" : "SIGTERM"));
    stop_all(children);
    // The modem links its pseudo-terminal as /tmp/kisstnc and leaves the
    // link behind; ours goes with the modem.
    std::error_code gone;
    if (!pty.empty() && fs::read_symlink("/tmp/kisstnc", gone) == pty)
        fs::remove("/tmp/kisstnc", gone);
    return exit_status;
}
