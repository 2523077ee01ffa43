// SPDX-License-Identifier: MIT
// The simulated KISS TNC as a KISS client sees it: its radio set by KISS
// commands, frames of other ports and bad escapes dropped, and the
// satellite's AX.25 end behind its air as strict as the procedures: it
// takes SABME (DM from a server of version 2.0), I-frames in sequence with
// one REJ for a gap, answers polls, ends the link on an N(R) it never sent
// and answers DISC. It answers XID as a real modem does and with SREJ
// agreed asks for each missing frame as that modem does; the faults of its
// end come when asked for and not otherwise.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "ax25/xid.h"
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
        tnc.reset();
        sat = std::make_unique<Satellite>(server);
        tnc = std::make_unique<KissTnc>(o, sat.get());
        now = 0;
        decoder = kiss::Decoder{};
        heard.clear();
    }
    void kiss(std::uint8_t type, const Bytes& data) {
        const Bytes b = kiss::encode(type, data);
        tnc->from_client(b.data(), b.size());
    }
    // A frame of ours to the server: "SABME cmd P", "I s0 r0" and so on.
    void send(ax25::Type type, bool pf = false, int ns = 0, int nr = 0, Bytes info = {},
              ax25::Modulus m = ax25::Modulus::one_two_eight, bool response = false) {
        ax25::Frame f;
        f.destination = *ax25::parse_address("QQ9BBS-12");
        f.source = *ax25::parse_address("QQ1ABC");
        f.type = type;
        f.role = response || type == ax25::Type::UA || type == ax25::Type::DM ? ax25::Role::response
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
                    if (f.type == ax25::Type::I || f.type == ax25::Type::RR ||
                        f.type == ax25::Type::RNR || f.type == ax25::Type::REJ ||
                        f.type == ax25::Type::SREJ)
                        s += " r" + std::to_string(f.nr);
                    out.push_back(s);
                    heard.push_back(f);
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
    std::vector<ax25::Frame> heard;  // every frame passed up, decoded

    // A link set up by SABME, the LOGIN_RESP acknowledged, and XID offered
    // with `offer` if there is one.
    void link_up(std::optional<ax25::Reject> offer = ax25::Reject::multi_srej) {
        send(ax25::Type::SABME, true);
        ASSERT_EQ(run(1000), (std::vector<std::string>{"UA F", "I s0 r0"}));
        send(ax25::Type::RR, false, 0, 1, {}, ax25::Modulus::one_two_eight, true);
        if (!offer) return;
        ax25::XidParameters ours;
        ours.reject = *offer;
        ours.modulus = ax25::Modulus::one_two_eight;
        ours.window_rx = 32;
        send(ax25::Type::XID, true, 0, 0, ax25::encode_xid(ours, false));
    }
    // The information field of the last frame of `type` passed up.
    Bytes info_of(ax25::Type type) const {
        for (auto it = heard.rbegin(); it != heard.rend(); ++it)
            if (it->type == type) return it->info;
        return {};
    }
};

using S = std::vector<std::string>;

// The frames of a run but the satellite's own I-frames (its answers to
// what it took, which are not the point of a table of S-frames).
S s_frames(const S& frames) {
    S out;
    for (const std::string& f : frames)
        if (f.rfind("I ", 0) != 0) out.push_back(f);
    return out;
}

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
    KissTncOptions o;
    o.server_rej_only = true;
    make(o);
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
    KissTncOptions o;
    o.server_rej_only = true;
    make(o);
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

