// SPDX-License-Identifier: MIT
// The AGW frame codec, the raw frames it carries and the TCP stream:
// tables of bytes in and what each yields, the bad ones included.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agw/frame.h"
#include "agw/stream.h"
#include "support/loopback.h"

namespace qorval::agw {
namespace {

using Bytes = std::vector<std::uint8_t>;
using R = FrameReader::Result;
using test::Loopback;

// Takes a std::string, so a NUL inside the text survives when the caller gives the length.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Lays the header out by hand instead of through encode(), so a test can announce a length that
// its data does not match, or one no frame may have.
Bytes header(char kind, std::uint32_t len, std::uint8_t port = 0) {
    Bytes h(header_size, 0);
    h[0] = port;
    h[4] = static_cast<std::uint8_t>(kind);
    // Lowest byte first: a length of 5000 (0x1388) becomes 88 13 00 00 at bytes 28 to 31.
    for (int i = 0; i < 4; ++i) h[28 + i] = static_cast<std::uint8_t>(len >> (8 * i));
    return h;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(AgwEncode, LaysOutTheHeaderLittleEndian) {
    Frame f;
    f.port = 1;
    f.kind = 'D';
    f.pid = pid_plain;
    f.call_from = "QQ1ABC";
    f.call_to = "QQ9BBS-12";
    // 291 bytes need two bytes of the length field, so a wrong byte order would show: 0x123 must
    // come out as 23 01 00 00.
    f.data = Bytes(0x123, 0xAA);
    const Bytes out = encode(f);
    ASSERT_EQ(out.size(), header_size + 0x123);
    const Bytes head(out.begin(), out.begin() + header_size);
    const Bytes want = {1,   0,   0,   0, 'D',  0,    0xF0, 0,   'Q', 'Q', '1', 'A',
                        'B', 'C', 0,   0, 0,    0,    'Q',  'Q', '9', 'B', 'B', 'S',
                        '-', '1', '2', 0, 0x23, 0x01, 0,    0,   0,   0,   0,   0};
    EXPECT_EQ(head, want);
    EXPECT_EQ(out.back(), 0xAA);

    // A call longer than its field is cut at ten characters, never spilling
    // into the next field.
    Frame longer;
    longer.kind = 'X';
    longer.call_from = "ABCDEFGHIJKLMN";
    const Bytes l = encode(longer);
    // The sender's call fills bytes 8 to 17 and the other call starts at 18. That one is empty
    // here, so any spill would show as a nonzero byte 18.
    EXPECT_EQ(std::string(l.begin() + 8, l.begin() + 18), "ABCDEFGHIJ");
    EXPECT_EQ(l[18], 0);

    EXPECT_EQ(u32_data(0x01020304), (Bytes{4, 3, 2, 1}));
    // 2000 is 0x07D0, sent as D0 07 00 00; the second number starts at offset 4, where the next
    // check reads it back.
    EXPECT_EQ(u32_pair_data(2000, 6), (Bytes{0xD0, 0x07, 0, 0, 6, 0, 0, 0}));
    EXPECT_EQ(read_u32(u32_pair_data(2000, 6), 4), 6u);
    // Three bytes are too few for a 32-bit number; the answer is 0, not a partial value.
    EXPECT_EQ(read_u32(Bytes{1, 2, 3}), 0u);
}

// The trace's line for a frame: kind, port, calls, length, bytes; nothing
// of what the TNC sent reaches the line as a control byte.
TEST(AgwTraceLine, ShowsTheFrameInPrintableCharacters) {
    struct Case {
        char kind;
        std::uint8_t port;
        std::string from, to;
        Bytes data;
        std::string line;
    };
    // A kind that is a control character or a space is shown as hex, so it cannot be misread. In
    // the calls, escape, 0x7F and 0x9B each turn into a dot, while the printable rest of an escape
    // sequence stays.
    const Case cases[] = {
        {'Y',
         0,
         "QQ1ABC",
         "QQ9BBS-12",
         {5, 0, 0, 0},
         "'Y' port 0 QQ1ABC>QQ9BBS-12 4 bytes: 05 00 00 00"},
        {'C', 1, "QQ1ABC", "QQ9BBS-12", {}, "'C' port 1 QQ1ABC>QQ9BBS-12 0 bytes"},
        {'\x07', 0, "", "", {0xFF, 0x1B}, "0x07 port 0 > 2 bytes: FF 1B"},
        {'D', 0, "QQ\x1b[2J", "\x9b\x7f", {0x00}, "'D' port 0 QQ.[2J>.. 1 bytes: 00"},
        {' ', 255, "A", "B", {}, "0x20 port 255 A>B 0 bytes"},
    };
    for (const Case& c : cases) {
        Frame f;
        f.kind = c.kind;
        f.port = c.port;
        f.call_from = c.from;
        f.call_to = c.to;
        // The data is an argument of its own and f.data stays empty, so the byte count in the line
        // comes from that argument.
        EXPECT_EQ(trace_line(f, c.data), c.line);
    }
}

TEST(AgwReader, TakesFramesByTheirLengthWhateverTheSplit) {
    Frame a;
    a.kind = 'D';
    a.pid = pid_plain;
    a.call_from = "QQ9BBS-12";
    a.call_to = "QQ1ABC";
    a.data = {0x00, 0x01, 0x17, 0x10};
    Frame b;
    b.kind = 'Y';
    b.data = u32_data(3);
    Frame c;
    c.kind = 'C';  // no data at all
    const Bytes stream = cat(cat(encode(a), encode(b)), encode(c));

    // A header is 36 bytes: chunks of 35 stop one short of it, 36 end exactly on it and 37 carry
    // one byte beyond. The whole stream of 116 bytes (40 + 40 + 36) puts three frames into a
    // single feed.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{35}, std::size_t{36},
                              std::size_t{37}, stream.size()}) {
        SCOPED_TRACE(chunk);
        FrameReader r;
        std::vector<Frame> got;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            r.feed(stream.data() + at, std::min(chunk, stream.size() - at));
            // One feed may complete several frames or none, so next() is asked until it has no
            // more; a partial frame must wait in the reader for the next chunk.
            Frame f;
            while (r.next(f) == R::frame) got.push_back(f);
        }
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], a);
        EXPECT_EQ(got[1], b);
        EXPECT_EQ(got[2], c);
        EXPECT_EQ(r.pending(), 0u);
    }
}

