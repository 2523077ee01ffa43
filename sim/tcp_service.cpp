// SPDX-License-Identifier: MIT
#include "sim/tcp_service.h"

#include <filesystem>

namespace qorval::sim {

// Readies what the simulated TNC's server needs before its loop runs: a non-blocking listening
// socket that only this machine can reach, and the server's folder. Each returns whether it worked
// and hands the system's reason to the caller.
int listen_on_loopback(int port, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        // Read before close(), which may itself change errno.
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool make_server_folder(const ServerOptions& server, const Say& say) {
    std::error_code ec;
    std::filesystem::create_directories(server.dir, ec);
    if (ec) say("sim", "cannot make " + server.dir.string() + ": " + ec.message());
    return !ec;
}

}  // namespace qorval::sim
