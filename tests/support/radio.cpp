// SPDX-License-Identifier: MIT
#include "support/radio.h"

#include <fcntl.h>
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

// Moves the test process into its own network namespace, runs the modem pair there and checks
// uploads carried over the relayed audio. unavailable() has to run before a program is started,
// because children inherit the namespace; SetUp calls it first. ModemPair and the fixture follow
// their child programs by polling the files these write, so progress is judged by log lines and by
// the satellite's files.
bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (access((fs::path(d.empty() ? "." : d) / name).c_str(), X_OK) == 0) return true;
    return false;
}

// Writes `text` to a file of /proc/self.
bool write_proc(const char* name, const std::string& text) {
    const int fd = open((std::string("/proc/self/") + name).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel takes an id map only as one whole write, so a short write counts as failure and
    // is not continued.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Without root a network namespace comes with a user namespace of its own,
// in which this process keeps its user and group (mapped onto themselves),
// so the files it makes are still its own.
bool unshare_as_user() {
    // Both ids are read before unshare: in the new user namespace they show as the overflow id
    // until the maps are written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // The order matters: without privilege the kernel refuses gid_map until setgroups is denied. A
    // map line is inside id, outside id, length, so user 1000 writes "1000 1000 1".
    return write_proc("setgroups", "deny") &&
           write_proc("uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           write_proc("gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

std::string enter_own_network() {
    // The plain unshare works with privilege; only a process that is not root falls back to the
    // user namespace.
    if (unshare(CLONE_NEWNET) != 0 && (geteuid() == 0 || !unshare_as_user()))
        return std::string("cannot make a network namespace for the modems (unshare: ") +
               std::strerror(errno) + "; without root it needs user namespaces)";
    // A new namespace starts with loopback down. The datagram socket carries no traffic; it is
    // just a handle for the interface ioctls.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    // IFF_UP is added to the flags just read, so the others are written back unchanged.
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    // The reason is put together before close(), which could overwrite errno.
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
    // Starts at 2 for 12 lines and n = 10. The comparison comes first because the unsigned
    // subtraction would wrap for a file shorter than n.
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
        out += "  " + lines[i] + "\n";
    return out;
}

}  // namespace

std::string unavailable() {
    // The static runs the check once per process, so the namespace is entered once and later calls
    // repeat the same answer.
    static const std::string why = [] {
        if (!on_path("direwolf"))
            return std::string(
                "the software modem direwolf is not installed (Debian package "
                "direwolf)");
        return enter_own_network();
    }();
    return why;
}

ModemPair::ModemPair(const fs::path& bin_dir, const fs::path& dir, const ModemSettings& s)
    : dir_(dir) {
    std::vector<std::string> args = {"--dir", dir.string(), "--modem", std::to_string(s.modem)};
    if (s.txdelay >= 0) args.insert(args.end(), {"--txdelay", std::to_string(s.txdelay)});
    if (s.emaxframe >= 0) args.insert(args.end(), {"--emaxframe", std::to_string(s.emaxframe)});
    for (const auto& l : s.extra) args.insert(args.end(), {"--set", l});
    if (s.kiss_a) args.insert(args.end(), {"--kiss-a", std::to_string(s.kiss_a)});
    if (s.pty_a) args.push_back("--pty-a");
    if (s.kiss_b) args.insert(args.end(), {"--kiss-b", std::to_string(s.kiss_b)});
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

std::string ModemPair::kiss_pty() const {
    const std::string ready = slurp(dir_ / "ready.txt");
    const std::string mark = "KISS pseudo-terminal ";
    const std::size_t at = ready.find(mark);
    if (at == std::string::npos) return "";
    const std::size_t from = at + mark.size();
    // From "KISS pseudo-terminal /dev/pts/7, ..." this cuts "/dev/pts/7". With no terminator
    // found, the huge count makes substr run to the end of the text.
    return ready.substr(from, ready.find_first_of(", \n", from) - from);
}

bool ModemPair::wait_relay_says(const std::string& line, std::size_t times) const {
    return e2e::wait_until([&] { return count(slurp(dir_ / "relay.log"), line) >= times; },
                           milliseconds(5000));
}

bool ModemPair::mute() {
    child_.signal(SIGUSR1);
    // The relay's log keeps its earlier lines, so the wait is for the total so far: a second
    // mute() needs two "muted" lines, or the first would satisfy it at once. "unmuted" does not
    // match, because the prefix is part of the search.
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
    // A child that is no longer running gives false, whatever its exit code was; the destructor's
    // call after an explicit stop() then sends no signal.
    if (!child_.running()) return false;
    child_.signal(SIGTERM);
    // After SIGTERM the child has ten seconds to end by itself, then it is killed and the result
    // is false.
    if (!child_.wait(milliseconds(10000))) {
        child_.kill_now();
        return false;
    }
    return e2e::exit_code(child_) == 0;
}

namespace {
const fs::path kBin = QORVAL_BINARY_DIR;
// A whole run over the air: the modems' start, the first status broadcast,
// the connect, a few KB at 9600 bit/s and, after a failed air, the link's
// loss and a second connect. Well within this on a loaded machine.
const milliseconds kRunLimit(150000);
}  // namespace

RealModemsTest::RealModemsTest() : st_(kBin) {}

void RealModemsTest::SetUp() {
    ASSERT_EQ(unavailable(), "") << "the runs over the real modems cannot run here";
}

void RealModemsTest::start_modems(const ModemSettings& settings) {
    modems_ = std::make_unique<ModemPair>(kBin, st_.dir() / "air", settings);
    ASSERT_TRUE(modems_->ready());
    // At 1200 bit/s a window's turn (the acknowledgement keyed up and sent,
    // then the next frame keyed up and sent) alone takes about 5 s.
    const char* silence = settings.modem >= 4800 ? "--silence-ms=5000" : "--silence-ms=20000";
    sim_ = e2e::start_program(kBin / "qorval-sim",
                              {"--agw-client", ModemPair::agw(ModemPair::port_b), "--dir",
                               st_.satellite_dir().string(), "--bbstat-interval-ms=5000", silence},
                              "/dev/null", st_.dir() / "sim.log");
    ASSERT_TRUE(
        e2e::wait_until([&] { return count(sim_log(), "agw: BBSTAT") > 0; }, milliseconds(20000)))
        << story();
    // Handed to modem b is not yet on the air: a station started now calls
    // while the status is still to come, which holds its first frame at its
    // modem and, heard while it connects, makes it withdraw and call again.
    // So the status must have been heard at modem a first.
    ASSERT_TRUE(e2e::wait_until(
        [&] { return count(slurp(st_.dir() / "air" / "a" / "direwolf.log"), ">BBSTAT:") > 0; },
        milliseconds(20000)))
        << story();
}

std::string RealModemsTest::sim_log() const { return slurp(st_.dir() / "sim.log"); }

std::string RealModemsTest::story() const {
    return "qorval.log:\n" + st_.read("qorval.log") + "console:\n" + st_.read("console.txt") +
           "sim.log:\n" + sim_log() + (modems_ ? modems_->logs() : "");
}

std::size_t RealModemsTest::held() const {
    std::size_t n = 0;
    // Takes the largest .part file, or 0 when there is none, as before the upload starts and after
    // it is finished.
    for (const auto& [name, bytes] : st_.satellite_files())
        if (name.ends_with(".part")) n = std::max(n, bytes.size());
    return n;
}

void RealModemsTest::expect_arrived(const std::string& file) {
    auto done = st_.satellite_done();
    // This has to be an ASSERT, since the lines below dereference begin().
    ASSERT_EQ(done.size(), 1u) << story();
    EXPECT_TRUE(done.begin()->second == file) << "the file on the satellite differs";
    EXPECT_TRUE(st_.has(done.begin()->first + ".UL")) << story();
}

void RealModemsTest::expect_next_link_continues_after_the_air_fails(const std::string& file,
                                                                    std::size_t fail_at) {
    e2e::Child q = st_.start_qorval();
    // Stops waiting when qorval ends too, so an early exit is reported by the next check at once
    // and not after the full limit.
    ASSERT_TRUE(e2e::wait_until([&] { return held() >= fail_at || !q.running(); }, kRunLimit))
        << story();
    ASSERT_TRUE(q.running()) << story();
    ASSERT_TRUE(modems_->mute());
    // Bytes may still arrive between the poll and the mute, so `file` has to be well longer than
    // `fail_at` for this to hold.
    EXPECT_LT(held(), file.size()) << "the file was through before the air failed";
    // The air stays silent until the satellite itself drops the link; unmuting sooner could let
    // the first link recover, and no second upload would be logged.
    ASSERT_TRUE(e2e::wait_until(
        [&] { return count(sim_log(), "agw: link to QQ1ABC down") >= 1 || !q.running(); },
        milliseconds(60000)))
        << "the link did not go down on a silent air\n"
        << story();
    ASSERT_TRUE(modems_->unmute());
    ASSERT_TRUE(q.wait(kRunLimit)) << story();
    EXPECT_EQ(e2e::exit_code(q), 0) << story();
    expect_arrived(file);

    auto uploads = e2e::uploads_logged(st_.read("qorval.log"));
    ASSERT_EQ(uploads.size(), 2u) << story();
    // Each pair is a file and the offset its upload began at: the first link starts at 0, the
    // second names the same file with an offset above 0.
    EXPECT_EQ(uploads[0].second, 0u);
    EXPECT_EQ(uploads[1].first, uploads[0].first) << "the second link started another file";
    EXPECT_GT(uploads[1].second, 0u) << "the second link started from the beginning";
}

}  // namespace qorval::test::radio
