#include "support/radio.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/harness.h"

namespace qorval::test::radio {

namespace fs = std::filesystem;
using e2e::milliseconds;

namespace {

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (access((fs::path(d.empty() ? "." : d) / name).c_str(), X_OK) == 0) return true;
    return false;
}

std::string enter_own_network() {
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("cannot make a network namespace for the modems (unshare: ") +
               std::strerror(errno) + "; it needs root)";
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    std::string why = ok ? ""
                         : std::string(
                               "cannot bring loopback up in the modems' network "
                               "namespace: ") +
                               std::strerror(errno);
    if (s >= 0) close(s);
    return why;
}

// The last `n` lines of a file, each indented, under a heading.
std::string tail(const fs::path& p, std::size_t n) {
    std::vector<std::string> lines;
    std::stringstream text(slurp(p));
    for (std::string l; std::getline(text, l);)
        if (!l.empty()) lines.push_back(l);
    std::string out = "--- " + p.string() + " (end)\n";
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
        out += "  " + lines[i] + "\n";
    return out;
}

}  // namespace

std::string unavailable() {
    static const std::string why = [] {
        if (!on_path("direwolf"))
            return std::string(
                "the software modem direwolf is not installed (Debian package "
                "direwolf)");
        return enter_own_network();
    }();
    return why;
}

bool skip_allowed() { return geteuid() != 0; }

ModemPair::ModemPair(const fs::path& bin_dir, const fs::path& dir, const ModemSettings& s)
    : dir_(dir) {
    std::vector<std::string> args = {"--dir", dir.string(), "--modem", std::to_string(s.modem)};
    if (s.txdelay >= 0) args.insert(args.end(), {"--txdelay", std::to_string(s.txdelay)});
    if (s.emaxframe >= 0) args.insert(args.end(), {"--emaxframe", std::to_string(s.emaxframe)});
    for (const auto& l : s.extra) args.insert(args.end(), {"--set", l});
    fs::create_directories(dir);
    child_ = e2e::start_program(bin_dir / "tools" / "modem-pair", args, dir / "ready.txt",
                                dir / "modem-pair.stderr");
    // The modems come up in a second or two, more on a loaded machine.
    e2e::wait_until(
        [&] {
            return slurp(dir / "ready.txt").find("modem-pair:") != std::string::npos ||
                   !child_.running();
        },
        milliseconds(40000));
    ready_ = child_.running() && slurp(dir / "ready.txt").find(": ready") != std::string::npos;
    if (!ready_)
        ADD_FAILURE() << "the modems did not come up (" << child_.describe() << "):\n"
                      << slurp(dir / "ready.txt") << logs();
}

ModemPair::~ModemPair() { stop(); }

bool ModemPair::wait_relay_says(const std::string& line, std::size_t times) const {
    return e2e::wait_until([&] { return count(slurp(dir_ / "relay.log"), line) >= times; },
                           milliseconds(5000));
}

bool ModemPair::mute() {
    child_.signal(SIGUSR1);
    return wait_relay_says("audio-relay: muted\n", ++mutes_);
}

bool ModemPair::unmute() {
    child_.signal(SIGUSR2);
    return wait_relay_says("audio-relay: unmuted\n", ++unmutes_);
}

std::string ModemPair::logs() const {
    return tail(dir_ / "modem-pair.log", 10) + tail(dir_ / "relay.log", 6) +
           tail(dir_ / "a" / "direwolf.log", 30) + tail(dir_ / "b" / "direwolf.log", 30);
}

bool ModemPair::stop() {
    if (!child_.running()) return false;
    child_.signal(SIGTERM);
    if (!child_.wait(milliseconds(10000))) {
        child_.kill_now();
        return false;
    }
    return e2e::exit_code(child_) == 0;
}

}  // namespace qorval::test::radio
