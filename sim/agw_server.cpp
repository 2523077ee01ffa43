// SPDX-License-Identifier: MIT
#include "sim/agw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

namespace qorval::sim {

namespace {

constexpr int kIdlePollMs = 200;

int listen_on(int port, std::string& error) {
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
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int serve_agw(int port, SoundcardOptions tnc_options, ServerOptions server,
              const std::function<void(const std::string&, const std::string&)>& say,
              const volatile std::sig_atomic_t& stop) {
    std::error_code ec;
    std::filesystem::create_directories(server.dir, ec);
    if (ec) {
        say("sim", "cannot make " + server.dir.string() + ": " + ec.message());
        return 1;
    }
    std::string error;
    const int listener = listen_on(port, error);
    if (listener < 0) {
        say("sim", "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error);
        return 1;
    }
    Satellite sat(server);
    SoundcardTnc tnc(tnc_options, &sat);
    say("sim", "soundcard TNC on 127.0.0.1:" + std::to_string(port) + ", radio port " +
                   std::to_string(tnc_options.radio_port) + " at " +
                   std::to_string(tnc_options.radio_bps) + " bit/s, server " + server.call +
                   " in " + server.dir.string());

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto now_ms = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
    };
    int client = -1;
    std::vector<std::uint8_t> outgoing;
    auto flush_logs = [&] {
        for (const auto& l : tnc.take_log()) say("tnc", l);
        for (const auto& l : sat.take_log()) say("satellite", l);
    };
    auto drop_client = [&](const std::string& why) {
        ::close(client);
        client = -1;
        outgoing.clear();
        tnc.client_gone();
        say("sim", "client gone (" + why + ")");
    };

    while (!stop) {
        tnc.advance(now_ms());

        // A new client, or one too many.
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            if (client >= 0) {
                say("sim", "second client refused");
                ::close(fd);
                continue;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            client = fd;
            say("sim", "client connected");
        }

        if (client >= 0) {
            std::uint8_t buf[4096];
            for (;;) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n > 0) {
                    tnc.from_client(buf, static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0) {
                    drop_client("closed");
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    drop_client(std::strerror(errno));
                }
                break;
            }
        }
        if (client >= 0 && tnc.client_lost()) drop_client("sent an absurd length");
        if (client >= 0) {
            std::uint8_t buf[4096];
            while (std::size_t k = tnc.to_client(buf, sizeof buf))
                outgoing.insert(outgoing.end(), buf, buf + k);
            if (!outgoing.empty()) {
                const ssize_t n = ::send(client, outgoing.data(), outgoing.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    outgoing.erase(outgoing.begin(), outgoing.begin() + n);
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    drop_client(std::strerror(errno));
                }
            }
        }
        flush_logs();

        int timeout = kIdlePollMs;
        const std::uint64_t due = tnc.next_event_ms();
        const std::uint64_t t = now_ms();
        if (due != UINT64_MAX)
            timeout = static_cast<int>(std::min<std::uint64_t>(timeout, due > t ? due - t : 0));
        pollfd fds[2] = {{listener, POLLIN, 0}, {client, POLLIN, 0}};
        if (client >= 0 && !outgoing.empty()) fds[1].events |= POLLOUT;
        ::poll(fds, client >= 0 ? 2 : 1, timeout);
    }

    if (client >= 0) ::close(client);
    ::close(listener);
    flush_logs();
    return 0;
}

}  // namespace qorval::sim
