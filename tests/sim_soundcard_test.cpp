// SPDX-License-Identifier: MIT
// The simulated soundcard TNC as an AGW client sees it: the answers to each
// kind, links coming and going, the outstanding count falling as the server
// acknowledges, the radio's timing, the status broadcasts as raw frames and
// the two habits of the usual soundcard TNC.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agw/frame.h"
#include "ax25/frame.h"
#include "ftl0/packets.h"
#include "sim/satellite.h"
#include "sim/soundcard_tnc.h"
#include "support/harness.h"

namespace qorval::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using agw::Frame;

constexpr const char* kMe = "QQ1ABC";
constexpr const char* kBbs = "QQ9BBS-12";

class SoundcardTest : public ::testing::Test {
public:
    SoundcardTest() { server.dir = dir.path() / "server"; }

    void make(SoundcardOptions o = {}) {
        now = 0;
        sat = std::make_unique<Satellite>(server);
        tnc = std::make_unique<SoundcardTnc>(o, sat.get());
    }
    void send(char kind, const std::string& from = kMe, const std::string& to = kBbs,
              Bytes data = {}, std::uint8_t port = 0) {
        Frame f = agw::make_frame(kind, from, to, std::move(data), port);
        if (kind == 'D') f.pid = agw::pid_plain;
        const Bytes b = agw::encode(f);
        tnc->from_client(b.data(), b.size());
    }
    // Moves time on by ms and returns every frame the TNC sent meanwhile.
    std::vector<Frame> run(std::uint64_t ms) {
        now += ms;
        tnc->advance(now);
        return take();
    }
    std::vector<Frame> take() {
        std::uint8_t buf[512];
        while (std::size_t k = tnc->to_client(buf, sizeof buf)) reader.feed(buf, k);
        std::vector<Frame> out;
        Frame f;
        while (reader.next(f) == agw::FrameReader::Result::frame) out.push_back(f);
        return out;
    }
    static std::string kinds(const std::vector<Frame>& fs) {
        std::string s;
        for (const auto& f : fs) s += f.kind;
        return s;
    }
    static std::string text(const Frame& f) { return std::string(f.data.begin(), f.data.end()); }
    std::uint32_t y() {
        send('Y');
        const auto fs = take();
        EXPECT_EQ(kinds(fs), "Y");
        return fs.empty() ? 0xFFFFFFFF : agw::read_u32(fs[0].data);
    }
    // Registers and connects; the frames up to and including the C.
    std::vector<Frame> connect() {
        send('X');
        EXPECT_EQ(kinds(take()), "X");
        send('C');
        return run(2000);
    }
    // UPLOAD_CMD for a new file of `length`; waits for UL_GO_RESP.
    void upload_cmd(std::uint32_t length) {
        Bytes cmd(10);
        ftl0_header(cmd.data(), UPLOAD_CMD, 8);
        upload_cmd::set_file_length(cmd.data(), length);
        send('D', kMe, kBbs, cmd);
        for (int i = 0; i < 100; ++i) {
            for (const auto& f : run(100))
                if (f.kind == 'D' && ftl0_type(f.data.data()) == UL_GO_RESP) return;
        }
        ADD_FAILURE() << "no UL_GO_RESP";
    }
    Bytes data_packet(std::size_t n = 126) {
        Bytes p(2 + n, 0x55);
        ftl0_header(p.data(), DATA, static_cast<unsigned>(n));
        return p;
    }

    test::ScratchDir dir;
    ServerOptions server;
    std::unique_ptr<Satellite> sat;
    std::unique_ptr<SoundcardTnc> tnc;
    agw::FrameReader reader;
    std::uint64_t now = 0;
};

TEST_F(SoundcardTest, AnswersTheQueries) {
    SoundcardOptions o;
    o.version_major = 2005;
    o.version_minor = 127;
    make(o);
    send('R', "", "");
    send('G', "", "");
    send('X');
    send('y', "", "");
    send('Y');
    send('Q');  // no such kind: ignored
    const auto fs = take();
    ASSERT_EQ(kinds(fs), "RGXyY");
    EXPECT_EQ(agw::read_u32(fs[0].data, 0), 2005u);
    EXPECT_EQ(agw::read_u32(fs[0].data, 4), 127u);
    EXPECT_EQ(text(fs[1]).substr(0, 2), "2;");
    EXPECT_EQ(fs[2].call_from, kMe);
    EXPECT_EQ(fs[2].data, Bytes{1});
    EXPECT_EQ(agw::read_u32(fs[3].data), 0u);
    EXPECT_EQ(agw::read_u32(fs[4].data), 0u);

    // Refused registration; a call that cannot be one is refused too.
    o.refuse_register = true;
    make(o);
    send('X');
    auto r = take();
    ASSERT_EQ(kinds(r), "X");
    EXPECT_EQ(r[0].data, Bytes{0});
    make();
    send('X', "NOT A CALL", "");
    r = take();
    ASSERT_EQ(kinds(r), "X");
    EXPECT_EQ(r[0].data, Bytes{0});
}

