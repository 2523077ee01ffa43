// SPDX-License-Identifier: MIT
#include "support/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qorval::test {

// Binds a TCP socket to a loopback port and keeps it open for the object's life. Port 0 in the
// zeroed address lets the kernel choose, and getsockname, which must follow bind, reads the choice
// back. A failed step records a test failure and leaves `port` at 0.
Loopback::Loopback(bool listen) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return;
    }
    const int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (listen && ::listen(fd, 4) != 0)) {
        ADD_FAILURE() << "a loopback port: " << std::strerror(errno);
        return;
    }
    port = ntohs(a.sin_port);
}

Loopback::~Loopback() {
    // After a failed bind or listen there is still a socket to close.
    if (fd >= 0) ::close(fd);
}

}  // namespace qorval::test
