// SPDX-License-Identifier: MIT
// The simulated satellite as a station of a soundcard TNC, against a TNC
// played by the test over an in-memory stream: what it sends for each frame
// the TNC gives it and for the passing of time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agw/frame.h"
#include "ax25/frame.h"
#include "ftl0/packets.h"
#include "ftl0/pfh.h"
#include "sim/agw_station.h"
#include "support/harness.h"

namespace qorval::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The TNC's side of the connection.
class FakeTnc : public agw::Stream {
public:
    // Hands over at most n bytes from the front and returns 0 once nothing is waiting. It doesn't
    // look at is_open, so bytes queued before a close can still be read.
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        n = std::min(n, to_station.size());
        std::copy_n(to_station.begin(), n, buf);
        to_station.erase(to_station.begin(), to_station.begin() + static_cast<long>(n));
        return n;
    }
    // All or nothing: an open stream takes the full n bytes, a closed one takes none and returns
    // 0.
    std::size_t write(const std::uint8_t* buf, std::size_t n) override {
        if (!is_open) return 0;
        from_station.insert(from_station.end(), buf, buf + n);
        return n;
    }
    bool open() const override { return is_open; }
    const std::string& reason() const override { return why; }
    // There is no descriptor to wait on; the tests move the station themselves through run().
    int poll_fd() const override { return -1; }

    void give(const agw::Frame& f) {
        Bytes b = agw::encode(f);
        to_station.insert(to_station.end(), b.begin(), b.end());
    }
    // The frames the station sent since the last call.
    std::vector<agw::Frame> sent() {
        // The reader lives for one call only and the buffer is emptied with it, so a frame half
        // written at this point would be lost; the pending() check below turns that into a test
        // failure.
        agw::FrameReader r;
        r.feed(from_station.data(), from_station.size());
        from_station.clear();
        std::vector<agw::Frame> out;
        agw::Frame f;
        while (r.next(f) == agw::FrameReader::Result::frame) out.push_back(f);
        EXPECT_EQ(r.pending(), 0u) << "a frame cut short";
        return out;
    }

    Bytes to_station, from_station;
    bool is_open = true;
    std::string why = "closed by the TNC";
};

agw::Frame frame(char kind, const std::string& from, const std::string& to, Bytes data = {}) {
    agw::Frame f = agw::make_frame(kind, from, to, std::move(data));
    if (kind == 'D') f.pid = agw::pid_plain;
    return f;
}

Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    // The closing zero byte is part of the data, both in the TNC's link notices and in the info
    // field a broadcast is compared with.
    b.push_back(0);
    return b;
}

// The status text of the one frame sent, a broadcast.
std::string status(const std::vector<agw::Frame>& frames) {
    // Failures come back as words, not as an assertion, so that the caller's EXPECT_EQ prints them
    // in place of the status it wanted.
    if (frames.size() != 1 || frames[0].kind != 'K') return "not one K frame";
    ax25::Frame ui;
    if (agw::decode_raw(frames[0].data, ui) != ax25::Error::ok) return "not AX.25";
    return ax25::status_text(ui, *ax25::parse_address("QQ9BBS-12")).value_or("not a status");
}

std::string kinds(const std::vector<agw::Frame>& frames) {
    std::string k;
    for (const auto& f : frames) k.push_back(f.kind);
    return k;
}

Bytes upload_cmd(std::uint32_t length) {
    // Two header bytes and the 8 data bytes announced in the header.
    Bytes f(10);
    ftl0_header(f.data(), UPLOAD_CMD, 8);
    upload_cmd::set_continue_file_no(f.data(), 0);
    upload_cmd::set_file_length(f.data(), length);
    return f;
}

class AgwStationTest : public ::testing::Test {
protected:
    AgwStationTest() {
        server.dir = dir.path() / "server";
        server.silence_ms = 60000;
        server.broadcast.on = false;  // its own tests below
    }