// A modem of one radio port lists that one, and whatever names the second
// (a connect, data, a count question) is refused on its log and answered
// with nothing: what the client sees is silence.
TEST_F(SoundcardTest, AFrameForAPortItDoesNotHaveIsRefusedInSilence) {
    SoundcardOptions o;
    o.radio_ports = 1;
    make(o);
    send('G', "", "");
    auto fs = take();
    ASSERT_EQ(kinds(fs), "G");
    EXPECT_EQ(text(fs[0]), std::string("1;Port1 simulated radio 9600 bit/s;") + '\0');
    send('X');
    EXPECT_EQ(kinds(take()), "X");
    for (char kind : {'C', 'v', 'Y', 'y', 'D', 'd'}) send(kind, kMe, kBbs, {}, 1);
    EXPECT_EQ(kinds(run(60000)), "");
    EXPECT_FALSE(tnc->connected());
    const auto log = tnc->take_log();
    std::size_t refused = 0;
    for (const auto& line : log)
        refused += line.find("which does not exist: refused") != std::string::npos;
    EXPECT_EQ(refused, 6u);
    // On its own port all is well.
    send('C');
    EXPECT_EQ(kinds(run(2000)).substr(0, 1), "C");
    EXPECT_TRUE(tnc->connected());
}

// A kind it does not take (unproto text, unproto via digipeaters, or none
// at all) is ignored as unknown, on any port, and answered with nothing; a
// raw frame to send needs a port it has and an AX.25 frame in it.
TEST_F(SoundcardTest, AKindItDoesNotTakeIsUnknownOnAnyPort) {
    SoundcardOptions o;
    o.radio_ports = 1;
    o.bbstat_interval_ms = 0;
    make(o);
    send('X');
    EXPECT_EQ(kinds(take()), "X");
    tnc->take_log();
    const struct {
        char kind;
        std::uint8_t port;
        const char* note;
    } cases[] = {
        {'M', 0, "unknown kind 0x4D ignored"},
        {'M', 1, "unknown kind 0x4D ignored"},
        {'V', 1, "unknown kind 0x56 ignored"},
        {'K', 1, "frame 'K' for radio port 1, which does not exist: refused"},
        {'K', 0, "K of 3 bytes: no AX.25 frame, refused"},
        {'\x7F', 7, "unknown kind 0x7F ignored"},
    };
    for (const auto& c : cases) {
        send(c.kind, kMe, kBbs, {0, 1, 2}, c.port);
        EXPECT_EQ(kinds(run(1000)), "") << c.kind;
        EXPECT_EQ(tnc->take_log(), std::vector<std::string>{c.note})
            << c.kind << " on port " << int(c.port);
    }
}

TEST_F(SoundcardTest, StatusBroadcastsAsRawUiFramesOnceAsked) {
    SoundcardOptions o;
    o.bbstat_interval_ms = 1000;
    make(o);
    EXPECT_EQ(kinds(run(1500)), "");  // nothing heard is passed before k
    send('k', "", "");
    auto fs = run(1000);
    ASSERT_EQ(kinds(fs), "K");
    ax25::Frame ax;
    ASSERT_EQ(agw::decode_raw(fs[0].data, ax), ax25::Error::ok);
    EXPECT_EQ(ax25::status_text(ax, *ax25::parse_address(kBbs)), "Open: A");
    EXPECT_EQ(fs[0].call_from, kBbs);
    EXPECT_EQ(fs[0].call_to, "BBSTAT");

    // m adds the text form; k again switches raw frames off.
    send('m', "", "");
    send('k', "", "");
    fs = run(1000);
    ASSERT_EQ(kinds(fs), "U");
    EXPECT_NE(text(fs[0]).find("Open: A"), std::string::npos);

    sat->set_open(false);
    send('k', "", "");
    fs = run(1000);
    ASSERT_EQ(kinds(fs), "KU");
    ASSERT_EQ(agw::decode_raw(fs[0].data, ax), ax25::Error::ok);
    EXPECT_EQ(ax25::status_text(ax, *ax25::parse_address(kBbs)), "Full: A");
}

