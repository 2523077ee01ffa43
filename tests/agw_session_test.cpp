// SPDX-License-Identifier: MIT
// The AGW session: a table of frames from the TNC and what each yields, the
// pacing by outstanding frames, the connect and disconnect habits of the
// usual soundcard TNC, and the connection lost.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "agw/frame.h"
#include "agw/session.h"
#include "agw/stream.h"
#include "ax25/frame.h"

namespace qorval::agw {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = SessionEvent::Kind;

// The TNC's end is the test.
class FakeStream : public Stream {
public:
    std::deque<std::uint8_t> incoming;
    Bytes written;
    bool is_open = true;
    std::string why = "closed by the TNC";
    std::size_t accept = SIZE_MAX;  // bytes write() takes at a time

    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        std::size_t k = 0;
        while (k < n && !incoming.empty()) {
            buf[k++] = incoming.front();
            incoming.pop_front();
        }
        return k;
    }
    std::size_t write(const std::uint8_t* buf, std::size_t n) override {
        if (!is_open) return 0;
        n = std::min(n, accept);
        written.insert(written.end(), buf, buf + n);
        return n;
    }
    bool open() const override { return is_open || !incoming.empty(); }
    const std::string& reason() const override { return why; }
    int poll_fd() const override { return -1; }
};

