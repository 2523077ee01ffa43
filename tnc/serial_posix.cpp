// SPDX-License-Identifier: MIT
#include "tnc/serial_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/files.h"
#include "core/text.h"

namespace qorval {

namespace {

struct SpeedEntry {
    long baud;
    speed_t speed;
};

constexpr SpeedEntry speeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
};

// The path as messages show it, then the operating system's reason.
std::string os_reason(const std::string& path, int err) {
    return shown_value(path) + ": " + std::strerror(err);
}

// "crw-rw----": the kind and the permission bits, as ls shows them.
std::string mode_text(mode_t mode) {
    std::string text = S_ISCHR(mode) ? "c" : S_ISBLK(mode) ? "b" : S_ISDIR(mode) ? "d" : "-";
    const char* letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) text += mode & (0400 >> bit) ? letters[bit] : '-';
    return text;
}

std::string user_name(uid_t uid) {
    const struct passwd* pw = ::getpwuid(uid);
    return pw ? shown_value(pw->pw_name) : std::to_string(uid);
}

bool in_session_groups(gid_t gid) {
    if (::getegid() == gid) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    if (::getgroups(n, groups.data()) != n) return false;
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool listed_in(const struct group* gr, const std::string& user) {
    for (char** member = gr->gr_mem; member && *member; ++member)
        if (user == *member) return true;
    return false;
}

// A device refused for its permissions: who owns it, its group and mode,
// and the one step that lets this user in. A serial device is usually its
// group's to read and write (dialout on Debian): joining that group is the
// fix. A device the user owns wants its own bits; one of root's alone, or
// of group root, is no matter of joining a group.
std::string access_reason(const std::string& path, int err) {
    const std::string why = os_reason(path, err);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return why;
    const std::string user = user_name(::geteuid());
    const struct group* gr = ::getgrgid(st.st_gid);
    const std::string group = gr ? shown_value(gr->gr_name) : std::to_string(st.st_gid);
    const std::string shown = why + " (owner " + user_name(st.st_uid) + ", group " + group + ", " +
                              mode_text(st.st_mode) + ")";
    if (st.st_uid == ::geteuid()) return shown + "; the fix: chmod u+rw " + shown_value(path);
    const bool group_may = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (group_may && st.st_gid != 0 && gr) {
        // In the group, and still refused: something else is in the way.
        if (in_session_groups(st.st_gid)) return shown;
        if (listed_in(gr, user))
            return shown + "; " + user + " joined group " + group +
                   " after this session began: log in again";
        return shown + "; the fix, as root: adduser " + user + " " + group + " (then log in again)";
    }
    return shown +
           "; the fix, as root: a udev rule that gives the device to group dialout "
           "(GROUP=\"dialout\", MODE=\"0660\"), then adduser " +
           user + " dialout";
}

int refuse(int err, const std::string& path, std::string& detail) {
    switch (err) {
        case ENOENT:
        case ENODEV:
        case ENXIO: detail = os_reason(path, err); return ASI_NO_DEVICE;
        case EACCES:
        case EPERM: detail = access_reason(path, err); return ASI_NO_ACCESS;
        case EROFS: detail = os_reason(path, err); return ASI_NO_ACCESS;
        case EBUSY:
            detail = shown_value(path) + ": the device is in use by another program";
            return ASI_BUSY;
        case ENOTTY: detail = shown_value(path) + ": not a serial device"; return ASI_NOT_SERIAL;
        default: detail = os_reason(path, err); return ASI_IO;
    }
}

}  // namespace

bool PosixSerial::speed_for(long baud, speed_t& speed) {
    for (const SpeedEntry& e : speeds) {
        if (e.baud == baud) {
            speed = e.speed;
            return true;
        }
    }
    return false;
}