    // A station registered and listening (its first broadcast taken).
    void start(StationOptions o = {}) {
        station =
            std::make_unique<AgwStation>(tnc, *(sat = std::make_unique<Satellite>(server)), o);
        // The first advance sends the opening query and the registration, before the TNC has said
        // anything.
        run(0);
        auto first = tnc.sent();
        ASSERT_EQ(kinds(first), "RX");
        EXPECT_EQ(first[1].call_from, "QQ9BBS-12");
        // A data byte of 1 accepts the registration, 0 refuses it. The first broadcast follows at
        // once, still at time 0, so later intervals count from there.
        tnc.give(frame('X', "QQ9BBS-12", "", {1}));
        run(0);
        ASSERT_EQ(kinds(tnc.sent()), "K");
    }
    // QQ1ABC links; returns what the station sent for it.
    std::vector<agw::Frame> link() {
        tnc.give(frame('C', "QQ1ABC", "QQ9BBS-12", text("*** CONNECTED To Station QQ1ABC\r")));
        // Time stands still here: the station only reads what was given. Its 'Y' query for the
        // outstanding frames is left for the test to answer.
        run(now);
        return tnc.sent();
    }
    void run(std::uint64_t t) {
        now = t;
        station->advance(now);
    }

    test::ScratchDir dir;
    ServerOptions server;
    FakeTnc tnc;
    // Members are destroyed in reverse order, so the station goes before the satellite and the
    // stream it was built on. Keep it declared last of the three.
    std::unique_ptr<Satellite> sat;
    std::unique_ptr<AgwStation> station;
    std::uint64_t now = 0;
};

TEST_F(AgwStationTest, BroadcastsItsStatusRawAtTheIntervalWhileNoStationIsLinked) {
    StationOptions o;
    o.bbstat_interval_ms = 4000;
    o.radio_port = 1;
    start(o);
    // One millisecond short of the interval, counted from the broadcast start() took at time 0.
    run(3999);
    EXPECT_TRUE(tnc.sent().empty());
    run(4000);
    auto sent = tnc.sent();
    ASSERT_EQ(kinds(sent), "K");
    EXPECT_EQ(sent[0].port, 1);
    ASSERT_FALSE(sent[0].data.empty());
    ax25::Frame ui;
    ASSERT_EQ(agw::decode_raw(sent[0].data, ui), ax25::Error::ok);
    EXPECT_EQ(ui.type, ax25::Type::UI);
    EXPECT_EQ(ui.control, 0x03);
    EXPECT_EQ(ui.pid, 0xF0);
    EXPECT_EQ(ui.info, text("Open: A"));
    EXPECT_EQ(ax25::status_text(ui, *ax25::parse_address("QQ9BBS-12")), "Open: A");

    // A linked station is listed, though not before an interval passed
    // since its link came up; its link's end is told at once.
    run(5000);
    // Linking at 5000 moves the broadcast that was due at 8000 to 5000 + 4000 = 9000, hence
    // silence at 8999.
    link();
    tnc.give(frame('Y', "QQ9BBS-12", "QQ1ABC", agw::u32_data(0)));
    run(8999);
    EXPECT_EQ(kinds(tnc.sent()), "");
    run(9000);
    EXPECT_EQ(status(tnc.sent()), "Open: A QQ1ABC");
    tnc.give(frame('d', "QQ1ABC", "QQ9BBS-12", text("*** DISCONNECTED From Station QQ1ABC\r")));
    // The next regular broadcast would be due at 13000; the link's end brings it forward.
    run(9001);
    EXPECT_EQ(status(tnc.sent()), "Open: A");
    EXPECT_EQ(station->linked(), "");
}

