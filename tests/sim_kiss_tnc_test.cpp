// SPDX-License-Identifier: MIT
// The simulated KISS TNC as a KISS client sees it: its radio set by KISS
// commands, frames of other ports and bad escapes dropped, and the
// satellite's AX.25 end behind its air as strict as the procedures: it
// takes SABME (DM from a server of version 2.0), I-frames in sequence with
// one REJ for a gap, answers polls, ends the link on an N(R) it never sent
// and answers DISC.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "ftl0/packets.h"
#include "kiss/framing.h"
#include "sim/kiss_tnc.h"
#include "sim/satellite.h"
#include "support/harness.h"

namespace qorval::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

class KissTncTest : public ::testing::Test {
public:
    KissTncTest() { server.dir = dir.path() / "server"; }

    void make(KissTncOptions o = {}) {
        o.bbstat_interval_ms = 0;
        o.full_duplex = true;  // no random channel access in these tables
        sat = std::make_unique<Satellite>(server);
        tnc = std::make_unique<KissTnc>(o, sat.get());
    }
    void kiss(std::uint8_t type, const Bytes& data) {
        const Bytes b = kiss::encode(type, data);
        tnc->from_client(b.data(), b.size());
    }
    // A frame of ours to the server: "SABME cmd P", "I s0 r0" and so on.
    void send(ax25::Type type, bool pf = false, int ns = 0, int nr = 0, Bytes info = {},
              ax25::Modulus m = ax25::Modulus::one_two_eight) {
        ax25::Frame f;
        f.destination = *ax25::parse_address("QQ9BBS-12");
        f.source = *ax25::parse_address("QQ1ABC");
        f.type = type;
        f.role = type == ax25::Type::UA || type == ax25::Type::DM ? ax25::Role::response
                                                                  : ax25::Role::command;
        f.pf = pf;
        f.ns = static_cast<std::uint8_t>(ns);
        f.nr = static_cast<std::uint8_t>(nr);
        f.pid = ax25::pid_none;
        Bytes b;
        ax25::encode_into(b, f, info, m);
        kiss(0x00, b);
    }
    // Time on; what the TNC passed up, each as the trace would name it.
    std::vector<std::string> run(std::uint64_t ms, ax25::Modulus m = ax25::Modulus::one_two_eight) {
        now += ms;
        tnc->advance(now);
        std::uint8_t buf[4096];
        std::vector<std::string> out;
        while (std::size_t k = tnc->to_client(buf, sizeof buf)) {
            for (std::size_t at = 0; at < k;) {
                std::size_t taken = 0;
                kiss::Received r;
                if (decoder.feed(buf + at, k - at, taken, r) == kiss::Decoder::Result::frame) {
                    ax25::Frame f;
                    EXPECT_EQ(ax25::decode(r.data.data(), r.data.size(), f, m), ax25::Error::ok);
                    std::string s = ax25::type_name(f.type);
                    if (f.pf) s += f.role == ax25::Role::response ? " F" : " P";
                    if (f.type == ax25::Type::I) s += " s" + std::to_string(f.ns);
                    if (f.type != ax25::Type::UA && f.type != ax25::Type::DM &&
                        f.type != ax25::Type::DISC)
                        s += " r" + std::to_string(f.nr);
                    out.push_back(s);
                }
                at += taken;
            }
        }
        return out;
    }
    Bytes packet(std::uint8_t type, std::size_t body) {
        Bytes p(2 + body, 0);
        ftl0_header(p.data(), type, static_cast<std::uint16_t>(body));
        return p;
    }

    test::ScratchDir dir;
    ServerOptions server;
    std::unique_ptr<Satellite> sat;
    std::unique_ptr<KissTnc> tnc;
    kiss::Decoder decoder;
    std::uint64_t now = 0;
};

using S = std::vector<std::string>;

TEST_F(KissTncTest, KissCommandsSetTheRadioAndStrangeFramesAreDropped) {
    make();
    kiss(0x01, {10});
    kiss(0x02, {200});
    kiss(0x03, {5});
    kiss(0x05, {1});
    kiss(0x15, {1});  // another port
    kiss(0x07, {1});  // no such command
    kiss(0x01, {});   // a command without its value
    const Bytes bad = {0xC0, 0x00, 0xDB, 0x41, 0xC0};
    tnc->from_client(bad.data(), bad.size());
    kiss(0xFF, {});
    EXPECT_EQ(tnc->commands(), (S{"TXDELAY 10", "PERSIST 200", "SLOTTIME 5", "FULLDUP 1", "exit"}));
    EXPECT_EQ(tnc->options().txdelay_ms, 100u);
    EXPECT_EQ(tnc->options().slottime_ms, 50u);
    EXPECT_EQ(tnc->frames_dropped(), 4u);
}

TEST_F(KissTncTest, TheSatellitesEndTakesTheLinkAsStrictlyAsTheProcedures) {
    make();
    send(ax25::Type::SABME, true);
    EXPECT_EQ(run(1000), (S{"UA F", "I s0 r0"}));  // and LOGIN_RESP
    EXPECT_TRUE(tnc->linked());

    // In sequence, then a gap: one REJ, the rest discarded.
    send(ax25::Type::I, false, 0, 1, packet(2, 10));
    send(ax25::Type::I, false, 2, 1, packet(2, 10));
    send(ax25::Type::I, false, 3, 1, packet(2, 10));
    // The REJ, and the satellite's answer to the packet it took.
    EXPECT_EQ(run(1000), (S{"REJ r1", "I s1 r1"}));
    EXPECT_EQ(tnc->rejs_sent(), 1u);
    // The poll is answered with where it stands.
    send(ax25::Type::RR, true, 0, 1);
    EXPECT_EQ(run(1000), (S{"RR F r1"}));
    // An acknowledgement of what it never sent ends the link.
    send(ax25::Type::RR, false, 0, 5);
    EXPECT_EQ(run(1000), (S{"DM"}));
    EXPECT_FALSE(tnc->linked());
    // Without a link (and so modulo 8), a polled command hears DM.
    send(ax25::Type::I, true, 0, 0, packet(2, 1), ax25::Modulus::eight);
    EXPECT_EQ(run(1000), (S{"DM F"}));
}

TEST_F(KissTncTest, AServerOfVersionTwoRefusesSabmeAndTakesSabm) {
    KissTncOptions o;
    o.server_v2_0 = true;
    make(o);
    send(ax25::Type::SABME, true);
    EXPECT_EQ(run(1000), (S{"DM F"}));
    send(ax25::Type::SABM, true);
    EXPECT_EQ(run(1000, ax25::Modulus::eight), (S{"UA F", "I s0 r0"}));
    send(ax25::Type::DISC, true, 0, 0, {}, ax25::Modulus::eight);
    EXPECT_EQ(run(1000, ax25::Modulus::eight), (S{"UA F"}));
    EXPECT_FALSE(tnc->linked());
}

TEST_F(KissTncTest, TheAirLosesAndMutes) {
    make();
    tnc->mute(true);
    send(ax25::Type::SABME, true);
    EXPECT_EQ(run(2000), (S{}));
    tnc->mute(false);
    tnc->lose_station_i_frames({0});
    send(ax25::Type::SABME, true);
    EXPECT_EQ(run(1000), (S{"UA F", "I s0 r0"}));
    send(ax25::Type::I, false, 0, 1, packet(2, 10));  // lost on the air
    send(ax25::Type::I, false, 1, 1, packet(2, 10));
    EXPECT_EQ(run(1000), (S{"REJ r0"}));
    EXPECT_EQ(tnc->station_i_frames(), 2u);
}

}  // namespace
}  // namespace qorval::sim