TEST_F(SoundcardTest, ConnectTakesAnExchangeOnTheAir) {
    SoundcardOptions o;
    o.radio_bps = 1200;
    o.txdelay_ms = 300;
    o.bbstat_interval_ms = 0;
    make(o);
    send('X');
    take();
    send('C');
    // SABM and UA: 2 x (300 ms + 20 bytes at 1200 bit/s = 134 ms).
    EXPECT_EQ(kinds(run(867)), "");
    auto fs = run(1);
    ASSERT_EQ(kinds(fs), "C");
    EXPECT_EQ(text(fs[0]), std::string("*** CONNECTED With Station QQ9BBS-12\r") + '\0');
    EXPECT_EQ(fs[0].call_from, kBbs);
    EXPECT_EQ(fs[0].call_to, kMe);
    // The server's LOGIN_RESP: its poll, 300 ms key-up, 25 bytes on the air.
    EXPECT_EQ(kinds(run(300)), "");
    fs = run(250);
    ASSERT_EQ(kinds(fs), "D");
    EXPECT_EQ(ftl0_type(fs[0].data.data()), LOGIN_RESP);
}

TEST_F(SoundcardTest, OutstandingFramesFallAsTheServerAcknowledges) {
    SoundcardOptions o;
    o.radio_bps = 9600;
    o.txdelay_ms = 100;
    o.maxframe = 4;
    o.bbstat_interval_ms = 0;
    make(o);
    auto fs = connect();
    ASSERT_EQ(kinds(fs).substr(0, 1), "C");
    run(2000);
    upload_cmd(100000);
    run(1000);  // the channel quiet again
    ASSERT_EQ(y(), 0u);

    for (int i = 0; i < 6; ++i) send('D', kMe, kBbs, data_packet());
    EXPECT_EQ(y(), 6u);
    EXPECT_EQ(tnc->outstanding(), 6u);
    // One transmission of four frames (100 ms + 4 x 148 bytes at 9600 bit/s
    // = 596 ms), then the server's acknowledgement (100 + 17 ms).
    run(590);
    EXPECT_EQ(y(), 6u);  // still on the air
    run(120);
    EXPECT_EQ(y(), 6u);  // sent, not yet acknowledged
    run(5);
    EXPECT_EQ(y(), 2u);
    // The last two (348 ms), and their acknowledgement.
    run(460);
    EXPECT_EQ(y(), 2u);
    run(5);
    EXPECT_EQ(y(), 0u);
    // y counts only frames not yet on the air.
    for (int i = 0; i < 6; ++i) send('D', kMe, kBbs, data_packet());
    send('y', "", "");
    fs = take();
    ASSERT_EQ(kinds(fs), "y");
    EXPECT_EQ(agw::read_u32(fs[0].data), 2u);
}

TEST_F(SoundcardTest, LongDataGoesOutInPaclenPieces) {
    SoundcardOptions o;
    o.paclen = 64;
    o.bbstat_interval_ms = 0;
    make(o);
    connect();
    send('D', kMe, kBbs, Bytes(130, 1));
    EXPECT_EQ(y(), 3u);
}

