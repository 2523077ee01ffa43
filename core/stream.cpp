// SPDX-License-Identifier: MIT
#include "core/stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qorval {
namespace {

// Connects a TCP socket without blocking on it, then moves bytes in single recv and send calls
// that take what is possible now. connect tries the resolved addresses through connect_one and has
// the last error sorted here. After that fd_ carries the state: while it is -1, read and write
// return 0. End of stream or a real error goes through lose, which closes the socket and keeps the
// reason until the next connect.
ConnectError classify(int err) {
    switch (err) {
        case ECONNREFUSED: return ConnectError::refused;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN: return ConnectError::unreachable;
        case ETIMEDOUT: return ConnectError::timed_out;
        default: return ConnectError::failed;
    }
}

// One non-blocking connect to one resolved address, waiting at most
// timeout_ms. The descriptor on success, else -1 with err set.
int connect_one(const addrinfo* ai, int timeout_ms, int& err) {
    // The non-blocking flag stays on the socket, and read and write depend on it too.
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        err = errno;
        ::close(fd);
        return -1;
    }
    // A fixed end on the steady clock, so neither interrupted polls nor a change of the system
    // time stretch the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            err = ETIMEDOUT;
            ::close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            err = errno;
            ::close(fd);
            return -1;
        }
        if (r == 0) continue;  // the deadline check above ends it
        // The socket also becomes writable when the connect has failed; SO_ERROR tells which it
        // was.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0) so_error = errno;
        if (so_error == 0) return fd;
        err = so_error;
        ::close(fd);
        return -1;
    }
}

}  // namespace

ConnectError TcpStream::connect(const std::string& host, int port, int timeout_ms,
                                std::string& detail) {
    // The old connection goes first, so a failed connect leaves the stream closed, even for a bad
    // port.
    close();
    reason_.clear();
    if (port < 1 || port > 65535) {
        detail = "not a TCP port";
        return ConnectError::bad_address;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0) {
        // EAI_SYSTEM means the cause is in errno; the other codes have their own texts.
        detail = gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai);
        return ConnectError::bad_address;
    }
    int err = 0;
    // The first address that answers wins; connect_one gives each the full timeout_ms, and err
    // keeps the last failure.
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        fd_ = connect_one(ai, timeout_ms, err);
        if (fd_ >= 0) break;
    }
    ::freeaddrinfo(list);
    if (fd_ < 0) {
        detail = std::strerror(err);
        return classify(err);
    }
    // Frames are small and each one matters as soon as it is written.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    detail.clear();
    return ConnectError::ok;
}

void TcpStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Callers build `why` from errno before this runs, so the close cannot change it.
void TcpStream::lose(const std::string& why) {
    close();
    reason_ = why;
}

std::size_t TcpStream::read(std::uint8_t* buf, std::size_t n) {
    // n == 0 must stop here: recv would return 0 for it, which reads below as the peer closing.
    if (fd_ < 0 || n == 0) return 0;
    for (;;) {
        const ssize_t r = ::recv(fd_, buf, n, 0);
        if (r > 0) return static_cast<std::size_t>(r);
        if (r == 0) {
            lose("closed by the TNC");
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        lose(std::strerror(errno));
        return 0;
    }
}

std::size_t TcpStream::write(const std::uint8_t* buf, std::size_t n) {
    if (fd_ < 0 || n == 0) return 0;
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a closed connection raises SIGPIPE, which by default
        // ends the process; with it the error reaches lose.
        const ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        lose(std::strerror(errno));
        return 0;
    }
}

}  // namespace qorval
