// SPDX-License-Identifier: MIT
// The POSIX line and clock on a real pseudo-terminal: the program holds the
// terminal side, the test plays the controller on the master side.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "console/console.h"
#include "core/exit.h"
#include "core/files.h"
#include "support/fakes.h"
#include "support/harness.h"
#include "tnc/serial.h"
#include "tnc/serial_posix.h"

namespace qorval::test {
namespace {

class PosixSerialPty : public ::testing::Test {
protected:
    void SetUp() override { open_pair(); }
    // A new pseudo-terminal: the master side for the test, the terminal
    // side's path for the program.
    void open_pair() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0) << std::strerror(errno);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        slave = ::ptsname(master);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override {
        dev.close();
        if (master >= 0) ::close(master);
    }
    // What the master side receives within two seconds, up to n bytes.
    std::string from_program(std::size_t n) {
        std::string got;
        RealClock c;
        const std::uint32_t start = c.now_ms();
        while (got.size() < n && c.now_ms() - start < 2000) {
            pollfd p{master, POLLIN, 0};
            ::poll(&p, 1, 50);
            char buf[512];
            const ssize_t k = ::read(master, buf, std::min(sizeof buf, n - got.size()));
            if (k > 0) got.append(buf, static_cast<std::size_t>(k));
        }
        return got;
    }
    std::string from_controller(std::size_t n) {
        std::string got;
        RealClock c;
        const std::uint32_t start = c.now_ms();
        while (got.size() < n && c.now_ms() - start < 2000) {
            c.wait(50, dev.poll_fd());
            std::uint8_t buf[512];
            const std::size_t k = dev.read(buf, std::min(sizeof buf, n - got.size()));
            got.append(reinterpret_cast<char*>(buf), k);
        }
        return got;
    }

    int master = -1;
    std::string slave;
    PosixSerial dev;
};

std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

TEST_F(PosixSerialPty, CarriesEveryByteUnchangedBothWays) {
    std::string why;
    ASSERT_EQ(dev.open(slave, 9600, why), ASI_OK) << why;
    const std::string bytes = all_bytes();
    ASSERT_EQ(dev.write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
              bytes.size());
    EXPECT_EQ(from_program(256), bytes);
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), 256);
    EXPECT_EQ(from_controller(256), bytes);
    // Once a line of 9600 bit/s has had the time for them (267 ms).
    ::usleep(300000);
    EXPECT_EQ(dev.unsent(), 0u);
}

// A pseudo-terminal takes kilobytes at once and reports none of them as
// queued; they count as unsent for as long as a line of the opened speed
// would take to send them.
TEST_F(PosixSerialPty, BytesCountAsUnsentForTheTimeTheLineTakes) {
    std::string why;
    ASSERT_EQ(dev.open(slave, 9600, why), ASI_OK) << why;
    RealClock c;
    const std::string bytes(960, 'x');  // one second at 960 bytes a second
    const std::uint32_t start = c.now_ms();
    ASSERT_EQ(dev.write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
              bytes.size());
    const std::size_t first = dev.unsent();
    const std::uint32_t gone = c.now_ms() - start;
    EXPECT_LE(first, 960u);
    EXPECT_GE(first + gone + 2, 960u);  // at most about a byte a millisecond has left
    ::usleep(100000);
    const std::size_t later = dev.unsent();
    EXPECT_LE(later, first - 90);
    EXPECT_GT(later, 0u);
    dev.discard_output();
    EXPECT_EQ(dev.unsent(), 0u);
}

TEST_F(PosixSerialPty, ActsAsANullModemCable) {
    std::string why;
    ASSERT_EQ(dev.open(slave, 19200, why), ASI_OK) << why;
    EXPECT_EQ(dev.modem(), modem_cts | modem_dsr);
    dev.set_dtr(false);
    dev.set_rts(false);
    EXPECT_EQ(dev.modem(), modem_cts | modem_dsr);
}

