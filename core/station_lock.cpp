// SPDX-License-Identifier: MIT
#include "core/station_lock.h"

#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

std::filesystem::path runtime_folder() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && is_folder(xdg)) return xdg;
    const std::filesystem::path user = "/run/user/" + std::to_string(::getuid());
    if (is_folder(user)) return user;
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : tmp;
}

StationLock::~StationLock() {
    if (fd_ >= 0) ::close(fd_);
}

StationLock::Result StationLock::take(const std::string& host, int port, const std::string& call,
                                      std::string& detail) {
    // The user is in the name, so that a shared temporary folder keeps the
    // users apart.
    path_ =
        runtime_folder() / ("qorval-" + std::to_string(::getuid()) + "-" + name_part(host) + "-" +
                            std::to_string(port) + "-" + name_part(upper(call)) + ".lock");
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
    say_who(fd);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return Result::taken;
}

}  // namespace qorval
