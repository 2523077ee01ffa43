// SPDX-License-Identifier: MIT
#include "core/station_lock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/text.h"

namespace qorval {

namespace {

bool is_folder(const std::filesystem::path& p) {
    std::error_code ec;
    return !p.empty() && p.is_absolute() && std::filesystem::is_directory(p, ec);
}

// A host as a part of a file name: what could not stand in one becomes '_'.
std::string name_part(const std::string& s) {
    std::string out;
    for (char c : s) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
        out += plain ? c : '_';
    }
    return out;
}

std::string read_all(int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    while (text.size() < 4096 &&
           (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The most of a holder's text a refusal shows.
constexpr std::size_t most_told = 512;

// A path from the environment, shown whole but with no control byte.
std::string shown_path(const std::filesystem::path& path) {
    return shown_value(path.string(), std::string::npos);
}

// Who holds the lock, for a second run's message. A file that cannot take
// it leaves the lock whole, only that message the poorer.
void say_who(int fd) {
    std::error_code ec;
    const std::string here = std::filesystem::current_path(ec).string();
    const std::string who = "qorval (PID " + std::to_string(::getpid()) + ", in " + here + ")\n";
    if (::ftruncate(fd, 0) != 0) return;
    const ssize_t n = ::pwrite(fd, who.data(), who.size(), 0);
    static_cast<void>(n);
}

// The TNC as an address, not as the text that named it: "localhost:8000"
// and "127.0.0.1:8000" are one modem. This machine's own loopback, by any
// of its names, is "localhost"; a host that does not resolve keeps its text
// (the run will not reach it either).
std::string tnc_address(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return host;
    std::string address = host;
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* a = found->ai_addr;
    if (a->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a);
        if (ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK)
            address = "localhost";
        else if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            address = text;
    } else if (a->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
        const in6_addr& v6 = in6->sin6_addr;
        const bool mapped_loopback = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127 &&
                                     v6.s6_addr[13] == 0 && v6.s6_addr[14] == 0 &&
                                     v6.s6_addr[15] == 1;
        if (IN6_IS_ADDR_LOOPBACK(&v6) || mapped_loopback)
            address = "localhost";
        else if (::inet_ntop(AF_INET6, &v6, text, sizeof text))
            address = text;
    }
    ::freeaddrinfo(found);
    return address;
}

// Whether `fd` is still the file at `path`: a lock taken on a file that its
// holder removed on the way out guards nothing.
bool still_there(int fd, const std::filesystem::path& path) {
    struct stat open {
    }, named{};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Tries at taking a lock whose file keeps being removed under us; each
// remover is a holder that ended, so a few are plenty.
constexpr int most_tries = 8;

}  // namespace

std::filesystem::path runtime_folder() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && is_folder(xdg)) return xdg;
    const std::filesystem::path user = "/run/user/" + std::to_string(::getuid());
    if (is_folder(user)) return user;
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : tmp;
}

StationLock::~StationLock() { release(); }

void StationLock::release() {
    if (fd_ < 0) return;
    // Removed while still held, so that no one takes the file we are about
    // to let go of; one who opened it meanwhile sees it gone and opens anew.
    if (still_there(fd_, path_)) ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

StationLock::Result StationLock::take(const std::string& host, int port, const std::string& call,
                                      std::string& detail) {
    // The user is in the name, so that a shared temporary folder keeps the
    // users apart.
    release();
    path_ = runtime_folder() /
            ("qorval-" + std::to_string(::getuid()) + "-" + name_part(tnc_address(host)) + "-" +
             std::to_string(port) + "-" + name_part(upper(call)) + ".lock");
    for (int tries = 0; tries < most_tries; ++tries)
        if (const std::optional<Result> r = take_file(detail)) return *r;
    detail = "a process that keeps removing the lock";
    return Result::held;
}

std::optional<StationLock::Result> StationLock::take_file(std::string& detail) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        detail = shown_path(path_) + ": " + std::strerror(errno);
        return Result::unavailable;
    }
    // In a shared temporary folder another user could have made the file
    // first and hold it for ever: only our own counts.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
        detail = shown_path(path_) + ": made by another user";
        ::close(fd);
        return Result::unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            // What the holder wrote is shown: no control byte of it reaches
            // the terminal, and a long text is cut.
            detail = shown_value(read_all(fd), most_told);
            if (detail.empty()) detail = "a process that has not said who it is";
        } else {
            detail = shown_path(path_) + ": " + std::strerror(err);
        }
        ::close(fd);
        return err == EWOULDBLOCK ? Result::held : Result::unavailable;
    }
    if (!still_there(fd, path_)) {
        ::close(fd);
        return std::nullopt;
    }
    say_who(fd);
    fd_ = fd;
    return Result::taken;
}

}  // namespace qorval