TEST_F(PosixSerialPty, GivesTheTerminalSettingsBack) {
    // Opened before the program takes the line exclusively.
    const int other = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    termios before{}, during{}, after{};
    ASSERT_EQ(::tcgetattr(other, &before), 0);
    std::string why;
    ASSERT_EQ(dev.open(slave, 9600, why), ASI_OK) << why;
    ASSERT_EQ(::tcgetattr(other, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(during.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(::cfgetospeed(&during), static_cast<speed_t>(B9600));
    dev.close();
    ASSERT_EQ(::tcgetattr(other, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    ::close(other);
}

TEST_F(PosixSerialPty, RefusesWithTheReason) {
    char file[] = "/tmp/qorval-not-a-tty-XXXXXX";
    const int fd = ::mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const struct {
        std::string path;
        long baud;
        int expected;
    } cases[] = {
        {slave, 12345, ASI_BAD_SPEED},
        {slave, 0, ASI_BAD_SPEED},
        {"/dev/qorval-no-such-line", 9600, ASI_NO_DEVICE},
        {file, 9600, ASI_NOT_SERIAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.baud));
        std::string why;
        EXPECT_EQ(dev.open(c.path, c.baud, why), c.expected);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(dev.poll_fd(), -1);
    }
    ::unlink(file);
}

// A second program on the same line is kept out, root or not (the tests run
// as root in CI, where the exclusive mode of the terminal does not hold).
TEST_F(PosixSerialPty, ASecondOpenIsRefusedAsBusyAndTheLockEndsWithTheClose) {
    std::string why;
    ASSERT_EQ(dev.open(slave, 9600, why), ASI_OK) << why;
    PosixSerial second;
    EXPECT_EQ(second.open(slave, 9600, why), ASI_BUSY);
    EXPECT_NE(why.find("the device is in use by another program"), std::string::npos) << why;
    EXPECT_EQ(second.poll_fd(), -1);
    dev.close();
    EXPECT_EQ(second.open(slave, 9600, why), ASI_OK) << why;
}

// What `line.open` says of the pseudo-terminal, opened as user 65534
// (nobody) when the test runs as root, which modes do not stop.
std::pair<int, std::string> open_as_another_user(const std::string& slave) {
    if (::geteuid() != 0) {
        PosixSerial line;
        std::string why;
        return {line.open(slave, 9600, why), why};
    }
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {0, "no pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipefd[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        PosixSerial line;
        std::string why;
        const int r = line.open(slave, 9600, why);
        (void)!::write(pipefd[1], why.data(), why.size());
        ::_exit(-r);
    }
    ::close(pipefd[1]);
    std::string why;
    char buf[512];
    for (ssize_t k; (k = ::read(pipefd[0], buf, sizeof buf)) > 0;)
        why.append(buf, static_cast<std::size_t>(k));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) return {0, "could not become user 65534"};
    return {-WEXITSTATUS(status), why};
}

// A device refused for its permissions names its owner, group and mode and
// the one step that lets the user in: joining the group where the group may
// read and write it, the owner's own bits, else a rule that gives it to
// dialout. As root the test becomes another user; as any other user it
// takes its own device's bits away, which stops even its owner.
TEST_F(PosixSerialPty, NoAccessNamesOwnerGroupModeAndTheFix) {
    struct stat st {};
    ASSERT_EQ(::stat(slave.c_str(), &st), 0);
    // A group of the system's that is not root's, for the device to belong to.
    const group* serial_group = nullptr;
    for (const char* name : {"dialout", "tty", "uucp"})
        if (!serial_group) serial_group = ::getgrnam(name);
    ASSERT_NE(serial_group, nullptr);
    const gid_t gid = serial_group->gr_gid;
    const std::string group_name = serial_group->gr_name;
    const group* own = ::getgrgid(st.st_gid);
    ASSERT_NE(own, nullptr);
    const std::string own_group = own->gr_name;
    const std::string me = ::getpwuid(::geteuid())->pw_name;
    const std::string udev =
        "; the fix, as root: a udev rule that gives the device to group dialout "
        "(GROUP=\"dialout\", MODE=\"0660\"), then adduser nobody dialout";
    struct Case {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        std::string said;  // after "<slave>: Permission denied "
    };
    std::vector<Case> cases;
    if (::geteuid() == 0) {
        cases = {
            {0, gid, 0660,
             "(owner root, group " + group_name +
                 ", crw-rw----); the fix, as root: adduser nobody " + group_name +
                 " (then log in again)"},
            {0, gid, 0620, "(owner root, group " + group_name + ", crw--w----)" + udev},
            {0, 0, 0660, "(owner root, group root, crw-rw----)" + udev},
            {0, 0, 0600, "(owner root, group root, crw-------)" + udev},
            {65534, gid, 0066,
             "(owner nobody, group " + group_name + ", c---rw-rw-); the fix: chmod u+rw " + slave},
        };
    } else {
        cases = {{st.st_uid, st.st_gid, 0,
                  "(owner " + me + ", group " + own_group + ", c---------); the fix: chmod u+rw " +
                      slave}};
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(slave.c_str(), c.uid, c.gid), 0);
        }
        ASSERT_EQ(::chmod(slave.c_str(), c.mode), 0);
        const auto [code, why] = open_as_another_user(slave);
        EXPECT_EQ(code, ASI_NO_ACCESS) << why;
        EXPECT_EQ(why, slave + ": Permission denied " + c.said);
    }
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(slave.c_str(), st.st_uid, st.st_gid), 0);
    }
    ASSERT_EQ(::chmod(slave.c_str(), st.st_mode & 07777), 0);
}

