// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/mainloop.h"
#include "core/exit.h"
#include "ftl0/packets.h"
#include "ftl0/upload.h"
#include "support/harness.h"
#include "tnc/frames.h"
#include "tnc/serial.h"

namespace qorval {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::port;
using test::slurp;

std::string str(const char* s) { return s; }

TEST(CommandFrames, FollowThePortByte) {
    test::reset_globals();
    set_port_byte(1);
    EXPECT_EQ(port_byte(), '0');
    EXPECT_EQ(str(hon()), "\x01\x01N0HON\x17");
    EXPECT_EQ(str(zf()), "\x01\x01N0ZF\x17");
    EXPECT_EQ(str(di()), "\x01\x01N0DI\x17");
    build_connect("QQ9BBS-12");
    EXPECT_EQ(str(connect()), "\x01\x01N0COQQ9BBS-12\x17");
    set_port_byte(2);
    EXPECT_EQ(port_byte(), 'A');
    EXPECT_EQ(str(hon()),
              "\x01\x01N"
              "AHON\x17");
    EXPECT_EQ(str(zf()),
              "\x01\x01N"
              "AZF\x17");
    EXPECT_EQ(str(di()),
              "\x01\x01N"
              "ADI\x17");
    build_connect("QQ9BBS-12");
    EXPECT_EQ(str(connect()),
              "\x01\x01N"
              "ACOQQ9BBS-12\x17");
    set_port_byte(1);
}

TEST(DataFrames, EscapeOnlySohDleEtb) {
    struct {
        const char* name;
        char port;
        Bytes body, frame;
    } table[] = {
        {"data_end", '0', {0x00, 0x01}, {0x01, 0x2E, 0x30, 0x00, 0x10, 0x01, 0x17}},
        {"upload_cmd_header", '0', {0x08, 0x03, 0x00}, {0x01, 0x2E, 0x30, 0x08, 0x03, 0x00, 0x17}},
        {"dle_etb", '0', {0x10, 0x17}, {0x01, 0x2E, 0x30, 0x10, 0x10, 0x10, 0x17, 0x17}},
        {"plain_control_bytes",
         'A',
         {0x00, 0x03, 0x0D, 0x0A, 0xFF},
         {0x01, 0x2E, 0x41, 0x00, 0x03, 0x0D, 0x0A, 0xFF, 0x17}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_data_frame(c.port, c.body.data(), c.body.size()), c.frame);
    }
}

// Bodies are looked at eight bytes at a time: every byte value, at every
// place within a word and in the tail, is escaped as a byte-by-byte reading
// of the rule does it.
TEST(DataFrames, EveryByteValueIsEscapedWhereverItStands) {
    Bytes all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    for (std::size_t lead = 0; lead <= 9; ++lead) {
        Bytes body(lead, 'x');
        body.insert(body.end(), all.begin(), all.end());
        for (std::size_t length = body.size() - 12; length <= body.size(); ++length) {
            Bytes expected{0x01, 0x2E, 0x30};
            for (std::size_t i = 0; i < length; ++i) {
                if (body[i] == 0x01 || body[i] == 0x10 || body[i] == 0x17) expected.push_back(0x10);
                expected.push_back(body[i]);
            }
            expected.push_back(0x17);
            EXPECT_EQ(encode_data_frame('0', body.data(), length), expected)
                << lead << " " << length;
        }
    }
}

class Asputb : public test::ProgramTest {
protected:
    Bytes sent(const Bytes& body, bool counting = false) {
        line.written.clear();
        EXPECT_EQ(asputb(port, body.data(), static_cast<unsigned>(body.size()),
                         ByteCount{total, counting}),
                  static_cast<int>(body.size()));
        return line.written;
    }
    std::uint32_t total = 0;
};

TEST_F(Asputb, SendsTheEncodedFrame) {
    const Bytes data_end{0x00, 0x01};
    EXPECT_EQ(sent(data_end), encode_data_frame('0', data_end.data(), 2));
    set_port_byte(2);
    EXPECT_EQ(sent(data_end), (Bytes{0x01, 0x2E, 0x41, 0x00, 0x10, 0x01, 0x17}));
}

TEST_F(Asputb, CountsPacketBytesOnlyWhenAskedAndShowsTheCount) {
    const Bytes data{0x04, 0x00, 0x10, 0x17, 0x01, 0x41};  // escapes must not count
    total = 100;
    sent(data);
    EXPECT_EQ(total, 100u);
    EXPECT_NE(screen.row(2).find("100 bytes"), std::string::npos) << screen.row(2);
    sent(data, true);
    EXPECT_EQ(total, 106u);
    EXPECT_NE(screen.row(2).find("106 bytes"), std::string::npos) << screen.row(2);
}

TEST_F(Asputb, PausesBetweenTwoEtx) {
    struct {
        const char* name;
        Bytes body;
        std::uint32_t pause_ms;
    } table[] = {
        {"three_in_a_row", {0x03, 0x03, 0x03, 0x41}, 4000},
        {"single", {0x03, 0x41, 0x03, 0x41}, 0},
        {"ends_the_body", {0x41, 0x03}, 0},
        {"two_pairs", {0x03, 0x03, 0x41, 0x03, 0x03}, 4000},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const std::uint32_t before = clock.now;
        EXPECT_EQ(sent(c.body), encode_data_frame('0', c.body.data(), c.body.size()));
        EXPECT_EQ(clock.now - before, c.pause_ms);
    }
}

// A line that notes the time of every write and the bytes it took.
class TimedLine : public test::FakeSerial {
public:
    explicit TimedLine(const test::ManualClock& c) : clock(c) {}
    std::size_t write(const std::uint8_t* buf, std::size_t n) override {
        const std::size_t k = FakeSerial::write(buf, n);
        if (k > 0) pieces.push_back({clock.now, Bytes(buf, buf + k)});
        return k;
    }
    struct Piece {
        std::uint32_t at;
        Bytes bytes;
        bool operator==(const Piece&) const = default;
    };
    std::vector<Piece> pieces;
    const test::ManualClock& clock;
};

TEST_F(Asputb, GoesOutInOnePieceUnlessTwoEtxMeet) {
    Bytes packet(128);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
    struct {
        const char* name;
        Bytes body;
        std::vector<TimedLine::Piece> pieces;  // times from the start of the frame
    } table[] = {
        {"whole_packet", packet, {{0, encode_data_frame('0', packet.data(), packet.size())}}},
        {"three_etx",
         {0x41, 0x03, 0x03, 0x03, 0x41},
         {{0, {0x01, 0x2E, 0x30, 0x41, 0x03}}, {2000, {0x03}}, {4000, {0x03, 0x41, 0x17}}}},
        {"pair_is_the_body", {0x03, 0x03}, {{0, {0x01, 0x2E, 0x30, 0x03}}, {2000, {0x03, 0x17}}}},
        {"escapes_around_a_pair",
         {0x17, 0x03, 0x03, 0x01},
         {{0, {0x01, 0x2E, 0x30, 0x10, 0x17, 0x03}}, {2000, {0x03, 0x10, 0x01, 0x17}}}},
        {"etx_apart",
         {0x03, 0x10, 0x03, 0x41, 0x03},
         {{0, {0x01, 0x2E, 0x30, 0x03, 0x10, 0x10, 0x03, 0x41, 0x03, 0x17}}}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        TimedLine timed(clock);
        serial_release();
        serial_attach(&timed, &clock);
        ASSERT_EQ(test::open_line(), 0);
        const std::uint32_t start = clock.now;
        EXPECT_EQ(asputb(port, c.body.data(), static_cast<unsigned>(c.body.size()),
                         ByteCount{total, false}),
                  static_cast<int>(c.body.size()));
        for (auto& p : timed.pieces) p.at -= start;
        EXPECT_EQ(timed.pieces, c.pieces);
        serial_release();
    }
    serial_attach(&line, &clock);
}

// A clock that moves a millisecond at every reading, so that a writer that
// never gets done meets its deadline instead of spinning for ever.
class TickingClock : public test::ManualClock {
public:
    std::uint32_t now_ms() override { return now++; }
};

// A line that holds what it is given until its queue is looked at the
// second time, and then has sent it all.
class FreesLater : public test::FakeSerial {
public:
    FreesLater() { hold_output = true; }
    std::size_t unsent() override {
        if (++looks == 2) pending = 0;
        return pending;
    }
    unsigned looks = 0;
};

TEST_F(Asputb, AFrameRefusedPartWayGoesOnFromTheFirstByteNotTaken) {
    // 01 2E 30 | 41 10 10 10 17 42 | 17: the frame of this body.
    const Bytes body{0x41, 0x10, 0x17, 0x42};
    const Bytes frame = encode_data_frame('0', body.data(), body.size());
    ASSERT_EQ(frame.size(), 10u);
    struct {
        const char* name;
        std::size_t room;  // bytes of the frame the transmit buffer has room for at first
        int bells;
    } table[] = {
        {"none", 0, 0},
        {"within_the_header", 2, 0},
        {"before_an_escape", 4, 1},
        {"between_escape_and_byte", 5, 1},
        {"between_escape_and_etb_body_byte", 7, 1},
        {"before_the_end_byte", 9, 0},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        FreesLater slow;
        TickingClock ticking;
        serial_release();
        serial_attach(&slow, &ticking);
        ASSERT_EQ(test::open_line(), 0);
        const std::string filler(tx_buffer_size - c.room, 'f');
        ASSERT_EQ(asiputs(port, filler.c_str(), -1), static_cast<int>(filler.size()));
        total = 100;
        screen.bells = 0;
        EXPECT_EQ(
            asputb(port, body.data(), static_cast<unsigned>(body.size()), ByteCount{total, true}),
            4);
        Bytes expected(filler.begin(), filler.end());
        expected.insert(expected.end(), frame.begin(), frame.end());
        EXPECT_EQ(slow.written, expected);
        EXPECT_EQ(total, 104u);
        EXPECT_EQ(screen.bells, c.bells);
        serial_release();
    }
    serial_attach(&line, &clock);
}

TEST_F(Asputb, EndsTheProgramWhenTheFrameMissesItsDeadline) {
    // 61 pauses of 2000 ms take the frame past its two minutes.
    const Bytes etx(128, 0x03);
    try {
        asputb(port, etx.data(), static_cast<unsigned>(etx.size()), ByteCount{total, false});
        FAIL() << "asputb returned";
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.code, 2);
    }
    EXPECT_NE(screen.all_text().find("Check your TNC. Program timed out in routine asputb"),
              std::string::npos);
    EXPECT_EQ(line.written.size(), 3u + 61u) << "no ETB after the deadline";
}

// A line that lets one byte leave each time its queue is looked at. Once the
// transmit buffer is full, every offer is taken one byte at a time, so every
// byte after the first, escape bytes included, is refused once before it is
// taken.
class BusyLine : public test::FakeSerial {
public:
    BusyLine() { hold_output = true; }
    std::size_t unsent() override {
        if (pending > 0) --pending;
        return pending;
    }
};

TEST_F(Asputb, RefusedBytesAreOfferedAgainAndReachTheLineOnce) {
    BusyLine busy;
    TickingClock ticking;
    serial_release();
    serial_attach(&busy, &ticking);
    ASSERT_EQ(test::open_line(), 0);
    const std::string filler(tx_buffer_size, 'f');
    ASSERT_EQ(asiputs(port, filler.c_str(), -1), static_cast<int>(tx_buffer_size));
    const Bytes body{0x01, 0x10, 0x41, 0x17, 0x00, 0x01};
    ASSERT_EQ(
        asputb(port, body.data(), static_cast<unsigned>(body.size()), ByteCount{total, false}), 6);
    Bytes expected(filler.begin(), filler.end());
    const Bytes frame = encode_data_frame('0', body.data(), body.size());
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(busy.written, expected);
    // One bell per refused body byte or escape byte: 6 bytes and 4 escapes.
    EXPECT_EQ(screen.bells, 10);
    EXPECT_NE(screen.text_in(12).find('\a'), std::string::npos);
    serial_release();
    serial_attach(&line, &clock);
}

// Every command frame but HON is answered, each answer within 10 s of the
// one before (or of its command, when none was awaited): a second command
// does not move the deadline of the first, and the answer to the first
// gives the second its own ten seconds from then.
TEST_F(Asputb, EachAwaitedAnswerHasItsDeadline) {
    struct Lost {
        std::string why;
    };
    serial_on_lost([](const std::string& why) { throw Lost{why}; });
    const auto overdue = [] {
        try {
            check_answers();
        } catch (const Lost& l) {
            return l.why;
        }
        return std::string();
    };
    struct Step {
        std::uint32_t at;  // after the start
        const char* send;  // a command frame, or null
        bool answer;       // the oldest awaited is answered
        std::string lost;  // what check_answers then says
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"a second command keeps the first's deadline",
         {{0, zf(), false, ""},
          {5000, di(), false, ""},
          {10000, nullptr, false, ""},
          {10001, nullptr, false, "no answer to ZF within 10 s"}}},
        {"the first answer starts the second's ten seconds",
         {{0, zf(), false, ""},
          {1000, di(), false, ""},
          {8000, nullptr, true, ""},
          {18000, nullptr, false, ""},
          {18001, nullptr, false, "no answer to DI within 10 s"}}},
        {"HON is not waited for", {{0, hon(), false, ""}, {60000, nullptr, false, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answers_reset();
        ASSERT_EQ(test::open_line(), 0);
        const std::uint32_t t0 = clock.now;
        for (const Step& st : c.steps) {
            clock.now = t0 + st.at;
            if (st.send) send_command(st.send);
            if (st.answer) command_answered();
            EXPECT_EQ(overdue(), st.lost) << st.at;
        }
    }
    serial_on_lost(nullptr);
}

TEST_F(Asputb, DumpWritesNothingWithoutDebug) {
    std::uint8_t packet[256] = {};
    ftl0_header(packet, DATA_END, 0);
    DmpRqst(packet);
    EXPECT_EQ(screen.all_text(), "");
    EXPECT_EQ(slurp("qorval.dbg"), "");
}

TEST_F(Asputb, DumpShowsThePacketOnConsoleAndTrace) {
    enable_debug();
    std::uint8_t packet[256] = {};
    ftl0_header(packet, DATA, 3);
    packet[2] = 'A';
    packet[3] = 0x0D;
    packet[4] = 0x0A;
    DmpRqst(packet);
    EXPECT_EQ(screen.text_in(12), " \xFE-03 \xFE-00 A-41 \xFE-CR \xFE-LF\r\n");
    EXPECT_NE(slurp("qorval.dbg").find("Command :  \xFE-03 \xFE-00 A-41 \xFE-CR \xFE-LF\r\n"),
              std::string::npos);
    EXPECT_EQ(screen.colour, 7);
}

}  // namespace
}  // namespace qorval