Bytes text0(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

Bytes raw(const std::string& from, const std::string& to, const std::string& info) {
    Bytes d{0};
    const Bytes ax = ax25::encode_ui(*ax25::parse_address(from), *ax25::parse_address(to),
                                     Bytes(info.begin(), info.end()));
    d.insert(d.end(), ax.begin(), ax.end());
    return d;
}

class SessionTest : public ::testing::Test {
protected:
    SessionTest() : link(tnc, settings()) {}
    static SessionSettings settings() {
        SessionSettings s;
        s.mycall = "QQ1ABC";
        s.bbscall = "QQ9BBS-12";
        s.window = 3;
        return s;
    }
    void feed(const Frame& f) {
        const Bytes b = encode(f);
        tnc.incoming.insert(tnc.incoming.end(), b.begin(), b.end());
    }
    void feed_bytes(const Bytes& b) { tnc.incoming.insert(tnc.incoming.end(), b.begin(), b.end()); }
    std::vector<SessionEvent> arrivals() {
        std::vector<SessionEvent> out;
        for (int i = 0; i < 100; ++i) {
            SessionEvent a = link.poll(now);
            if (a.kind == K::none) break;
            out.push_back(a);
        }
        return out;
    }
    // What qorval sent since the last look.
    std::vector<Frame> sent() {
        reader.feed(tnc.written.data(), tnc.written.size());
        tnc.written.clear();
        std::vector<Frame> out;
        Frame f;
        while (reader.next(f) == FrameReader::Result::frame) out.push_back(f);
        return out;
    }
    static std::string kinds(const std::vector<Frame>& fs) {
        std::string s;
        for (const auto& f : fs) s += f.kind;
        return s;
    }
    void up(std::uint32_t baseline = 0) {
        link.connect();
        feed(make_frame('C', "QQ9BBS-12", "QQ1ABC",
                        text0("*** CONNECTED With Station QQ9BBS-12\r")));
        ASSERT_EQ(arrivals().size(), 1u);
        ASSERT_EQ(kinds(sent()), "CY");
        feed(make_frame('Y', "QQ1ABC", "QQ9BBS-12", u32_data(baseline)));
        ASSERT_TRUE(arrivals().empty());
    }
    void answer_y(std::uint32_t value) {
        feed(make_frame('Y', "QQ1ABC", "QQ9BBS-12", u32_data(value)));
    }

    FakeStream tnc;
    Session link;
    FrameReader reader;
    std::uint32_t now = 1000;
};

TEST(RadioPorts, AreReadFromThePortList) {
    struct Case {
        std::string list;
        std::optional<unsigned> count;
        std::vector<std::string> names;
    } table[] = {
        {"2;Port1 first radio;Port2 second;", 2, {"Port1 first radio", "Port2 second"}},
        {"1;Port1 9600 bit/s;", 1, {"Port1 9600 bit/s"}},
        {"1;Port1", 1, {"Port1"}},
        {"3", 3, {}},
        {"0;", 0, {}},
        {"12;;Port2;", 12, {"Port2"}},
        {"", std::nullopt, {}},
        {"Port1;", std::nullopt, {}},
        {"2x;Port1;", std::nullopt, {}},
        {"12345;", std::nullopt, {}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.list);
        const std::optional<RadioPorts> p = radio_ports(c.list);
        ASSERT_EQ(p.has_value(), c.count.has_value());
        if (!p) continue;
        EXPECT_EQ(p->count, *c.count);
        EXPECT_EQ(p->names, c.names);
    }
}

TEST_F(SessionTest, TableOfFramesFromTheTnc) {
    Bytes absurd(header_size, 0);
    absurd[4] = 'D';
    absurd[29] = 0x20;  // 8192 bytes
    Bytes truncated = raw("QQ9BBS-12", "BBSTAT", "Open: A");
    truncated[14] &= 0xFE;  // the source is not the last address
    truncated.resize(18);

    struct Case {
        const char* name;
        bool connected;  // the link is up before the frame
        std::vector<Bytes> in;
        K kind;  // the one arrival, or none
        std::string text;
    } table[] = {
        {"version",
         false,
         {encode(make_frame('R', "", "", u32_pair_data(2005, 127)))},
         K::version,
         ""},
        {"version_short",
         false,
         {encode(make_frame('R', "", "", {1, 0}))},
         K::dropped,
         "AGW frame 'R' of 2 bytes: too short for a version"},
        {"registered", false, {encode(make_frame('X', "QQ1ABC", "", {1}))}, K::registered, ""},
        {"refused", false, {encode(make_frame('X', "QQ1ABC", "", {0}))}, K::refused, ""},
        {"register_answer_empty",
         false,
         {encode(make_frame('X', "QQ1ABC", ""))},
         K::dropped,
         "AGW frame 'X' of 0 bytes: no answer byte"},
        {"status_open",
         false,
         {encode(make_frame('K', "QQ9BBS-12", "BBSTAT",
                            raw("QQ9BBS-12", "BBSTAT", std::string("Open: A QQ7DEF\0", 15))))},
         K::status,
         "QQ9BBS-12>BBSTAT:Open: A QQ7DEF\r"},
        {"status_while_connected",
         true,
         {encode(make_frame('K', "QQ9BBS-12", "BBSTAT", raw("QQ9BBS-12", "BBSTAT", "Full: A")))},
         K::status,
         "QQ9BBS-12>BBSTAT:Full: A\r"},
        {"status_of_another_server",
         false,
         {encode(make_frame('K', "QQ8BBS", "BBSTAT", raw("QQ8BBS", "BBSTAT", "Open: A")))},
         K::none,
         ""},
        {"status_on_the_other_port",
         false,
         {encode(make_frame('K', "QQ9BBS-12", "BBSTAT", raw("QQ9BBS-12", "BBSTAT", "Open: A"), 1))},
         K::none,
         ""},
        {"heard_to_someone_else",
         false,
         {encode(make_frame('K', "QQ9BBS-12", "QQ5XYZ", raw("QQ9BBS-12", "QQ5XYZ", "Open: A")))},
         K::none,
         ""},
        {"raw_truncated_addresses",
         false,
         {encode(make_frame('K', "", "", truncated))},
         K::dropped,
         "AGW frame 'K' of 18 bytes: addresses cut short"},
        {"raw_empty",
         false,
         {encode(make_frame('K', "", ""))},
         K::dropped,
         "AGW frame 'K' of 0 bytes: too short"},
        {"packet",
         true,
         {encode(make_frame('D', "QQ9BBS-12", "QQ1ABC", {0x00, 0x06}))},
         K::packet,
         ""},
        {"packet_calls_reversed_lower_case",
         true,
         {encode(make_frame('D', "qq1abc", "qq9bbs-12", {0x00, 0x06}))},
         K::packet,
         ""},
        {"packet_other_link",
         true,
         {encode(make_frame('D', "QQ8XYZ", "QQ1ABC", {0x00, 0x06}))},
         K::dropped,
         "AGW frame 'D' of 2 bytes: not our link (QQ8XYZ to QQ1ABC)"},
        {"packet_other_port",
         true,
         {encode(make_frame('D', "QQ9BBS-12", "QQ1ABC", {0x00, 0x06}, 1))},
         K::dropped,
         ""},
        {"packet_without_link",
         false,
         {encode(make_frame('D', "QQ9BBS-12", "QQ1ABC", {0x00, 0x06}))},
         K::dropped,
         "AGW frame 'D' of 2 bytes: no link"},
        {"link_down",
         true,
         {encode(make_frame('d', "QQ9BBS-12", "QQ1ABC",
                            text0("*** DISCONNECTED From Station QQ9BBS-12\r")))},
         K::link_down,
         "*** DISCONNECTED From Station QQ9BBS-12"},
        {"link_down_without_link",
         false,
         {encode(make_frame('d', "QQ9BBS-12", "QQ1ABC"))},
         K::dropped,
         ""},
        {"count_short",
         true,
         {encode(make_frame('Y', "QQ1ABC", "QQ9BBS-12", {1}))},
         K::dropped,
         "AGW frame 'Y' of 1 bytes: too short for a count"},
        {"unknown_kind",
         false,
         {encode(make_frame('?', "", ""))},
         K::dropped,
         "AGW frame '?' of 0 bytes: unknown kind"},
        {"control_kind",
         false,
         {encode(make_frame('\x01', "", "", {7}))},
         K::dropped,
         "AGW frame 0x01 of 1 bytes: unknown kind"},
        {"port_list",
         false,
         {encode(make_frame('G', "", "", text0("1;Port1;")))},
         K::ports,
         "1;Port1;"},
        {"monitor_text",
         false,
         {encode(make_frame('U', "QQ9BBS-12", "BBSTAT", text0("Open: A")))},
         K::none,
         ""},
        {"half_a_header", false, {Bytes(20, 0)}, K::none, ""},
        {"absurd_length", true, {absurd}, K::lost, "the TNC sent a frame of 8192 bytes"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        FakeStream s;
        Session l(s, settings());
        if (c.connected) {
            l.connect();
            const Bytes b = encode(make_frame('C', "QQ9BBS-12", "QQ1ABC"));
            s.incoming.assign(b.begin(), b.end());
            ASSERT_EQ(l.poll(now).kind, K::link_up);
        }
        for (const auto& b : c.in) s.incoming.insert(s.incoming.end(), b.begin(), b.end());
        const SessionEvent a = l.poll(now);
        EXPECT_EQ(static_cast<int>(a.kind), static_cast<int>(c.kind));
        if (!c.text.empty()) {
            EXPECT_EQ(a.text, c.text);
        }
        EXPECT_EQ(l.poll(now).kind, K::none);  // one frame, one arrival at most
        EXPECT_FALSE(l.lost() && c.kind != K::lost);
    }
}

TEST_F(SessionTest, StatusIsReadAsEveryLinkReadsIt) {
    struct Case {
        const char* text;
        ServerVerdict verdict;
        std::vector<std::string> stations;
    } table[] = {
        {"Open: A QQ7DEF", ServerVerdict::open, {"QQ7DEF"}},
        {"Open: A QQ7DEF QQ1ABC", ServerVerdict::full, {"QQ7DEF", "QQ1ABC"}},
        {"Full: A", ServerVerdict::full, {}},
        {"Opening soon", ServerVerdict::neither, {}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.text);
        feed(make_frame('K', "QQ9BBS-12", "BBSTAT", raw("QQ9BBS-12", "BBSTAT", c.text)));
        const auto a = arrivals();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].status.verdict, c.verdict);
        EXPECT_EQ(a[0].status.stations, c.stations);
    }
}

