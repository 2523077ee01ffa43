// SPDX-License-Identifier: MIT
// The in-process world: bytes cross the line at its speed in both
// directions, CTS and RTS hold it, and waits advance virtual time to the
// next thing due.
#include <gtest/gtest.h>

#include <string>

#include "sim/world.h"
#include "support/harness.h"

namespace qorval::sim {
namespace {

class SimWorld : public ::testing::Test {
protected:
    ServerOptions server() {
        ServerOptions o;
        o.dir = dir.path() / "sat";
        return o;
    }
    static void put(World& w, const std::string& s) {
        ASSERT_EQ(w.write(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), s.size());
    }
    static std::string get(World& w) {
        std::uint8_t buf[512];
        std::size_t n = w.read(buf, sizeof buf);
        return std::string(buf, buf + n);
    }
    test::ScratchDir dir;
};

TEST_F(SimWorld, BytesCrossAtTenBitsAByte) {
    struct Case {
        long baud;
        std::size_t bytes_in_95ms;
    } cases[] = {{9600, 91}, {1200, 11}, {19200, 182}};
    for (const auto& c : cases) {
        World w({}, server(), c.baud);
        std::string err;
        ASSERT_EQ(w.open("sim", c.baud, err), 0);
        // Lines cut by CAN, so the controller stays silent.
        std::string bytes(200, 'a');
        for (std::size_t i = 7; i < bytes.size(); i += 8) bytes[i] = '\x18';
        put(w, bytes);
        EXPECT_EQ(w.unsent(), bytes.size());
        w.run_for(95);
        EXPECT_EQ(w.host_bytes().size(), c.bytes_in_95ms) << c.baud;
        EXPECT_EQ(w.unsent(), bytes.size() - c.bytes_in_95ms) << c.baud;
        w.run_for(2000);
        EXPECT_EQ(w.unsent(), 0u) << c.baud;
        EXPECT_EQ(std::string(w.host_bytes().begin(), w.host_bytes().end()), bytes);
    }
}

TEST_F(SimWorld, RepliesComeBackAtLineSpeedAndWaitStopsAtEachArrival) {
    World w({}, server(), 9600);
    put(w, "\r");
    std::string got;
    std::uint32_t last = w.now_ms();
    int waits = 0;
    while (got.size() < 4 && waits < 100) {
        w.wait(1000, -1);
        EXPECT_GE(w.now_ms(), last + 1);
        last = w.now_ms();
        got += get(w);
        ++waits;
    }
    EXPECT_EQ(got, "cmd:");
    // The CR arrives after 1.04 ms, the prompt's fourth byte 4 bytes later.
    EXPECT_EQ(w.now(), 5u);

    // Nothing due before the first status broadcast: the wait takes its
    // whole length; a zero wait takes none.
    w.wait(100, -1);
    EXPECT_EQ(w.now(), 105u);
    w.wait(0, -1);
    EXPECT_EQ(w.now(), 105u);
    EXPECT_EQ(w.calendar(), 1700000000);
    w.run_for(2000);
    EXPECT_EQ(w.calendar(), 1700000002);
}

TEST_F(SimWorld, CtsHoldsTheHostAndRtsHoldsTheController) {
    World w({}, server(), 9600);
    w.controller().set_cts(false);
    EXPECT_EQ(w.modem() & modem_cts, 0u);
    put(w, "\r");
    w.run_for(100);
    EXPECT_EQ(w.unsent(), 1u);
    EXPECT_TRUE(w.host_bytes().empty());
    w.controller().set_cts(true);
    w.set_rts(false);
    w.run_for(100);
    EXPECT_EQ(w.unsent(), 0u);
    EXPECT_EQ(get(w), "");
    w.set_rts(true);
    w.run_for(10);
    EXPECT_EQ(get(w), "cmd:");

    w.controller().set_dsr(false);
    EXPECT_EQ(w.modem(), modem_cts);
}

TEST_F(SimWorld, DiscardedOutputKeepsOnlyTheByteOnTheWire) {
    World w({}, server(), 9600);
    put(w, "AWLEN 8\r");
    w.run_for(0);
    w.discard_output();
    EXPECT_EQ(w.unsent(), 1u);
    w.run_for(10);
    EXPECT_EQ(std::string(w.host_bytes().begin(), w.host_bytes().end()), "A");
    EXPECT_EQ(w.controller().parameters().at("AWLEN"), "7");
}

TEST_F(SimWorld, LongTransferKeepsExactTime) {
    World w({}, server(), 9600);
    const std::size_t total = 20000;
    std::string chunk(1000, 'a');
    for (std::size_t i = 7; i < chunk.size(); i += 8) chunk[i] = '\x18';
    std::size_t queued = 0;
    while (w.host_bytes().size() < total) {
        if (queued < total && w.unsent() < 3000) {
            put(w, chunk);
            queued += chunk.size();
        }
        w.wait(50, -1);
    }
    // 20000 bytes of 10 bits at 9600 baud: 20833.3 ms.
    EXPECT_GE(w.now(), 20833u);
    EXPECT_LE(w.now(), 20834u);
}

}  // namespace
}  // namespace qorval::sim