int PosixSerial::open(const std::string& path, long baud, std::string& detail) {
    close();
    speed_t speed;
    if (!speed_for(baud, speed)) {
        detail = std::to_string(baud) + " bit/s is not a standard speed of the serial line";
        return ASI_BAD_SPEED;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return refuse(errno, path, detail);
    struct termios tio {};
    if (!::isatty(fd) || ::tcgetattr(fd, &tio) != 0) {
        const int err = errno == 0 || errno == EINVAL ? ENOTTY : errno;
        ::close(fd);
        return refuse(err, path, detail);
    }
    // A second program on the same line would garble both; it is kept out.
    // TIOCEXCL does not hold against root, the lock does.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        return refuse(err, path, detail);
    }
    ::ioctl(fd, TIOCEXCL);
    saved_ = tio;
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    struct termios check {};
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
        ::tcsetattr(fd, TCSANOW, &tio) != 0 || ::tcgetattr(fd, &check) != 0 ||
        ::cfgetospeed(&check) != speed) {
        const int err = errno;
        ::tcsetattr(fd, TCSANOW, &saved_);
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        if (err == EINVAL || err == 0) {
            detail = shown_value(path) + ": the device cannot be set to " + std::to_string(baud) +
                     " bit/s, 8 data bits, no parity, 1 stop bit";
            return ASI_BAD_SPEED;
        }
        return refuse(err, path, detail);
    }
    fd_ = fd;
    failure_.clear();
    bytes_per_ns_ = static_cast<double>(baud) / 10 / 1e9;
    queued_ = 0;
    int bits = 0;
    modem_lines_ = ::ioctl(fd_, TIOCMGET, &bits) == 0;
    set_line(TIOCM_DTR | TIOCM_RTS, true);
    // What the controller sent before the port was ours is not for us.
    ::tcflush(fd_, TCIFLUSH);
    return ASI_OK;
}

void PosixSerial::close() {
    if (fd_ < 0) return;
    // The kit has given queued bytes their time to leave; a close would
    // otherwise wait on them for half a minute while CTS is held off.
    ::tcflush(fd_, TCOFLUSH);
    ::tcsetattr(fd_, TCSANOW, &saved_);
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
}

void PosixSerial::note_failure(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
    if (failure_.empty()) failure_ = std::strerror(err);
}

void PosixSerial::note_hang_up() {
    if (failure_.empty()) failure_ = "the line hung up";
}

bool PosixSerial::has_input() {
    if (fd_ < 0) return false;
    struct pollfd p = {fd_, POLLIN, 0};
    promised_ = ::poll(&p, 1, 0) > 0 && p.revents != 0;
    // A line that hangs up reports input for ever and gives none: it is
    // gone now, not at the next write.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) note_hang_up();
    return promised_;
}

bool PosixSerial::has_input_after(LineSeen seen) {
    if (fd_ < 0) return false;
    switch (seen) {
        case LineSeen::unknown: return has_input();
        case LineSeen::quiet: promised_ = false; return false;
        case LineSeen::gone: note_hang_up(); break;
        case LineSeen::input: break;
    }
    promised_ = true;
    return true;
}

std::size_t PosixSerial::read(std::uint8_t* buf, std::size_t n) {
    if (fd_ < 0 || n == 0) return 0;
    const ssize_t got = ::read(fd_, buf, n);
    if (got < 0) note_failure(errno);
    // Raw with no minimum, an idle line reads 0 too; after poll said it
    // had input, 0 is its end.
    if (got == 0 && promised_) note_hang_up();
    promised_ = false;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t PosixSerial::write(const std::uint8_t* buf, std::size_t n) {
    if (fd_ < 0 || n == 0) return 0;
    const ssize_t took = ::write(fd_, buf, n);
    if (took < 0) note_failure(errno);
    if (took <= 0) return 0;
    drain_model();
    queued_ += static_cast<double>(took);
    return static_cast<std::size_t>(took);
}

void PosixSerial::drain_model() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    if (queued_ > 0)
        queued_ = std::max(0.0, queued_ - static_cast<double>(now - queued_at_ns_) * bytes_per_ns_);
    queued_at_ns_ = now;
}