TEST_F(SoundcardTest, LinksComeAndGo) {
    struct Case {
        const char* name;
        SoundcardOptions options;
        std::function<void(SoundcardTest&)> act;
        std::uint64_t wait_ms;
        std::string kinds;  // what the client then gets
        std::string last_text;
    };
    SoundcardOptions quirk;
    quirk.ignore_d_while_connecting = true;
    SoundcardOptions plain;
    std::vector<Case> table = {
        {"nobody_answers", plain, [](SoundcardTest& t) { t.send('C', kMe, "QQ8XYZ"); }, 25000, "d",
         std::string("*** DISCONNECTED From Station QQ8XYZ\r") + '\0'},
        {"wrong_port", plain, [](SoundcardTest& t) { t.send('C', kMe, kBbs, {}, 1); }, 25000, "d",
         ""},
        {"not_registered", plain,
         [](SoundcardTest& t) {
             t.send('x');
             t.send('C');
         },
         25000, "", ""},
        {"d_while_connecting", plain,
         [](SoundcardTest& t) {
             t.send('C');
             t.send('d');
         },
         5000, "d", ""},
        {"d_while_connecting_not_acted_on", quirk,
         [](SoundcardTest& t) {
             t.send('C');
             t.send('d');
         },
         5000, "CD", ""},
        {"via_digipeater", plain,
         [](SoundcardTest& t) {
             Bytes via(11, 0);
             via[0] = 1;
             via[1] = 'R';
             t.send('v', kMe, kBbs, via);
         },
         5000, "CD", ""},
        {"via_cut_short", plain,
         [](SoundcardTest& t) {
             t.send('v', kMe, kBbs, Bytes{2, 'R'});
         },
         5000, "", ""},
    };
    for (auto& c : table) {
        SCOPED_TRACE(c.name);
        c.options.bbstat_interval_ms = 0;
        make(c.options);
        reader.reset();
        send('X');
        take();
        c.act(*this);
        const auto fs = run(c.wait_ms);
        EXPECT_EQ(kinds(fs), c.kinds);
        if (!c.last_text.empty() && !fs.empty()) {
            EXPECT_EQ(text(fs.back()), c.last_text);
        }
    }
}

TEST_F(SoundcardTest, DisconnectsFromEitherEnd) {
    SoundcardOptions o;
    o.bbstat_interval_ms = 0;
    make(o);
    connect();
    ASSERT_TRUE(tnc->connected());
    send('D', kMe, "QQ8XYZ", data_packet());  // not this link: dropped
    EXPECT_EQ(y(), 0u);
    send('d');
    auto fs = run(2000);
    ASSERT_EQ(kinds(fs), "d");
    EXPECT_EQ(text(fs[0]), std::string("*** DISCONNECTED From Station QQ9BBS-12\r") + '\0');
    EXPECT_FALSE(tnc->connected());
    send('D', kMe, kBbs, data_packet());  // no link: dropped
    EXPECT_EQ(y(), 0u);

    // The server ends a silent link.
    server.silence_ms = 3000;
    make(o);
    connect();
    fs = run(10000);
    EXPECT_EQ(kinds(fs).back(), 'd');
    EXPECT_FALSE(tnc->connected());
}

TEST_F(SoundcardTest, ALostRadioPathEndsTheLinkAfterTheRetries) {
    SoundcardOptions o;
    o.bbstat_interval_ms = 0;
    o.retry_out_ms = 8000;
    make(o);
    connect();
    run(2000);
    upload_cmd(100000);
    tnc->drop_link();
    for (int i = 0; i < 3; ++i) send('D', kMe, kBbs, data_packet());
    EXPECT_EQ(kinds(run(7000)), "");
    EXPECT_EQ(y(), 0u);  // no link to queue on
    EXPECT_EQ(kinds(run(1000)), "d");
}

TEST_F(SoundcardTest, YCountsFramesOfAnEarlierLinkWhenSoSet) {
    SoundcardOptions o;
    o.bbstat_interval_ms = 0;
    o.stale_outstanding = 3;
    make(o);
    connect();
    EXPECT_EQ(y(), 3u);
    send('D', kMe, kBbs, data_packet());
    EXPECT_EQ(y(), 4u);
    run(3000);
    EXPECT_EQ(y(), 3u);
}

TEST_F(SoundcardTest, AnAbsurdLengthLosesTheClientAndANewOneStartsAfresh) {
    make();
    send('X');
    send('k', "", "");
    take();
    Bytes bad(agw::header_size, 0);
    bad[4] = 'D';
    bad[30] = 1;  // 65536 bytes
    tnc->from_client(bad.data(), bad.size());
    EXPECT_TRUE(tnc->client_lost());
    send('R', "", "");
    EXPECT_EQ(kinds(take()), "");
    tnc->client_gone();
    EXPECT_FALSE(tnc->client_lost());
    send('R', "", "");
    EXPECT_EQ(kinds(take()), "R");
    EXPECT_EQ(kinds(run(6000)), "");  // raw frames are off for the new client
    send('C');
    EXPECT_EQ(kinds(run(3000)), "");  // and its call is not registered
}

}  // namespace
}  // namespace qorval::sim
