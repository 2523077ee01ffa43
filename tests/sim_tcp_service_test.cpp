// SPDX-License-Identifier: MIT
// The loop that serves a simulated TNC over TCP, with a client that never
// stops sending: the device is still stepped through time between reads, and
// every byte the client sent reaches it in order.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "sim/tcp_service.h"
#include "support/loopback.h"

namespace qorval::sim {
namespace {

constexpr std::size_t kTotal = 2 << 20;      // what the client sends in all
constexpr std::size_t kBacklog = 64 << 10;   // what it keeps waiting in the socket
constexpr std::size_t kStarved = 256 << 10;  // read without a step: the test gives up
constexpr std::uint64_t kGiveUpMs = 30000;   // the whole run, by the service's clock

std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>(i % 251); }

// A device that sends for its client: on every byte read it puts another in
// the client's socket, so there is always more to read than the backlog
// minus what is on the way.
struct FloodedDevice {
    std::atomic<int> peer{-1};  // the client's end, once it is connected
    volatile std::sig_atomic_t stop = 0;
    std::size_t sent = 0, received = 0, wrong = 0;
    std::size_t since_step = 0, most_between_steps = 0;
    std::uint64_t steps = 0;

    void top_up() {
        const int fd = peer.load();
        if (fd < 0) return;
        while (sent < kTotal && sent - received < kBacklog) {
            std::uint8_t buf[4096];
            const std::size_t n =
                std::min({sizeof buf, kTotal - sent, kBacklog - (sent - received)});
            for (std::size_t i = 0; i < n; ++i) buf[i] = byte_at(sent + i);
            const ssize_t k = ::send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (k <= 0) return;
            sent += static_cast<std::size_t>(k);
        }
    }

    void advance(std::uint64_t now_ms) {
        if (now_ms > kGiveUpMs) stop = 1;
        ++steps;
        since_step = 0;
        top_up();
    }
    std::uint64_t next_event_ms() const { return sent == 0 ? 0 : UINT64_MAX; }
    void from_client(const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) wrong += bytes[i] != byte_at(received + i);
        received += n;
        since_step += n;
        most_between_steps = std::max(most_between_steps, since_step);
        if (since_step > kStarved || received == kTotal) stop = 1;
        if (!stop) top_up();
    }
    std::size_t to_client(std::uint8_t*, std::size_t) { return 0; }
    bool client_lost() const { return false; }
    void client_gone() { stop = 1; }
};

TEST(TcpService, AClientThatNeverStopsSendingDoesNotHoldTimeBack) {
    const test::Loopback held;
    FloodedDevice device;
    std::atomic<bool> listening{false};
    std::atomic<bool> done{false};
    int result = -1;
    std::thread server([&] {
        result = serve_over_tcp(
            held.port, device, "listening",
            [&](const std::string&, const std::string& text) {
                if (text == "listening") listening = true;
            },
            [] {}, device.stop);
        done = true;
    });
    for (int i = 0; i < 10000 && !listening && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(held.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        listening && fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (connected)
        device.peer = fd;
    else
        device.stop = 1;
    server.join();
    if (fd >= 0) ::close(fd);

    ASSERT_TRUE(connected) << std::strerror(errno);
    EXPECT_EQ(result, 0);
    EXPECT_LT(device.most_between_steps, kBacklog) << "read without stepping the device";
    EXPECT_EQ(device.received, kTotal);
    EXPECT_EQ(device.wrong, 0u);
}

}  // namespace
}  // namespace qorval::sim