TEST_F(SessionTest, StartUpFramesNameOurCall) {
    link.ask_version();
    link.register_call();
    link.raw_frames_on();
    link.unregister_call();
    const auto fs = sent();
    ASSERT_EQ(kinds(fs), "RXkx");
    EXPECT_EQ(fs[1].call_from, "QQ1ABC");
    EXPECT_EQ(fs[1].call_to, "");
    EXPECT_EQ(fs[3].call_from, "QQ1ABC");
    link.connect();
    const auto c = sent();
    ASSERT_EQ(kinds(c), "C");
    EXPECT_EQ(c[0].call_from, "QQ1ABC");
    EXPECT_EQ(c[0].call_to, "QQ9BBS-12");
    EXPECT_EQ(c[0].port, 0);
}

// Raw frames are off while our link is up (the modem would pass every frame
// of it) and on again once it is down: one toggle for each, none for a link
// that never came up for us.
TEST_F(SessionTest, RawFramesAreOffWhileOurLinkIsUp) {
    const Frame down = make_frame('d', "QQ9BBS-12", "QQ1ABC");
    const Frame status =
        make_frame('K', "QQ9BBS-12", "BBSTAT", raw("QQ9BBS-12", "BBSTAT", "Open: A"));
    link.raw_frames_on();
    link.connect();
    EXPECT_EQ(kinds(sent()), "kC");
    feed(make_frame('C', "QQ9BBS-12", "QQ1ABC"));
    ASSERT_EQ(arrivals().size(), 1u);
    EXPECT_EQ(kinds(sent()), "kY");
    link.disconnect();
    arrivals();
    EXPECT_EQ(kinds(sent()), "d");
    feed(down);
    feed(status);  // heard again once the modem has the toggle
    auto a = arrivals();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].kind, K::link_down);
    EXPECT_EQ(a[1].kind, K::status);
    EXPECT_EQ(kinds(sent()), "k");

    // The server ends the link: the same.
    link.connect();
    feed(make_frame('C', "QQ9BBS-12", "QQ1ABC"));
    arrivals();
    EXPECT_EQ(kinds(sent()), "CkY");
    feed(down);
    arrivals();
    EXPECT_EQ(kinds(sent()), "k");

    // A connect that fails, one given up before or after the modem acted on
    // it, a link we did not ask for, the connection lost: no toggle.
    link.connect();
    feed(down);
    arrivals();
    link.connect();
    link.disconnect();
    feed(down);
    arrivals();
    link.connect();
    link.disconnect();
    feed(make_frame('C', "QQ9BBS-12", "QQ1ABC"));
    arrivals();
    feed(down);
    arrivals();
    feed(make_frame('C', "QQ9BBS-12", "QQ1ABC"));
    arrivals();
    feed(down);
    arrivals();
    EXPECT_EQ(kinds(sent()), "CCdCddd");
    link.connect();
    feed(make_frame('C', "QQ9BBS-12", "QQ1ABC"));
    arrivals();
    EXPECT_EQ(kinds(sent()), "CkY");
    tnc.is_open = false;
    feed(down);
    arrivals();
    EXPECT_TRUE(link.lost());
    EXPECT_EQ(kinds(sent()), "");
}