TEST_F(AgwStationTest, CanKeepTheAirFreeOfBroadcastsWhileAStationIsLinked) {
    StationOptions o;
    o.bbstat_interval_ms = 1000;
    o.bbstat_while_linked = false;
    start(o);
    link();
    tnc.give(frame('Y', "QQ9BBS-12", "QQ1ABC", agw::u32_data(0)));
    // Nine intervals and more pass without a broadcast.
    run(10000);
    EXPECT_EQ(kinds(tnc.sent()), "");
    EXPECT_EQ(station->next_event_ms(), 10020u);  // the satellite's own timers only
    tnc.give(frame('d', "QQ1ABC", "QQ9BBS-12", text("*** DISCONNECTED From Station QQ1ABC\r")));
    run(10001);
    EXPECT_EQ(status(tnc.sent()), "Open: A");
}

TEST_F(AgwStationTest, ARefusedRegistrationFailsAndSendsNothingMore) {
    // start() can't be used here, because it plays a TNC that accepts the registration.
    station = std::make_unique<AgwStation>(tnc, *(sat = std::make_unique<Satellite>(server)),
                                           StationOptions{});
    run(0);
    tnc.sent();
    tnc.give(frame('X', "QQ9BBS-12", "", {0}));
    run(10);
    EXPECT_TRUE(station->failed());
    EXPECT_EQ(station->why(), "the TNC refused to register QQ9BBS-12");
    // A minute on, the failed station has neither tried to register again nor broadcast.
    run(60000);
    EXPECT_TRUE(tnc.sent().empty());
}

TEST_F(AgwStationTest, SpeaksFtl0OnePacketPerDataFrameWithTheLinkedStationOnly) {
    start();
    auto sent = link();
    ASSERT_EQ(kinds(sent), "YD");  // outstanding frames at link-up, LOGIN_RESP
    EXPECT_EQ(sent[1].call_to, "QQ1ABC");
    EXPECT_EQ(sent[1].pid, agw::pid_plain);
    EXPECT_EQ(ftl0_type(sent[1].data.data()), LOGIN_RESP);
    EXPECT_EQ(station->linked(), "QQ1ABC");

    tnc.give(frame('Y', "QQ9BBS-12", "QQ1ABC", agw::u32_data(0)));
    tnc.give(frame('D', "QQ1ABC", "QQ9BBS-12", upload_cmd(100)));
    run(100);
    sent = tnc.sent();
    ASSERT_EQ(kinds(sent), "D");
    EXPECT_EQ(ftl0_type(sent[0].data.data()), UL_GO_RESP);

    // Another station's data is dropped; its connect is sent away.
    tnc.give(frame('D', "QQ7DEF", "QQ9BBS-12", upload_cmd(100)));
    tnc.give(frame('C', "QQ7DEF", "QQ9BBS-12", text("*** CONNECTED To Station QQ7DEF\r")));
    // A kind of frame the station has no use for: it must neither answer it nor fail over it.
    tnc.give(frame('T', "QQ1ABC", "QQ9BBS-12", {1, 2, 3}));
    run(200);
    sent = tnc.sent();
    // The single 'd' also shows that the stranger's upload command got no answer, since a reply
    // would add a 'D'.
    ASSERT_EQ(kinds(sent), "d");
    EXPECT_EQ(sent[0].call_to, "QQ7DEF");
    EXPECT_EQ(station->linked(), "QQ1ABC");
    EXPECT_FALSE(station->failed());

    // The station connects again over the link the TNC still held: the
    // server starts a new session (LOGIN_RESP again).
    sent = link();
    ASSERT_EQ(kinds(sent), "YD");
    EXPECT_EQ(ftl0_type(sent[1].data.data()), LOGIN_RESP);
}