TEST_F(PosixSerialPty, ClockWaitWakesForLineInput) {
    std::string why;
    ASSERT_EQ(dev.open(slave, 9600, why), ASI_OK) << why;
    RealClock clock;
    ASSERT_EQ(::write(master, "x", 1), 1);
    const std::uint32_t start = clock.now_ms();
    clock.wait(10000, dev.poll_fd());
    EXPECT_LT(clock.now_ms() - start, 5000u);
    EXPECT_GT(clock.calendar(), 1600000000);
}

// A change of the watched folder ends a wait; the lists take it then, so the
// watch is quiet again and the next wait takes its whole time.
TEST(RealClockFolder, AChangeOfTheFolderEndsAWaitOnce) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Standard input that can bring no key: no wake of its own.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) ::_exit(10);
        const auto waits = [] {
            ScratchDir dir;
            folder_forget();
            SearchRecord rec;
            if (find_first("out", rec)) return 11;
            if (!folder_watched()) return 0;  // nothing to wake a wait here
            RealClock clock;
            write_file("A.out", "x");
            std::uint32_t start = clock.now_ms();
            clock.wait(5000, -1);
            if (clock.now_ms() - start >= 4000) return 12;
            start = clock.now_ms();
            clock.wait(100, -1);
            if (clock.now_ms() - start < 90) return 13;
            if (!find_first("out", rec) || rec.name != "A.out") return 14;
            return 0;
        };
        const int code = waits();
        folder_forget();
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The controller's end goes while nothing is sent: poll reports input and
// hang-up together and a read gives nothing, for ever. The line is lost at
// the first look, and a wait on it returns at once so the caller sees that.
// An idle line that reads 0 without having promised input is no hang-up.
TEST_F(PosixSerialPty, AHangUpIsTheLineLostAtOnce) {
    std::string why;
    ASSERT_EQ(dev.open(slave, 9600, why), ASI_OK) << why;
    std::uint8_t buf[16];
    EXPECT_FALSE(dev.has_input());
    EXPECT_EQ(dev.read(buf, sizeof buf), 0u);
    EXPECT_EQ(dev.failure(), "");

    ::close(master);
    master = -1;
    RealClock clock;
    const std::uint32_t start = clock.now_ms();
    clock.wait(2000, dev.poll_fd());
    EXPECT_LT(clock.now_ms() - start, 1000u);
    EXPECT_TRUE(dev.has_input());
    EXPECT_EQ(dev.failure(), "the line hung up");
    EXPECT_EQ(dev.read(buf, sizeof buf), 0u);
    EXPECT_EQ(dev.failure(), "the line hung up");
}

// The kit over a line that hangs up while the program waits with nothing to
// send: the loss is reported from that wait, with the reason.
TEST_F(PosixSerialPty, TheKitReportsAHangUpFromItsIdleWait) {
    reset_globals();
    RealClock clock;
    serial_attach(&dev, &clock);
    // As the program's handler, it does not return.
    struct Lost {
        std::string why;
    };
    serial_on_lost([](const std::string& why) { throw Lost{why}; });
    ASSERT_EQ(open_line({.device = slave}), 0);
    serial_idle(20);
    ::close(master);
    master = -1;
    const std::uint32_t start = clock.now_ms();
    std::string lost;
    try {
        serial_idle(2000);
    } catch (const Lost& e) {
        lost = e.why;
    }
    EXPECT_EQ(lost, "the line hung up");
    EXPECT_LT(clock.now_ms() - start, 1000u);
    EXPECT_TRUE(serial_is_lost());
    serial_on_lost(nullptr);
    run_exit_cleanup();
    serial_attach(nullptr, nullptr);
    reset_globals();
}