TEST(AgwReader, TableOfStreams) {
    Bytes full_call = header('X', 0);
    for (int i = 0; i < 10; ++i) full_call[8 + i] = static_cast<std::uint8_t>('A' + i);
    // Too little input is `none`, since more may come. A length over max_data_len is `lost` from
    // the header alone, with no data fed, while exactly max_data_len is still a frame.
    struct Case {
        const char* name;
        Bytes in;
        std::vector<R> results;  // next() until it stops giving frames
        std::string last_kind;
    } table[] = {
        {"empty", {}, {R::none}, ""},
        {"short_header", Bytes(35, 0), {R::none}, ""},
        {"header_without_its_data", header('D', 10), {R::none}, ""},
        {"data_one_byte_short", cat(header('D', 10), Bytes(9, 1)), {R::none}, ""},
        {"largest_length",
         cat(header('K', max_data_len), Bytes(max_data_len, 0)),
         {R::frame, R::none},
         "K"},
        {"absurd_length", header('D', max_data_len + 1), {R::lost, R::lost}, ""},
        {"huge_length", header('D', 0xFFFFFFFF), {R::lost}, ""},
        {"absurd_after_good", cat(header('R', 0), header('?', 100000)), {R::frame, R::lost}, "R"},
        {"unknown_kind_is_still_a_frame",
         cat(header('\xFF', 2), Bytes{1, 2}),
         {R::frame, R::none},
         "\xFF"},
        {"call_without_nul", full_call, {R::frame, R::none}, "X"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        FrameReader r;
        r.feed(c.in.data(), c.in.size());
        Frame f;
        std::string kinds;
        // Only a frame sets the kind, so a row that ends in `none` or `lost` keeps the kind of the
        // last good frame, as "absurd_after_good" keeps R.
        for (R want : c.results) {
            const R got = r.next(f);
            EXPECT_EQ(static_cast<int>(got), static_cast<int>(want));
            if (got == R::frame) kinds = std::string(1, f.kind);
        }
        EXPECT_EQ(kinds, c.last_kind);
    }
}

// After a false length nothing tells where the next header starts, so even a good frame fed later
// must not be taken until reset() starts the stream afresh.
TEST(AgwReader, LostStaysLostUntilReset) {
    FrameReader r;
    const Bytes bad = header('D', 5000);
    r.feed(bad.data(), bad.size());
    Frame f;
    EXPECT_EQ(r.next(f), R::lost);
    EXPECT_TRUE(r.lost());
    EXPECT_EQ(r.lost_length(), 5000u);
    const Bytes good = header('R', 0);
    r.feed(good.data(), good.size());
    EXPECT_EQ(r.next(f), R::lost);
    // The good header's 36 bytes were not kept either, so a lost reader does not grow with what is
    // fed to it.
    EXPECT_EQ(r.pending(), 0u);
    r.reset();
    r.feed(good.data(), good.size());
    EXPECT_EQ(r.next(f), R::frame);

    // The call fields: up to the first NUL, ten characters when there is none.
    Bytes h = header('X', 0);
    // The explicit length of 20 is needed because the text holds NULs. The first ten bytes are a
    // call padded with four of them, the other ten a call that fills its field.
    const std::string calls("QQ1ABC\0\0\0\0ABCDEFGHIJ", 20);
    std::copy(calls.begin(), calls.end(), h.begin() + 8);
    r.feed(h.data(), h.size());
    ASSERT_EQ(r.next(f), R::frame);
    EXPECT_EQ(f.call_from, "QQ1ABC");
    EXPECT_EQ(f.call_to, "ABCDEFGHIJ");
}

// Raw AX.25 addresses as a sender lays them out.
Bytes addr(const std::string& call, int ssid, bool last) {
    Bytes out;
    // AX.25 shifts each character left by one bit and pads a short call with spaces: 'Q' (0x51)
    // becomes 0xA2, a space 0x40.
    for (std::size_t i = 0; i < 6; ++i)
        out.push_back(static_cast<std::uint8_t>((i < call.size() ? call[i] : ' ') << 1));
    // The SSID sits above the lowest bit, which marks the last address: 12 in the last address
    // gives 0x60 | 0x18 | 1 = 0x79.
    out.push_back(static_cast<std::uint8_t>(0x60 | (ssid << 1) | (last ? 1 : 0)));
    return out;
}

TEST(AgwRawFrame, TheAx25FrameFollowsTheFirstByte) {
    // The destination comes first, then the source, which carries the end mark; the control and
    // pid bytes and the text follow.
    const Bytes status = cat(cat(cat(addr("BBSTAT", 0, false), addr("QQ9BBS", 12, true)),
                                 {0x03, 0xF0}),
                             bytes(std::string("Open: A\0", 8)));
    // A K frame's data carries one byte before the AX.25 frame.
    ax25::Frame f;
    EXPECT_EQ(decode_raw(cat({0}, status), f), ax25::Error::ok);
    EXPECT_EQ(f.source.text(), "QQ9BBS-12");
    EXPECT_EQ(decode_raw({}, f), ax25::Error::too_short);
    EXPECT_EQ(decode_raw(status, f), ax25::Error::bad_address);  // shifted by one byte
}

TEST(AgwHostPort, SplitsAtTheLastColon) {
    // A port must be all digits and from 1 to 65535. Brackets around an IPv6 host are taken off,
    // and a host left empty is refused, with brackets or without.
    struct Case {
        const char* in;
        bool ok;
        std::string host;
        int port;
    } table[] = {
        {"127.0.0.1:8000", true, "127.0.0.1", 8000},
        {"localhost:1", true, "localhost", 1},
        {"[::1]:65535", true, "::1", 65535},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:80a", false, "", 0},
        {"host:", false, "", 0},
        {":8000", false, "", 0},
        {"host", false, "", 0},
        {"host:-1", false, "", 0},
        {"[]:8000", false, "", 0},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.in);
        // A refused text must leave the caller's host as it was; what becomes of the port is
        // checked only on success.
        std::string host = "unchanged";
        int port = -7;
        EXPECT_EQ(split_host_port(c.in, host, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(host, "unchanged");
        }
    }
}

// Reads until n bytes came or two seconds passed.
std::string read_some(Stream& s, std::size_t n) {
    std::string got;
    // 200 turns of at most 10 ms make the two seconds. A stream that closes ends the loop early,
    // and the last read may bring more than n bytes.
    for (int i = 0; i < 200 && got.size() < n && s.open(); ++i) {
        pollfd p{s.poll_fd(), POLLIN, 0};
        ::poll(&p, 1, 10);
        std::uint8_t buf[64];
        const std::size_t k = s.read(buf, sizeof buf);
        got.append(buf, buf + k);
    }
    return got;
}

TEST(TcpStream, ConnectsExchangesAndNoticesTheClose) {
    Loopback server(true);
    TcpStream s;
    std::string detail;
    ASSERT_EQ(s.connect("127.0.0.1", server.port, 2000, detail), ConnectError::ok) << detail;
    // One thread is enough: the kernel completes the connection for a listening socket before
    // accept() is called.
    const int peer = ::accept(server.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(s.open());
    std::uint8_t none[4];
    EXPECT_EQ(s.read(none, sizeof none), 0u);  // nothing there: no block, still open
    EXPECT_TRUE(s.open());

    const Bytes hello = bytes("hello");
    EXPECT_EQ(s.write(hello.data(), hello.size()), hello.size());
    char buf[16] = {};
    // The accepted socket blocks, so this waits until the bytes have crossed.
    EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    ASSERT_EQ(::send(peer, "back", 4, 0), 4);
    EXPECT_EQ(read_some(s, 4), "back");

    ::close(peer);
    // The stream learns of the close by reading, so this polls and reads until the end of the
    // stream is seen; no data is expected.
    read_some(s, 1);
    EXPECT_FALSE(s.open());
    EXPECT_EQ(s.reason(), "closed by the TNC");
    EXPECT_EQ(s.write(hello.data(), hello.size()), 0u);
    EXPECT_EQ(s.poll_fd(), -1);
}

TEST(TcpStream, ConnectFailuresAreNamed) {
    Loopback not_listening(false);
    TcpStream s;
    std::string detail;
    EXPECT_EQ(s.connect("127.0.0.1", not_listening.port, 2000, detail), ConnectError::refused);
    EXPECT_EQ(detail, "Connection refused");
    EXPECT_FALSE(s.open());
    // Ports outside 1 to 65535 get an error of their own, apart from a refusal, and the same
    // stream can be tried again after a failed connect.
    EXPECT_EQ(s.connect("127.0.0.1", 0, 2000, detail), ConnectError::bad_address);
    EXPECT_EQ(s.connect("127.0.0.1", 70000, 2000, detail), ConnectError::bad_address);
}

}  // namespace
}  // namespace qorval::agw