TEST_F(AgwStationTest, DisconnectsOnlyOnceItsLastPacketsAreAcknowledged) {
    server.silence_ms = 1000;
    StationOptions o;
    o.drain_limit_ms = 10000;
    start(o);
    link();
    // Frames of an earlier link still counted: 3 at link-up.
    tnc.give(frame('Y', "QQ9BBS-12", "QQ1ABC", agw::u32_data(3)));
    run(500);
    EXPECT_EQ(kinds(tnc.sent()), "");
    run(1500);  // silent for a second: the server drops the link
    // Before it disconnects, the station asks how many frames are still outstanding.
    EXPECT_EQ(kinds(tnc.sent()), "Y");
    // One more than the 3 counted at link-up, so a frame of this link is still unacknowledged and
    // no 'd' may follow yet.
    tnc.give(frame('Y', "QQ9BBS-12", "QQ1ABC", agw::u32_data(4)));
    run(1600);
    EXPECT_EQ(kinds(tnc.sent()), "");
    // Nothing was asked 100 ms after the last query; by 200 ms it is asked again.
    run(1700);
    EXPECT_EQ(kinds(tnc.sent()), "Y");
    // Back at the count taken at link-up. That is the mark for done, not zero, as the older frames
    // may never clear.
    tnc.give(frame('Y', "QQ9BBS-12", "QQ1ABC", agw::u32_data(3)));
    run(1710);
    auto sent = tnc.sent();
    ASSERT_EQ(kinds(sent), "d");
    EXPECT_EQ(sent[0].call_to, "QQ1ABC");
    tnc.give(frame('d', "QQ1ABC", "QQ9BBS-12", text("*** DISCONNECTED From Station QQ1ABC\r")));
    run(1720);
    EXPECT_EQ(kinds(tnc.sent()), "K");
}

TEST_F(AgwStationTest, GivesUpWaitingForAcknowledgementsAtTheLimit) {
    server.silence_ms = 1000;
    StationOptions o;
    o.drain_limit_ms = 5000;
    o.poll_ms = 1000;
    // Keeps broadcasts out of the six seconds recorded below.
    o.bbstat_interval_ms = 60000;
    start(o);
    link();
    tnc.give(frame('Y', "QQ9BBS-12", "QQ1ABC", agw::u32_data(0)));
    // The server drops the silent link here. The query this causes stays in the fake's buffer
    // until the loop's first sent() records it.
    run(1000);
    std::string all;
    for (std::uint64_t t = 1000; t <= 6000; t += 100) {
        run(t);
        for (const auto& f : tnc.sent()) {
            all.push_back(f.kind);
            // Always 2 against 0 at link-up, so the link never counts as drained. Queries go out
            // at 1000, 2000, 3000, 4000 and 5000; at 1000 + 5000 = 6000 the limit ends the wait
            // with 'd'.
            if (f.kind == 'Y') tnc.give(frame('Y', "QQ9BBS-12", "QQ1ABC", agw::u32_data(2)));
        }
    }
    EXPECT_EQ(all, "YYYYYd");
}

TEST_F(AgwStationTest, StopsInOrder) {
    start();
    link();
    // Stopping disconnects at once, without waiting for acknowledgements, though the link-up query
    // is still unanswered. The station unregisters with 'x' only after the TNC reports the link's
    // end.
    station->stop(100);
    auto sent = tnc.sent();
    ASSERT_EQ(kinds(sent), "d");
    EXPECT_FALSE(station->stopped());
    tnc.give(frame('d', "QQ1ABC", "QQ9BBS-12", text("*** DISCONNECTED From Station QQ1ABC\r")));
    run(200);
    EXPECT_EQ(kinds(tnc.sent()), "x");
    EXPECT_TRUE(station->stopped());
    EXPECT_FALSE(station->failed());
}