// A wait tells what its last poll saw of the line, and the line takes that
// word for its next look: none after a wait that ran its time (a read of
// nothing then is no hang-up), the input that woke it (its read promised),
// or a hang-up (the line gone at once, before any read). A wait on no line
// cannot tell.
TEST_F(PosixSerialPty, AWaitTellsTheLineWhatItSaw) {
    std::string why;
    ASSERT_EQ(dev.open(slave, 9600, why), ASI_OK) << why;
    RealClock clock;
    EXPECT_EQ(clock.wait(20, -1), LineSeen::unknown);
    const struct {
        const char* far_end;  // what it sends first; nullptr: it hangs up
        LineSeen seen;
        std::string failure;
        std::size_t read;
    } cases[] = {
        {"", LineSeen::quiet, "", 0},
        {"x", LineSeen::input, "", 1},
        {nullptr, LineSeen::gone, "the line hung up", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.seen));
        if (!c.far_end) {
            ::close(master);
            master = -1;
        } else if (*c.far_end) {
            ASSERT_EQ(::write(master, c.far_end, 1), 1);
        }
        // A key on standard input may end the quiet wait early: the line is
        // as quiet then.
        const bool quiet = c.seen == LineSeen::quiet;
        const std::uint32_t start = clock.now_ms();
        const LineSeen seen = clock.wait(quiet ? 50 : 2000, dev.poll_fd());
        EXPECT_EQ(seen, c.seen);
        if (!quiet) {
            EXPECT_LT(clock.now_ms() - start, 1000u);
        }
        EXPECT_EQ(dev.has_input_after(seen), !quiet);
        EXPECT_EQ(dev.failure(), c.failure);
        std::uint8_t buf[16];
        EXPECT_EQ(dev.read(buf, sizeof buf), c.read);
        EXPECT_EQ(dev.failure(), c.failure);
    }
}

// The POSIX line, counting how often it is polled for input.
class CountingSerial : public PosixSerial {
public:
    unsigned asks = 0;
    bool has_input() override {
        ++asks;
        return PosixSerial::has_input();
    }
};

// What ends the kit's idle wait is what the kit takes after it, without
// polling the line again: input that came during the wait is read, and
// stamped with what had left the line by then; a hang-up is the line lost
// with its reason; a wait that ran its time took nothing (and is no
// hang-up). The line is polled once, before the wait.
TEST_F(PosixSerialPty, TheKitTakesWhatEndedItsIdleWaitWithoutPollingAgain) {
    enum class FarEnd { quiet, sends, hangs_up };
    const struct {
        FarEnd far_end;  // what it does 100 ms into the wait
        std::uint32_t wait_ms;
        std::string lost;
    } cases[] = {
        {FarEnd::quiet, 200, ""},
        {FarEnd::sends, 3000, ""},
        {FarEnd::hangs_up, 3000, "the line hung up"},
    };
    struct Lost {
        std::string why;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.far_end));
        reset_globals();
        RealClock clock;
        CountingSerial line;
        serial_attach(&line, &clock);
        // As the program's handler, it does not return.
        serial_on_lost([](const std::string& why) { throw Lost{why}; });
        ASSERT_EQ(open_line({.device = slave}), 0);
        const std::string sent(37, 'q');
        ASSERT_EQ(asiputs(port, sent.c_str(), -1), 37);
        EXPECT_EQ(from_program(37), sent);
        ::usleep(60000);  // the 38.5 ms a line of 9600 bit/s takes for them
        const std::uint64_t left = serial_left();
        EXPECT_GE(left, 37u);
        line.asks = 0;
        const int far = master;
        std::thread far_end([&c, far] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (c.far_end == FarEnd::sends) (void)!::write(far, "a", 1);
            if (c.far_end == FarEnd::hangs_up) ::close(far);
        });
        const std::uint32_t start = clock.now_ms();
        std::string lost;
        try {
            serial_idle(c.wait_ms);
        } catch (const Lost& e) {
            lost = e.why;
        }
        const std::uint32_t took = clock.now_ms() - start;
        far_end.join();
        if (c.far_end == FarEnd::hangs_up) master = -1;
        EXPECT_EQ(lost, c.lost);
        EXPECT_EQ(serial_is_lost(), !c.lost.empty());
        EXPECT_EQ(line.asks, 1u);
        if (c.far_end != FarEnd::quiet) {
            EXPECT_LT(took, 2000u);
        }
        if (c.far_end == FarEnd::sends) {
            unsigned char b = 0;
            EXPECT_EQ(asigetb(port, &b, 1), 1);
            EXPECT_EQ(b, 'a');
            EXPECT_EQ(line.asks, 1u);
            EXPECT_EQ(serial_left_when_read_came(), left);
        }
        serial_on_lost(nullptr);
        run_exit_cleanup();
        serial_attach(nullptr, nullptr);
        reset_globals();
        if (master < 0) open_pair();
    }
}