TEST_F(SessionTest, PacesByFramesOutstandingCountedFromLinkUp) {
    link.connect();
    feed(make_frame('C', "QQ9BBS-12", "QQ1ABC"));
    ASSERT_EQ(arrivals().size(), 1u);
    EXPECT_EQ(kinds(sent()), "CY");     // the count at link-up, before anything is sent
    EXPECT_FALSE(link.may_queue(now));  // not yet answered
    EXPECT_EQ(kinds(sent()), "");       // asked just now
    answer_y(5);                        // frames of an earlier link
    arrivals();
    EXPECT_EQ(link.outstanding(), 0u);

    // Each packet is one D and a question, and the next waits for its answer.
    const Bytes packet{0x7E, 0x00, 1, 2, 3};
    for (std::uint32_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(link.may_queue(now)) << i;
        link.queue(packet.data(), packet.size(), now);
        const auto fs = sent();
        ASSERT_EQ(kinds(fs), "DY");
        EXPECT_EQ(fs[0].data, packet);
        EXPECT_EQ(fs[0].pid, pid_plain);
        EXPECT_EQ(fs[0].call_from, "QQ1ABC");
        EXPECT_EQ(fs[0].call_to, "QQ9BBS-12");
        EXPECT_EQ(link.outstanding(), i);
        EXPECT_FALSE(link.may_queue(now)) << "queued before the modem took the last";
        EXPECT_EQ(kinds(sent()), "");
        answer_y(5 + i);  // none acknowledged yet
        arrivals();
        EXPECT_EQ(link.outstanding(), i);
        EXPECT_EQ(link.packets_taken(), 0u);
    }
    EXPECT_FALSE(link.may_queue(now));  // the window of 3 is full
    const std::uint32_t t0 = now;

    // While waiting: before an acknowledgement was seen, a question half of
    // 100 ms after the newest packet, and none while one is unanswered,
    // until it has waited a second.
    EXPECT_FALSE(link.may_queue((now = t0 + 49)));
    EXPECT_EQ(kinds(sent()), "");
    EXPECT_FALSE(link.may_queue((now = t0 + 50)));
    EXPECT_EQ(kinds(sent()), "Y");
    EXPECT_FALSE(link.may_queue((now = t0 + 200)));
    EXPECT_FALSE(link.may_queue((now = t0 + 1049)));
    EXPECT_EQ(kinds(sent()), "");
    EXPECT_FALSE(link.may_queue((now = t0 + 1050)));
    EXPECT_EQ(kinds(sent()), "Y");

    // The answers, in order.
    answer_y(5 + 2);  // one acknowledged; the second question still open
    arrivals();
    EXPECT_EQ(link.outstanding(), 2u);
    EXPECT_EQ(link.packets_taken(), 1u);
    EXPECT_FALSE(link.may_queue((now = t0 + 1150)));
    answer_y(5 + 2);
    arrivals();
    EXPECT_TRUE(link.may_queue((now = t0 + 1150)));
    link.queue(packet.data(), packet.size(), (now = t0 + 1150));
    answer_y(3);  // below the baseline: the old frames went, and ours too
    arrivals();
    EXPECT_EQ(link.outstanding(), 0u);
    EXPECT_EQ(link.packets_taken(), 4u);
    answer_y(4);  // an answer to nothing asked
    arrivals();
    EXPECT_EQ(link.outstanding(), 0u);
    // A count no modem can hold stays within what the status field shows.
    link.queue(packet.data(), packet.size(), (now = t0 + 1200));
    answer_y(0xFFFFFFF0);
    arrivals();
    EXPECT_EQ(link.outstanding(), 9999u);
    EXPECT_EQ(link.packets_taken(), 4u) << "a count going up takes nothing back";
    EXPECT_FALSE(link.may_queue((now = t0 + 1300)));
}