std::size_t PosixSerial::unsent() {
    int queued = 0;
    if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    drain_model();
    return std::max(static_cast<std::size_t>(queued), static_cast<std::size_t>(std::ceil(queued_)));
}

void PosixSerial::discard_input() {
    if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
}

void PosixSerial::discard_output() {
    if (fd_ >= 0) ::tcflush(fd_, TCOFLUSH);
    queued_ = 0;
}

unsigned PosixSerial::modem() {
    if (fd_ < 0) return 0;
    if (!modem_lines_) return modem_cts | modem_dsr;
    int bits = 0;
    // A line that stops answering has lost its controller: no lines on.
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) {
        if (errno == EIO || errno == ENODEV || errno == ENXIO) note_failure(errno);
        return 0;
    }
    unsigned lines = 0;
    if (bits & TIOCM_CTS) lines |= modem_cts;
    if (bits & TIOCM_DSR) lines |= modem_dsr;
    if (bits & TIOCM_CAR) lines |= modem_dcd;
    return lines;
}

void PosixSerial::set_dtr(bool on) { set_line(TIOCM_DTR, on); }

void PosixSerial::set_rts(bool on) { set_line(TIOCM_RTS, on); }

void PosixSerial::set_line(int bit, bool on) {
    if (fd_ < 0 || !modem_lines_) return;
    ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
}

std::uint32_t RealClock::now_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

std::int64_t RealClock::calendar() { return static_cast<std::int64_t>(std::time(nullptr)); }

namespace {

// What poll's answer for the line (fd, -1 for none) says of it.
LineSeen line_seen(int fd, short revents) {
    if (fd < 0) return LineSeen::unknown;
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) return LineSeen::gone;
    return revents != 0 ? LineSeen::input : LineSeen::quiet;
}

}  // namespace

LineSeen RealClock::wait(std::uint32_t max_ms, int fd) {
    if (!stdin_checked_) {
        // Only a terminal, a pipe or a socket can bring a key later; a file
        // or /dev/null reads as ready forever.
        struct stat st {};
        stdin_terminal_ = ::isatty(STDIN_FILENO);
        stdin_gone_ = ::fstat(STDIN_FILENO, &st) != 0 ||
                      !(stdin_terminal_ || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
        stdin_checked_ = true;
    }
    struct pollfd fds[3] = {{fd, POLLIN, 0},
                            {stdin_gone_ ? -1 : STDIN_FILENO, POLLIN, 0},
                            {folder_change_fd(), POLLIN, 0}};
    const std::uint32_t start = now_ms();
    // What the last poll said of the line: nothing before the first.
    LineSeen seen = LineSeen::unknown;
    for (;;) {
        const std::uint32_t gone = now_ms() - start;
        if (gone >= max_ms) return seen;
        const std::uint32_t left = max_ms - gone;
        const int r = ::poll(fds, 3, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        // A signal: the caller looks again.
        if (r < 0) return LineSeen::unknown;
        seen = line_seen(fd, fds[0].revents);
        // Time up with the line quiet all along, or input on the line, or
        // its hang-up or error: the caller takes it.
        if (r == 0 || seen == LineSeen::input || seen == LineSeen::gone) return seen;
        // The folder changed: the lists take it now, so the watch is quiet
        // for the next wait, and the caller looks again.
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            folder_take_changes();
            return seen;
        }
        const short keys = fds[1].fd >= 0 ? fds[1].revents : 0;
        if (keys & (POLLHUP | POLLERR | POLLNVAL)) {
            // Standard input at its end would wake every wait at once: it
            // is left out from then on, whatever it still holds. A
            // terminal that hung up takes the operator's keys with it.
            stdin_gone_ = true;
            fds[1].fd = -1;
            if (stdin_terminal_ && terminal_hung_up_) terminal_hung_up_();
        } else if (keys != 0) {
            return seen;
        }
    }
}

}  // namespace qorval
