// SPDX-License-Identifier: MIT
// A simulated TNC served over TCP on 127.0.0.1, in real time: the loop that
// `qorval-sim --agw PORT` and `--kiss PORT` run. One client at a time (a
// second one is told nothing and closed); when a client goes, the device
// forgets it and waits for the next. The device is driven by time and
// takes and gives bytes: advance(now), next_event_ms(), from_client(),
// to_client(), client_lost() (its stream cannot be read further) and
// client_gone(). Each pass steps the device to the present and reads a
// few chunks of what the client sent, no more, so time moves on however
// fast a client sends. `banner` is said once the port listens; `log()` is
// called after every pass to pass on what the device and the satellite said.
// serve_tnc_over_tcp() is that loop for a simulated TNC in front of the
// simulated satellite, the server's folder made first.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/satellite.h"

namespace qorval::sim {

using Say = std::function<void(const std::string&, const std::string&)>;

// A listening socket on 127.0.0.1:port, or -1 with the reason in `error`.
int listen_on_loopback(int port, std::string& error);
// Makes the server's folder; false, said, when it cannot be made.
bool make_server_folder(const ServerOptions& server, const Say& say);

template <class Device>
int serve_over_tcp(int port, Device& device, const std::string& banner, const Say& say,
                   const std::function<void()>& log, const volatile std::sig_atomic_t& stop) {
    constexpr int idle_poll_ms = 200;
    // What a client may leave unread before it counts as gone: a TNC's
    // buffers are not endless either.
    constexpr std::size_t most_unread = 1 << 20;
    // What one turn reads from the client at most, in chunks of 4 KiB.
    constexpr int chunks_per_turn = 4;
    std::string error;
    const int listener = listen_on_loopback(port, error);
    if (listener < 0) {
        say("sim", "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error);
        return 1;
    }
    say("sim", banner);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto now_ms = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
    };
    int client = -1;
    std::vector<std::uint8_t> outgoing;
    auto drop_client = [&](const std::string& why) {
        ::close(client);
        client = -1;
        outgoing.clear();
        device.client_gone();
        say("sim", "client gone (" + why + ")");
    };

    while (!stop) {
        device.advance(now_ms());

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

        bool reading = true;
        if constexpr (requires { device.reading(); }) reading = device.reading();
        if (client >= 0 && reading) {
            // A few chunks a turn; what is left stays in the socket for the
            // next, so a client that never stops sending cannot keep the
            // device's time from moving on.
            std::uint8_t buf[4096];
            for (int chunk = 0; chunk < chunks_per_turn; ++chunk) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n > 0) {
                    device.from_client(buf, static_cast<std::size_t>(n));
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
        if (client >= 0 && device.client_lost()) drop_client("sent an absurd length");
        std::uint8_t buf[4096];
        if (client < 0) {
            // Heard with nobody to hear it: gone, as from a TNC of its own.
            while (device.to_client(buf, sizeof buf)) {
            }
        } else {
            while (std::size_t k = device.to_client(buf, sizeof buf))
                outgoing.insert(outgoing.end(), buf, buf + k);
            if (outgoing.size() > most_unread) {
                drop_client("reads nothing");
            } else if (!outgoing.empty()) {
                const ssize_t n = ::send(client, outgoing.data(), outgoing.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    outgoing.erase(outgoing.begin(), outgoing.begin() + n);
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    drop_client(std::strerror(errno));
                }
            }
        }
        log();

        int timeout = idle_poll_ms;
        const std::uint64_t due = device.next_event_ms();
        const std::uint64_t t = now_ms();
        if (due != UINT64_MAX)
            timeout = static_cast<int>(std::min<std::uint64_t>(timeout, due > t ? due - t : 0));
        pollfd fds[2] = {{listener, POLLIN, 0}, {client, POLLIN, 0}};
        if (client >= 0 && !outgoing.empty()) fds[1].events |= POLLOUT;
        ::poll(fds, client >= 0 ? 2 : 1, timeout);
    }

    if (client >= 0) ::close(client);
    ::close(listener);
    log();
    return 0;
}

// `device` is the TNC or what drives it; `tnc_banner` says what it is and
// how fast its radio is ("... at 1200"), the rest of the banner names the
// satellite's server.
template <class Tnc, class Device>
int serve_tnc_over_tcp(int port, Device& device, Tnc& tnc, Satellite& sat,
                       const ServerOptions& server, const std::string& tnc_banner, const Say& say,
                       const volatile std::sig_atomic_t& stop) {
    const std::string banner =
        tnc_banner + " bit/s, server " + server.call + " in " + server.dir.string();
    auto log = [&] {
        for (const auto& l : tnc.take_log()) say("tnc", l);
        for (const auto& l : sat.take_log()) say("satellite", l);
    };
    return serve_over_tcp(port, device, banner, say, log, stop);
}

}  // namespace qorval::sim