// With a full window the next question goes as soon as an acknowledgement
// can have arrived: half the time the last one took after the newest packet,
// then every quarter of it (at most every 100 ms). Over a few windows the
// time learnt comes down to the modem's, so room is seen within a moment of
// the acknowledgement, with few questions, on a fast radio as on a slow one.
TEST_F(SessionTest, AFullWindowAsksWhenAnAcknowledgementCanHaveArrived) {
    struct Case {
        const char* what;
        std::uint32_t ack_ms;       // the modem counts a window acknowledged this long after
        std::uint32_t seen_within;  // the last window's room seen this long after that
        std::size_t questions;      // at most, for the last window
    };
    const Case cases[] = {
        {"a fast radio", 8, 2, 3},
        {"a 9600 bit/s radio", 4000, 100, 22},
        {"at once", 0, 0, 0},
    };
    const Bytes packet{0x00, 0x01};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeStream s;
        Session l(s, settings());
        std::uint32_t t = 1000, window_at = 0, in_window = 0;
        FrameReader r;
        // The modem: every question answered at once, counting the window
        // outstanding until its acknowledgement.
        const auto answer_questions = [&] {
            r.feed(s.written.data(), s.written.size());
            s.written.clear();
            std::size_t asked = 0;
            for (Frame f; r.next(f) == FrameReader::Result::frame;) {
                if (f.kind != 'Y') continue;
                ++asked;
                const std::uint32_t n = t - window_at < c.ack_ms ? in_window : 0;
                const Bytes y = encode(make_frame('Y', "QQ1ABC", "QQ9BBS-12", u32_data(n)));
                s.incoming.insert(s.incoming.end(), y.begin(), y.end());
            }
            l.poll(t);
            return asked;
        };
        l.connect();
        const Bytes up = encode(make_frame('C', "QQ9BBS-12", "QQ1ABC"));
        s.incoming.assign(up.begin(), up.end());
        ASSERT_EQ(l.poll(t).kind, K::link_up);
        answer_questions();
        std::uint32_t seen = 0;
        std::size_t questions = 0;
        for (int window = 0; window < 8; ++window) {
            window_at = t;
            for (in_window = 1; in_window <= 3; ++in_window) {
                ASSERT_TRUE(l.may_queue(t));
                l.queue(packet.data(), packet.size(), t);
                answer_questions();
            }
            in_window = 3;
            questions = 0;
            for (int ms = 0; !l.may_queue(t) && ms < 20000; ++ms) {
                ++t;
                questions += answer_questions();
            }
            ASSERT_TRUE(l.may_queue(t)) << "window " << window;
            seen = t - window_at - c.ack_ms;
        }
        EXPECT_LE(seen, c.seen_within);
        EXPECT_LE(questions, c.questions);
    }
}