// XID is answered as the real modem answers it: the lower reject of the two
// sides (multi-SREJ named alone), its receive window at most 63; a REJ-only
// peer keeps REJ, a peer that ignores XID says nothing (and keeps the SREJ
// a SABME link starts with, as the real modem uses it unasked), a 2.0 peer
// FRMR.
TEST_F(KissTncTest, XidIsAnsweredAsARealModemAnswersIt) {
    const struct {
        const char* name;
        std::optional<ax25::Reject> offer;
        bool rej_only, ignores;
        std::vector<std::string> answer;
        ax25::Reject agreed;
        std::uint8_t functions;  // the first byte of PI 3 in the answer
    } cases[] = {
        {"multi-SREJ offered",
         ax25::Reject::multi_srej,
         false,
         false,
         {"XID F"},
         ax25::Reject::multi_srej,
         0x80},
        {"SREJ offered", ax25::Reject::srej, false, false, {"XID F"}, ax25::Reject::srej, 0x84},
        {"REJ offered", ax25::Reject::rej, false, false, {"XID F"}, ax25::Reject::rej, 0x82},
        {"a REJ-only peer",
         ax25::Reject::multi_srej,
         true,
         false,
         {"XID F"},
         ax25::Reject::rej,
         0x82},
        // It keeps the SREJ a SABME link starts with.
        {"a peer that ignores XID",
         ax25::Reject::multi_srej,
         false,
         true,
         {},
         ax25::Reject::srej,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KissTncOptions o;
        o.server_rej_only = c.rej_only;
        o.server_ignores_xid = c.ignores;
        make(o);
        heard.clear();
        ASSERT_NO_FATAL_FAILURE(link_up(c.offer));
        EXPECT_EQ(run(1000), c.answer);
        EXPECT_EQ(tnc->srej_used(), c.agreed != ax25::Reject::rej);
        if (c.answer.empty()) continue;
        const Bytes field = info_of(ax25::Type::XID);
        ax25::XidParameters answer;
        ASSERT_EQ(ax25::parse_xid(field, answer), ax25::XidError::ok);
        ASSERT_TRUE(answer.window_rx);
        EXPECT_LE(*answer.window_rx, 63u);
        bool found = false;
        for (std::size_t at = 4; at + 2 < field.size(); at += 2u + field[at + 1])
            if (field[at] == 3) {
                found = true;
                EXPECT_EQ(field[at + 2], c.functions);
            }
        EXPECT_TRUE(found);
    }
}

TEST_F(KissTncTest, AServerOfVersionTwoAnswersXidWithFrmr) {
    KissTncOptions o;
    o.server_v2_0 = true;
    make(o);
    send(ax25::Type::SABM, true, 0, 0, {}, ax25::Modulus::eight);
    EXPECT_EQ(run(1000, ax25::Modulus::eight), (S{"UA F", "I s0 r0"}));
    ax25::XidParameters ours;
    ours.reject = ax25::Reject::srej;
    send(ax25::Type::XID, true, 0, 0, ax25::encode_xid(ours, false), ax25::Modulus::eight);
    EXPECT_EQ(run(1000, ax25::Modulus::eight), (S{"FRMR F"}));
    EXPECT_FALSE(tnc->srej_used());
}

// With SREJ (from the start of a SABME link, as the real modem, or agreed
// by XID) a gap costs the missing frames alone: each is asked for
// once, F on the one for V(R); a poll hears them all asked for again (with
// multi-SREJ in one frame); once they come, everything kept is taken and
// acknowledged at once, with no REJ at all.
TEST_F(KissTncTest, WithSrejEachMissingFrameIsAskedForAndTheRestKept) {
    const std::optional<ax25::Reject> offers[] = {std::nullopt, ax25::Reject::srej,
                                                  ax25::Reject::multi_srej};
    for (const std::optional<ax25::Reject> reject : offers) {
        SCOPED_TRACE(reject ? ax25::reject_name(*reject) : "no XID");
        make();
        ASSERT_NO_FATAL_FAILURE(link_up(reject));
        if (reject) {
            EXPECT_EQ(run(1000), (S{"XID F"}));
        }
        for (int ns : {0, 2, 3, 5, 6}) send(ax25::Type::I, false, ns, 1, packet(2, 10));
        EXPECT_EQ(s_frames(run(1000)), (S{"SREJ F r1", "SREJ r4"}));
        EXPECT_EQ(tnc->most_kept(), 4u);

        send(ax25::Type::RR, true, 0, 1);
        if (reject == ax25::Reject::multi_srej) {
            EXPECT_EQ(s_frames(run(1000)), (S{"SREJ F r1"}));
            EXPECT_EQ(info_of(ax25::Type::SREJ), (Bytes{4 << 1}));
        } else {
            EXPECT_EQ(s_frames(run(1000)), (S{"SREJ F r1", "SREJ r4"}));
        }
        // A frame sent again while it is kept is no new frame.
        send(ax25::Type::I, false, 2, 1, packet(2, 10));
        send(ax25::Type::I, false, 1, 1, packet(2, 10));
        send(ax25::Type::I, false, 4, 1, packet(2, 10));
        EXPECT_EQ(s_frames(run(1000)), (S{"RR r7"}));
        EXPECT_EQ(tnc->rejs_sent(), 0u);
        EXPECT_TRUE(tnc->linked());
    }
}

// An SREJ from the station is that one frame again; without F its N(R)
// acknowledges nothing, so what it left outstanding is still polled for.
TEST_F(KissTncTest, SrejFromTheStationSendsThatFrameAndAcknowledgesOnlyWithF) {
    const struct {
        bool f;
        S after_t1;
    } cases[] = {
        {false, {"RR P r0"}},
        {true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.f ? "F" : "no F");
        KissTncOptions o;
        o.server_t1_ms = 3000;
        make(o);
        send(ax25::Type::SABME, true);
        ASSERT_EQ(run(1000), (S{"UA F", "I s0 r0"}));
        ax25::XidParameters ours;
        ours.reject = ax25::Reject::srej;
        send(ax25::Type::XID, true, 0, 0, ax25::encode_xid(ours, false));
        ASSERT_EQ(run(1000), (S{"XID F"}));
        // LOGIN_RESP (N(S) 0) asked for again: only it comes.
        send(ax25::Type::SREJ, c.f, 0, 0, {}, ax25::Modulus::one_two_eight, true);
        EXPECT_EQ(run(1000), (S{"I s0 r0"}));
        // N(R) 1 names a frame never sent: with F it acknowledges N(S) 0.
        send(ax25::Type::SREJ, c.f, 0, 1, {}, ax25::Modulus::one_two_eight, true);
        EXPECT_EQ(run(3500), c.after_t1);
    }
}

// A poll of the satellite's whose answer is lost: an acknowledgement of
// everything heard in between ends nothing, its T1 runs on and it polls
// again; only the answer ends the recovery.
TEST_F(KissTncTest, OnlyTheAnswerToItsPollEndsTheSatellitesRecovery) {
    KissTncOptions o;
    o.server_t1_ms = 3000;
    make(o);
    send(ax25::Type::SABME, true);
    ASSERT_EQ(run(1000), (S{"UA F", "I s0 r0"}));
    EXPECT_EQ(run(4000), (S{"RR P r0"}));
    send(ax25::Type::RR, false, 0, 1, {}, ax25::Modulus::one_two_eight, true);
    EXPECT_EQ(run(3000), (S{"RR P r0"}));
    send(ax25::Type::RR, true, 0, 1, {}, ax25::Modulus::one_two_eight, true);
    EXPECT_EQ(run(10000), (S{}));
}

// Each fault of the satellite's end as the station hears it.
TEST_F(KissTncTest, TheFaultsOfTheSatellitesEnd) {
    {
        SCOPED_TRACE("a UA held back");
        KissTncOptions o;
        o.ua_delay_ms = 3500;
        make(o);
        send(ax25::Type::SABME, true);
        EXPECT_EQ(run(3400), (S{}));
        EXPECT_EQ(run(1000), (S{"UA F", "I s0 r0"}));
    }
    {
        SCOPED_TRACE("every UA twice");
        KissTncOptions o;
        o.duplicate_ua = true;
        make(o);
        send(ax25::Type::SABME, true);
        EXPECT_EQ(run(1000), (S{"UA F", "UA F", "I s0 r0"}));
    }
    {
        SCOPED_TRACE("DM after the UA");
        KissTncOptions o;
        o.dm_after_ua = true;
        make(o);
        send(ax25::Type::SABME, true);
        EXPECT_EQ(run(1000), (S{"UA F", "DM"}));
        EXPECT_FALSE(tnc->linked());
    }
    {
        SCOPED_TRACE("SABME ignored");
        KissTncOptions o;
        o.ignores_sabme = true;
        make(o);
        send(ax25::Type::SABME, true);
        EXPECT_EQ(run(1000), (S{}));
        send(ax25::Type::SABM, true, 0, 0, {}, ax25::Modulus::eight);
        EXPECT_EQ(run(1000, ax25::Modulus::eight), (S{"UA F", "I s0 r0"}));
        EXPECT_EQ(tnc->sabmes_heard(), 1u);
        EXPECT_EQ(tnc->sabms_heard(), 1u);
    }
    {
        SCOPED_TRACE("one N(R) outside the window");
        KissTncOptions o;
        o.bad_nr_after = 2;
        make(o);
        ASSERT_NO_FATAL_FAILURE(link_up(std::nullopt));
        send(ax25::Type::I, false, 0, 1, packet(2, 10));
        EXPECT_EQ(run(50), (S{}));
        send(ax25::Type::I, false, 1, 1, packet(2, 10));
        send(ax25::Type::I, false, 2, 1, packet(2, 10));
        const S heard_now = run(1000);
        EXPECT_EQ(std::count(heard_now.begin(), heard_now.end(), "RR r66"), 1)
            << ::testing::PrintToString(heard_now);
        EXPECT_EQ(heard_now.back(), "RR r3");
    }
    {
        SCOPED_TRACE("a REJ storm");
        KissTncOptions o;
        o.rej_storm_per_s = 500;
        o.rej_storm_for_ms = 1000;
        make(o);
        send(ax25::Type::SABME, true);
        const S frames = run(2000);
        // 500 in its second, whatever the air could carry, for where the
        // satellite stands; then no more.
        EXPECT_EQ(std::count(frames.begin(), frames.end(), "REJ r0"), 500);
        EXPECT_EQ(tnc->rejs_sent(), 500u);
        EXPECT_EQ(tnc->storm_gaps(), 1u);
        run(3000);
        EXPECT_EQ(tnc->rejs_sent(), 500u);
    }
    {
        SCOPED_TRACE("a TNC that stops reading");
        KissTncOptions o;
        o.stop_reading_at_ms = 1000;
        o.stop_reading_for_ms = 2000;
        make(o);
        EXPECT_TRUE(tnc->reading());
        run(1000);
        EXPECT_FALSE(tnc->reading());
        run(1999);
        EXPECT_FALSE(tnc->reading());
        run(1);
        EXPECT_TRUE(tnc->reading());
    }
}

}  // namespace
}  // namespace qorval::sim