int terminal_hang_ups = 0;

// A standard input, and what makes it hang up.
struct Keyboard {
    int fd = -1;
    int other_end = -1;  // closed to hang it up
};

// In a child whose standard input is `make()`'s, hung up after a first
// wait: every later wait takes its whole time (none returns at once), and
// the hang-up is told once for a terminal, never for a pipe at its end.
int waits_after_hang_up(Keyboard (*make)(), int told_expected) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const Keyboard k = make();
        if (k.fd < 0 || ::dup2(k.fd, STDIN_FILENO) < 0) ::_exit(10);
        RealClock clock;
        clock.on_terminal_hang_up([] { ++terminal_hang_ups; });
        clock.wait(10, -1);
        ::close(k.other_end);
        for (int i = 0; i < 5; ++i) {
            const std::uint32_t start = clock.now_ms();
            clock.wait(100, -1);
            if (clock.now_ms() - start < 90) ::_exit(11 + i);
        }
        ::_exit(terminal_hang_ups == told_expected ? 0 : 20 + terminal_hang_ups);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RealClockKeyboard, AStandardInputThatHungUpIsLeftOutOfEveryWait) {
    // A terminal whose other side goes.
    EXPECT_EQ(
        waits_after_hang_up(
            [] {
                Keyboard k;
                k.other_end = ::posix_openpt(O_RDWR | O_NOCTTY);
                if (k.other_end < 0 || ::grantpt(k.other_end) != 0 || ::unlockpt(k.other_end) != 0)
                    return k;
                k.fd = ::open(::ptsname(k.other_end), O_RDWR | O_NOCTTY);
                return k;
            },
            1),
        0);
    // A pipe whose writer goes: no more keys, and no hang-up to tell.
    EXPECT_EQ(waits_after_hang_up(
                  [] {
                      Keyboard k;
                      int p[2];
                      if (::pipe(p) != 0) return k;
                      k.fd = p[0];
                      k.other_end = p[1];
                      return k;
                  },
                  0),
              0);
}

TEST_F(PosixSerialPty, KitOverThePseudoTerminal) {
    reset_globals();
    RealClock clock;
    TestConsole screen;
    serial_attach(&dev, &clock);
    con = &screen;
    inzcom({.device = slave}, 1);
    EXPECT_EQ(screen.all_text(), "Using " + slave + " at 9600 baud.\r\nUsing DSP Port 1.\r\n");

    asiputs(port, "\x11\x18\x03HOST 7\r\n", -1);
    EXPECT_EQ(from_program(11), "\x11\x18\x03HOST 7\r\n");
    ::usleep(30000);  // the 11.5 ms the line at 9600 bit/s takes for them
    EXPECT_EQ(gettxfree(port), 1024);

    ASSERT_EQ(::write(master, "cmd:AWLEN was 7\r\n", 17), 17);
    char line[256];
    EXPECT_EQ(asigets_timed(port, line, 256, 10, 20), 16);
    EXPECT_STREQ(line, "cmd:AWLEN was 7\r");
    EXPECT_EQ(asi_error(), 0);

    EXPECT_EQ(asiquit(port), 0);
    EXPECT_EQ(dev.poll_fd(), -1);
    run_exit_cleanup();
    serial_attach(nullptr, nullptr);
    con = nullptr;
    reset_globals();
}

}  // namespace
}  // namespace qorval::test