// What the TNC took stays counted once the link is down (an answer after
// it counts nothing), until the next link comes up.
TEST_F(SessionTest, PacketsTakenLastUntilTheNextLink) {
    link.connect();
    feed(make_frame('C', "QQ9BBS-12", "QQ1ABC"));
    arrivals();
    answer_y(0);
    arrivals();
    const Bytes packet{0x7E, 0x00, 1, 2, 3};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(link.may_queue(now));
        link.queue(packet.data(), packet.size(), now);
        answer_y(static_cast<std::uint32_t>(i));  // the one before acknowledged
        arrivals();
    }
    EXPECT_EQ(link.packets_taken(), 1u);
    ASSERT_TRUE(link.may_queue(now));
    link.queue(packet.data(), packet.size(), now);
    sent();
    feed(make_frame('d', "QQ9BBS-12", "QQ1ABC"));
    arrivals();
    answer_y(0);  // the modem forgot the link's frames: none acknowledged
    arrivals();
    EXPECT_EQ(link.packets_taken(), 1u);
    link.connect();
    feed(make_frame('C', "QQ9BBS-12", "QQ1ABC"));
    arrivals();
    EXPECT_EQ(link.packets_taken(), 0u);
}

// Two questions outstanding, each asked after a packet of its own: each
// answer counts what was queued after its own question, the oldest is
// answered first, and the 10 s run from the oldest still open.
TEST_F(SessionTest, TwoQuestionsOutstandingAreEachTakenWithTheirOwnPackets) {
    up();
    const Bytes packet{0x00, 0x01};
    const std::uint32_t t0 = now;
    link.queue(packet.data(), packet.size(), now);               // its question counts 1 packet
    link.queue(packet.data(), packet.size(), (now = t0 + 500));  // and this one 2
    EXPECT_EQ(kinds(sent()), "DYDY");
    EXPECT_EQ(link.outstanding(), 2u);
    answer_y(1);  // the first question: its packet not yet taken
    now = t0 + 9000;
    EXPECT_TRUE(arrivals().empty());
    EXPECT_EQ(link.outstanding(), 2u) << "the second packet was queued after the question";
    EXPECT_EQ(link.packets_taken(), 0u);
    // The second question, from t0 + 500, is now the oldest open one.
    now = t0 + 10000;
    EXPECT_TRUE(arrivals().empty());
    EXPECT_FALSE(link.lost());
    answer_y(1);  // one of the two taken
    now = t0 + 10400;
    EXPECT_TRUE(arrivals().empty());
    EXPECT_EQ(link.outstanding(), 1u);
    EXPECT_EQ(link.packets_taken(), 1u);

    // Unanswered, both: the oldest decides.
    link.queue(packet.data(), packet.size(), (now = t0 + 20000));
    link.queue(packet.data(), packet.size(), (now = t0 + 25000));
    now = t0 + 29999;
    EXPECT_TRUE(arrivals().empty());
    now = t0 + 30000;
    const auto a = arrivals();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, K::lost);
}