TEST_F(AgwStationTest, ALostOrGarbledStreamFailsWithTheReason) {
    struct Case {
        const char* name;
        std::function<void(FakeTnc&)> fault;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"closed",
         [](FakeTnc& t) {
             t.is_open = false;
             t.why = "Connection reset by peer";
         },
         "the connection to the TNC was lost (Connection reset by peer)"},
        {"absurd length",
         [](FakeTnc& t) {
             // A header without data whose length field, low byte first at offset 28, is
             // overwritten: 0x01 in the third byte is 1 << 16 = 65536. It is queued by hand
             // because give() would encode a frame with its true length.
             Bytes h = agw::encode(frame('D', "QQ1ABC", "QQ9BBS-12"));
             h[28] = 0x00;
             h[29] = 0x00;
             h[30] = 0x01;  // 65536 bytes
             t.to_station.insert(t.to_station.end(), h.begin(), h.end());
         },
         "the TNC sent a frame of 65536 data bytes: its stream cannot be read further"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place, which empties both buffers and reopens the stream for the next case.
        tnc = FakeTnc();
        start();
        link();
        c.fault(tnc);
        run(100);
        EXPECT_TRUE(station->failed());
        EXPECT_EQ(station->why(), c.why);
        EXPECT_EQ(station->linked(), "");
    }
}

// Its broadcast side on a real TNC: raw frames switched on with the
// registering, a request heard raw answered raw, and one file frame a
// pass, each after the TNC told it holds no more than two frames.
TEST_F(AgwStationTest, ServesBroadcastRequestsHeardRawAsTheTncsQueueAllows) {
    server.broadcast.on = true;
    server.broadcast.start_time = 1'700'000'000;
    {
        Satellite preloading(server);
        std::string why;
        ASSERT_EQ(preloading.preload(test::pacsat_file(Bytes(300, 'b')), why), 0x100u) << why;
    }
    StationOptions o;
    o.bbstat_interval_ms = 0;
    station = std::make_unique<AgwStation>(tnc, *(sat = std::make_unique<Satellite>(server)), o);
    run(0);
    ASSERT_EQ(kinds(tnc.sent()), "RXk");
    tnc.give(frame('X', "QQ9BBS-12", "", {1}));
    run(10);
    EXPECT_EQ(kinds(tnc.sent()), "");

    const Bytes request = {0x10, 0x00, 0x01, 0x00, 0x00, 0xF4, 0x00};
    ax25::Frame ui;
    ui.source = *ax25::parse_address("QQ1ABC");
    ui.destination = *ax25::parse_address("QQ9BBS-11");
    ui.type = ax25::Type::UI;
    ui.has_pid = true;
    ui.pid = 0xBB;
    Bytes heard = {0};
    ax25::encode_into(heard, ui, request);
    tnc.give(frame('K', "QQ1ABC", "QQ9BBS-11", heard));
    run(20);
    // The answer at once; then a first frame with the queue as last told
    // (nothing), and the question what it holds now.
    auto sent = tnc.sent();
    ASSERT_EQ(kinds(sent), "KKy");
    ax25::Frame answer, chunk;
    ASSERT_EQ(agw::decode_raw(sent[0].data, answer), ax25::Error::ok);
    EXPECT_EQ(answer.destination.text(), "QQ1ABC");
    EXPECT_EQ(std::string(answer.info.begin(), answer.info.end()), "OK QQ1ABC\r");
    ASSERT_EQ(agw::decode_raw(sent[1].data, chunk), ax25::Error::ok);
    EXPECT_EQ(sent[1].call_from, "QQ9BBS-11");
    EXPECT_EQ(sent[1].call_to, "QST-1");
    EXPECT_EQ(chunk.pid, 0xBB);
    // No answer yet: nothing more. Three held: nothing, asked again 10 ms
    // later. Two: the next frame.
    run(500);
    EXPECT_EQ(kinds(tnc.sent()), "");
    tnc.give(frame('y', "", "", agw::u32_data(3)));
    run(505);
    EXPECT_EQ(kinds(tnc.sent()), "");
    run(515);
    EXPECT_EQ(kinds(tnc.sent()), "y");
    tnc.give(frame('y', "", "", agw::u32_data(2)));
    run(516);
    EXPECT_EQ(kinds(tnc.sent()), "Ky");
    tnc.give(frame('y', "", "", agw::u32_data(0)));
    run(517);
    EXPECT_EQ(kinds(tnc.sent()), "K");  // the last of 300 + header bytes: served
    EXPECT_EQ(sat->broadcast().listed(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qorval::sim
