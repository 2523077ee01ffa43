// SPDX-License-Identifier: MIT
// What the host-mode link counts as taken by the controller: the packets
// whose last byte left the serial line while the link was up, and not those
// that left after the controller began to report the link's end.
#include <gtest/gtest.h>

#include <vector>

#include "support/harness.h"
#include "tnc/host_link.h"

namespace qorval {
namespace {

const std::string connected = "\x01^0*** CONNECTED to QQ9BBS-12\r\x17";
const std::string disconnected = "\x01^0*** DISCONNECTED from QQ9BBS-12\r\x17";

class HostLinkTaken : public test::ProgramTest {
protected:
    // Takes what the line has, as the loop does, one byte a call; returns
    // the last arrival that completed something.
    Arrival::Kind take(std::size_t bytes) {
        Arrival::Kind last = Arrival::Kind::none;
        Arrival got;
        for (std::size_t i = 0; i < bytes && link.poll(got); ++i)
            if (got.kind != Arrival::Kind::none) last = got.kind;
        return last;
    }
    void send(std::size_t packets) {
        const std::vector<std::uint8_t> data(128, 0x41);
        for (std::size_t i = 0; i < packets; ++i) link.send_packet(data, ByteCount{total, false});
    }
    std::uint32_t total = 0;
};

TEST_F(HostLinkTaken, CountsWhatLeftTheLineBeforeTheLinksEndWasReported) {
    line.feed(connected);
    ASSERT_EQ(take(connected.size()), Arrival::Kind::link_up);

    send(3);
    EXPECT_EQ(link.packets_taken(), 3u);
    // Still in the transmit path: not taken yet.
    line.hold_output = true;
    send(2);
    EXPECT_EQ(link.packets_taken(), 3u);
    line.drain();
    line.hold_output = false;
    EXPECT_EQ(link.packets_taken(), 5u);

    // The controller begins to say that the link ended; what leaves the
    // line while the text is read reaches no server.
    line.feed(disconnected);
    take(5);
    send(2);
    EXPECT_EQ(link.packets_taken(), 5u);
    ASSERT_EQ(take(disconnected.size()), Arrival::Kind::link_down);
    send(1);
    EXPECT_EQ(link.packets_taken(), 5u);

    // The next link counts afresh.
    line.feed(connected);
    ASSERT_EQ(take(connected.size()), Arrival::Kind::link_up);
    EXPECT_EQ(link.packets_taken(), 0u);
    send(1);
    EXPECT_EQ(link.packets_taken(), 1u);
}

}  // namespace
}  // namespace qorval