// A TNC that leaves its count question unanswered for 10 s while the link
// is up has hung; the questions of a link that went down are not waited for.
TEST_F(SessionTest, ACountQuestionUnansweredForTenSecondsLosesTheTnc) {
    up();
    const Bytes packet{0x00, 0x01};
    link.queue(packet.data(), packet.size(), now);
    const std::uint32_t asked = now;
    EXPECT_EQ(kinds(sent()), "DY");
    now = asked + 9999;
    EXPECT_TRUE(arrivals().empty());
    EXPECT_FALSE(link.lost());
    now = asked + 10000;
    auto a = arrivals();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, K::lost);
    EXPECT_EQ(a[0].text, "no answer to Y within 10 s");

    FakeStream s;
    Session l(s, settings());
    l.connect();
    const Bytes c = encode(make_frame('C', "QQ9BBS-12", "QQ1ABC"));
    s.incoming.assign(c.begin(), c.end());
    ASSERT_EQ(l.poll(now).kind, K::link_up);  // its baseline question goes unanswered
    const Bytes d = encode(make_frame('d', "QQ9BBS-12", "QQ1ABC"));
    s.incoming.assign(d.begin(), d.end());
    ASSERT_EQ(l.poll(now + 10).kind, K::link_down);
    EXPECT_EQ(l.poll(now + 60000).kind, K::none);
    EXPECT_FALSE(l.lost());
}

// With nothing to queue (the verdict awaited) a count question still goes
// every 5 s while the link is up, one at a time, so a TNC that hangs then is
// noticed within 15 s; a link that is down asks nothing.
TEST_F(SessionTest, AnIdleLinkAsksForItsCountEveryFiveSeconds) {
    up();
    const std::uint32_t t0 = now;
    struct Step {
        std::uint32_t at;  // after t0
        bool answer;       // the TNC answers what was asked
        std::string sent;
    } steps[] = {
        {4999, false, ""},   {5000, true, "Y"},  {9999, false, ""},
        {10000, false, "Y"}, {14999, false, ""}, {15000, false, ""},
    };
    for (const Step& st : steps) {
        now = t0 + st.at;
        EXPECT_TRUE(arrivals().empty()) << st.at;
        const std::string k = kinds(sent());
        EXPECT_EQ(k, st.sent) << st.at;
        if (st.answer && !k.empty()) answer_y(0);
    }
    // The question of 10000 is still open at 15000; unanswered for 10 s,
    // the TNC is lost.
    now = t0 + 19999;
    EXPECT_TRUE(arrivals().empty());
    now = t0 + 20000;
    const auto a = arrivals();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, K::lost);

    FakeStream s;
    Session idle(s, settings());
    EXPECT_EQ(idle.poll(t0 + 60000).kind, K::none);
    EXPECT_TRUE(s.written.empty());
}

TEST_F(SessionTest, NothingQueuedWithoutALink) {
    const Bytes packet{0x00, 0x01};
    EXPECT_FALSE(link.may_queue(now));
    link.queue(packet.data(), packet.size(), now);
    EXPECT_EQ(kinds(sent()), "");
    up();
    ASSERT_TRUE(link.may_queue(now));
    link.disconnect();
    EXPECT_EQ(kinds(sent()), "d");
    EXPECT_FALSE(link.may_queue(now));
    // A D arriving while going down is not handed up.
    feed(make_frame('D', "QQ9BBS-12", "QQ1ABC", {0x00, 0x06}));
    auto a = arrivals();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, K::dropped);
    feed(make_frame('d', "QQ9BBS-12", "QQ1ABC"));
    a = arrivals();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, K::link_down);
    EXPECT_EQ(link.outstanding(), 0u);
}

TEST_F(SessionTest, ADisconnectWaitsUntilOurFramesAreAcknowledged) {
    up();
    const Bytes packet{0x00, 0x01};
    link.queue(packet.data(), packet.size(), now);
    answer_y(1);
    arrivals();
    link.queue(packet.data(), packet.size(), now);
    EXPECT_EQ(kinds(sent()), "DYDY");
    answer_y(2);
    arrivals();
    link.disconnect();
    EXPECT_EQ(kinds(sent()), "");  // the modem would drop the two
    now += 100;
    arrivals();
    EXPECT_EQ(kinds(sent()), "Y");
    answer_y(0);
    arrivals();
    // Nothing outstanding: the rest ends at once for the d.
    EXPECT_EQ(link.due_in(now), 0u);
    arrivals();
    EXPECT_EQ(kinds(sent()), "d");

    // A modem that never answers: the d goes after ten seconds all the same.
    FakeStream s;
    Session l(s, settings());
    l.connect();
    const Bytes b = encode(make_frame('C', "QQ9BBS-12", "QQ1ABC"));
    s.incoming.assign(b.begin(), b.end());
    ASSERT_EQ(l.poll(now).kind, K::link_up);
    l.queue(packet.data(), packet.size(), now);
    l.disconnect();
    s.written.clear();
    l.poll(now + 9999);
    reader.reset();
    reader.feed(s.written.data(), s.written.size());
    Frame f;
    std::string k;
    while (reader.next(f) == FrameReader::Result::frame) k += f.kind;
    EXPECT_EQ(k.find('d'), std::string::npos);
    l.poll(now + 10000);
    reader.feed(s.written.data(), s.written.size());
    k.clear();
    while (reader.next(f) == FrameReader::Result::frame) k += f.kind;
    EXPECT_NE(k.find('d'), std::string::npos);
}

TEST_F(SessionTest, DisconnectDuringAConnectIsSentAgainWhenTheLinkComesUp) {
    link.connect();
    link.disconnect();
    EXPECT_EQ(kinds(sent()), "Cd");
    feed(make_frame('C', "QQ9BBS-12", "QQ1ABC"));
    EXPECT_TRUE(arrivals().empty());  // not reported up
    EXPECT_EQ(kinds(sent()), "d");
    EXPECT_FALSE(link.may_queue(now));
    feed(make_frame('d', "QQ9BBS-12", "QQ1ABC"));
    auto a = arrivals();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, K::link_down);

    // A modem that acts on the d at once: just the link down.
    link.connect();
    link.disconnect();
    sent();
    feed(make_frame('d', "QQ9BBS-12", "QQ1ABC"));
    a = arrivals();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, K::link_down);
    EXPECT_EQ(kinds(sent()), "");
}

TEST_F(SessionTest, LinksNotAskedForAreRefused) {
    // Someone else calls us.
    feed(make_frame('C', "QQ5XYZ", "QQ1ABC", text0("*** CONNECTED To Station QQ5XYZ\r")));
    auto a = arrivals();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, K::dropped);
    auto fs = sent();
    ASSERT_EQ(kinds(fs), "d");
    EXPECT_EQ(fs[0].call_from, "QQ1ABC");
    EXPECT_EQ(fs[0].call_to, "QQ5XYZ");
    // The server's link while we asked for none: taken down without a word.
    feed(make_frame('C', "QQ9BBS-12", "QQ1ABC"));
    EXPECT_EQ(arrivals().size(), 1u);
    EXPECT_EQ(kinds(sent()), "d");
    feed(make_frame('d', "QQ9BBS-12", "QQ1ABC"));
    EXPECT_TRUE(arrivals().empty());
}

TEST_F(SessionTest, TheConnectionLost) {
    up();
    tnc.is_open = false;
    auto a = arrivals();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, K::lost);
    EXPECT_EQ(a[0].text, "closed by the TNC");
    EXPECT_TRUE(link.lost());
    EXPECT_FALSE(link.may_queue(now));
    EXPECT_TRUE(arrivals().empty());  // said once

    // Frames that arrived before the close are still handed up first.
    FakeStream s;
    Session l(s, settings());
    const Bytes b = encode(make_frame('R', "", "", u32_pair_data(1, 6)));
    s.incoming.assign(b.begin(), b.end());
    s.is_open = false;
    EXPECT_EQ(l.poll(now).kind, K::version);
    EXPECT_EQ(l.poll(now).kind, K::lost);
}

TEST_F(SessionTest, ASlowTncTakesItsBytesLater) {
    tnc.accept = 10;
    link.ask_version();
    link.register_call();
    EXPECT_EQ(tnc.written.size(), 20u);  // a piece at each chance
    EXPECT_EQ(link.unsent(), 2 * header_size - 20);
    for (int i = 0; i < 10 && link.unsent() > 0; ++i) link.poll(now);
    EXPECT_EQ(link.unsent(), 0u);
    EXPECT_EQ(kinds(sent()), "RX");
    EXPECT_EQ(link.bytes_sent(), 2 * header_size);
    feed(make_frame('R', "", "", u32_pair_data(1, 6)));
    arrivals();
    EXPECT_EQ(link.bytes_received(), header_size + 8);
}

}  // namespace
}  // namespace qorval::agw
