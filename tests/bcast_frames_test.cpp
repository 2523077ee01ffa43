// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ax25/frame.h"
#include "bcast/frames.h"

namespace qorval::bcast {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

ax25::Address addr(const char* s) { return *ax25::parse_address(s); }

Bytes with_crc(Bytes b) {
    const std::uint16_t c = crc16(b);
    b.push_back(static_cast<std::uint8_t>(c >> 8));
    b.push_back(static_cast<std::uint8_t>(c));
    return b;
}

TEST(BcastCrc, KnownValues) {
    EXPECT_EQ(crc16(text("123456789")), 0x31C3);
    const Bytes frame{0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x41};
    EXPECT_EQ(crc16(frame), 0x8ACB);
    // A frame with its CRC appended high byte first sums to 0.
    EXPECT_EQ(crc16(with_crc(frame)), 0);
    EXPECT_EQ(with_crc(frame).back(), 0xCB);
}

TEST(BcastCrc, SameAsBitByBitAtEveryLength) {
    // The CRC as written down, one bit at a time, against the fast one over
    // every length of a frame and a few starting bytes.
    auto slow = [](std::span<const std::uint8_t> b) {
        std::uint16_t c = 0;
        for (std::uint8_t x : b) {
            c ^= static_cast<std::uint16_t>(x << 8);
            for (int i = 0; i < 8; ++i)
                c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
        }
        return c;
    };
    Bytes data(260);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 89 + 7);
    for (std::size_t from : {0, 1, 3})
        for (std::size_t n = 0; from + n <= data.size(); ++n) {
            const auto s = std::span(data).subspan(from, n);
            ASSERT_EQ(crc16(s), slow(s)) << from << " " << n;
        }
}

TEST(BcastFileFrame, DecodesTheServersFrames) {
    struct Case {
        const char* what;
        Bytes head;  // before the CRC
        std::uint32_t id, offset;
        bool last;
        Bytes data;
    };
    const Case cases[] = {
        {"the known vector: E set, one byte",
         {0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x41},
         1,
         0,
         true,
         {0x41}},
        // Of is never set by the server although the offset counts bytes.
        {"Of clear, byte offset 24 bits",
         {0x00, 0x78, 0x56, 0x34, 0x12, 0x99, 0x03, 0x02, 0x01, 7, 8},
         0x12345678,
         0x010203,
         false,
         {7, 8}},
        {"Of set reads the same", {0x02, 5, 0, 0, 0, 0, 0xBF, 0, 0, 9}, 5, 191, false, {9}},
        // A hole at or past the end gets a frame without data, E set.
        {"no data at all", {0x20, 5, 0, 0, 0, 0, 0x10, 0x27, 0}, 5, 10000, true, {}},
        // A length field is skipped, never taken as data.
        {"length field present",
         {0x01, 5, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0xAA, 0xBB},
         5,
         0,
         false,
         {0xAA, 0xBB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes info = with_crc(c.head);
        FileFrame f;
        ASSERT_EQ(decode_file_frame(info, f), Error::ok);
        EXPECT_EQ(f.file_id, c.id);
        EXPECT_EQ(f.offset, c.offset);
        EXPECT_EQ(f.last, c.last);
        EXPECT_EQ(of(f.data), c.data);
    }
}

TEST(BcastFileFrame, RefusesWhatIsNoGoodFrame) {
    const Bytes good = with_crc({0x00, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3});
    struct Case {
        const char* what;
        Bytes info;
        Error error;
    };
    Bytes flipped = good;
    flipped[10] ^= 0x04;
    Bytes crc_swapped = good;
    std::swap(crc_swapped[crc_swapped.size() - 1], crc_swapped[crc_swapped.size() - 2]);
    const Case cases[] = {
        {"empty", {}, Error::too_short},
        {"header without CRC", Bytes(good.begin(), good.begin() + 10), Error::too_short},
        {"a data bit flipped", flipped, Error::bad_crc},
        {"CRC low byte first", crc_swapped, Error::bad_crc},
        {"length flag without room for the field", with_crc({0x01, 1, 0, 0, 0, 0, 0, 0, 0}),
         Error::too_short},
        {"data past the 24-bit offsets", with_crc({0x00, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 1, 2}),
         Error::too_long},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileFrame f;
        f.file_id = 77;
        EXPECT_EQ(decode_file_frame(c.info, f), c.error);
        EXPECT_EQ(f.file_id, 77u) << "left as it was";
    }
}

TEST(BcastFileFrame, ServerChunksRoundTrip) {
    Bytes data(191);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    FileFrame f;
    f.file_id = 0x1234;
    f.offset = 0xABCDEF - 191;
    f.last = true;
    f.data = data;
    const Bytes info = encode_file_frame(f);
    // The largest file frame a server sends: 202 bytes, flags E only.
    EXPECT_EQ(info.size(), 202u);
    EXPECT_EQ(info[0], 0x20);
    FileFrame back;
    ASSERT_EQ(decode_file_frame(info, back), Error::ok);
    EXPECT_EQ(back.file_id, f.file_id);
    EXPECT_EQ(back.offset, f.offset);
    EXPECT_TRUE(back.last);
    EXPECT_EQ(of(back.data), data);
    f.last = false;
    EXPECT_EQ(encode_file_frame(f)[0], 0x00);
}

TEST(BcastDirFrame, DecodesAndRoundTrips) {
    const Bytes pfh(182, 0x5A);
    DirFrame d;
    d.file_id = 0x110;
    d.offset = 182;
    d.t_old = 0x633D9F25;
    d.t_new = 0x633D9F30;
    d.data = pfh;
    const Bytes info = encode_dir_frame(d);
    // The largest directory frame: 201 bytes; a fragment of 182 has no E.
    EXPECT_EQ(info.size(), 201u);
    EXPECT_EQ(info[0], 0x00);
    const Bytes head(info.begin(), info.begin() + 17);
    EXPECT_EQ(head, (Bytes{0x00, 0x10, 0x01, 0, 0, 0xB6, 0, 0, 0, 0x25, 0x9F, 0x3D, 0x63, 0x30,
                           0x9F, 0x3D, 0x63}));
    DirFrame back;
    ASSERT_EQ(decode_dir_frame(info, back), Error::ok);
    EXPECT_EQ(back.file_id, d.file_id);
    EXPECT_EQ(back.offset, d.offset);
    EXPECT_EQ(back.t_old, d.t_old);
    EXPECT_EQ(back.t_new, d.t_new);
    EXPECT_FALSE(back.last);
    EXPECT_FALSE(back.newest);
    EXPECT_EQ(of(back.data), pfh);

    d.last = true;
    d.newest = true;
    EXPECT_EQ(encode_dir_frame(d)[0], 0x60);
}

TEST(BcastDirFrame, FlagsAndRefusals) {
    const Bytes head{0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    struct Case {
        std::uint8_t flags;
        bool extra_byte_flipped;
        Error error;
        bool last, newest;
    };
    const Case cases[] = {
        {0x20, false, Error::ok, true, false},  // as a small header is sent
        {0x40, false, Error::ok, false, true},
        {0x10, false, Error::ok, false, false},  // bit 4 not looked at
        {0x01, false, Error::not_a_header, false, false},
        {0x03, false, Error::not_a_header, false, false},
        {0x20, true, Error::bad_crc, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.flags));
        Bytes h = head;
        h[0] = c.flags;
        h.push_back(0xAA);
        Bytes info = with_crc(h);
        if (c.extra_byte_flipped) info[17] ^= 1;
        DirFrame d;
        ASSERT_EQ(decode_dir_frame(info, d), c.error);
        if (c.error != Error::ok) continue;
        EXPECT_EQ(d.last, c.last);
        EXPECT_EQ(d.newest, c.newest);
        EXPECT_EQ(d.t_old, 1u);
        EXPECT_EQ(d.t_new, 2u);
        EXPECT_EQ(of(d.data), Bytes{0xAA});
    }
    DirFrame d;
    EXPECT_EQ(decode_dir_frame(with_crc(Bytes(16, 0)), d), Error::too_short);
    EXPECT_EQ(decode_dir_frame(with_crc(head), d), Error::ok);  // a header part of no bytes
}

TEST(BcastRequests, StationRequestsAreTheKnownBytes) {
    FileRequest start;
    start.file_id = 1;
    EXPECT_EQ(encode_file_request(start), (Bytes{0x10, 0x01, 0, 0, 0, 0xF4, 0}));

    FileRequest holes;
    holes.ask = FileAsk::holes;
    holes.file_id = 2;
    holes.holes = {{0, 169}, {208, 512}};
    EXPECT_EQ(encode_file_request(holes),
              (Bytes{0x12, 0x02, 0, 0, 0, 0xF4, 0, 0, 0, 0, 0xA9, 0, 0xD0, 0, 0, 0, 2}));

    DirRequest dir;
    dir.holes = {{0x633D9F25, end_of_time}};
    EXPECT_EQ(encode_dir_request(dir),
              (Bytes{0x10, 0xF4, 0, 0x25, 0x9F, 0x3D, 0x63, 0xFF, 0xFF, 0xFF, 0x7F}));
}

TEST(BcastRequests, ServerReadsWholeHolesOnly) {
    // The server counts (length - fixed) / size holes: a torn last hole is
    // ignored, not read past the field.
    Bytes file = {0x12, 0x02, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0xA9, 0, 0xD0, 0, 0};
    auto f = decode_file_request(file);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ask, FileAsk::holes);
    EXPECT_EQ(f->file_id, 2u);
    EXPECT_EQ(f->block_size, 0x100);
    EXPECT_EQ(f->holes, (std::vector<FileHole>{{0, 169}}));
    EXPECT_EQ(decode_file_request(Bytes{0x13, 1, 0, 0, 0, 0, 0})->ask, FileAsk::invalid);
    EXPECT_EQ(decode_file_request(Bytes{0x11, 1, 0, 0, 0, 0, 0})->ask, FileAsk::stop);
    EXPECT_FALSE(decode_file_request(Bytes{0x10, 1, 0, 0, 0, 0}));

    Bytes dir{0x10, 0xF4, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0};
    auto d = decode_dir_request(dir);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->cc, 0);
    EXPECT_EQ(d->holes, (std::vector<TimeHole>{{1, 2}}));
    EXPECT_TRUE(decode_dir_request(Bytes{0x10, 0xF4, 0})->holes.empty());
    EXPECT_EQ(decode_dir_request(Bytes{0x12, 0xF4, 0})->cc, 2);
    EXPECT_FALSE(decode_dir_request(Bytes{0x10, 0xF4}));

    // What a station encodes, the server reads back.
    DirRequest many;
    for (std::uint32_t i = 0; i < max_holes; ++i) many.holes.push_back({i * 10, i * 10 + 5});
    const Bytes m = encode_dir_request(many);
    EXPECT_EQ(m.size(), 3 + 8 * max_holes);
    EXPECT_EQ(decode_dir_request(m)->holes, many.holes);
}

TEST(BcastAnswer, ReadsOkAndNo) {
    struct Case {
        std::string text;
        bool valid, ok;
        int error;
        std::string call;
    };
    const Case cases[] = {
        {"OK QQ1ABC\r", true, true, 0, "QQ1ABC"},
        {"NO -2 QQ1ABC\r", true, false, 2, "QQ1ABC"},
        {"NO -1 QQ1ABC-7\r", true, false, 1, "QQ1ABC-7"},
        {"OK QQ1ABC", true, true, 0, "QQ1ABC"},  // no CR
        {std::string("OK QQ1ABC\0", 10), true, true, 0, "QQ1ABC"},
        {"NO -5 QQ1ABC\r\n", true, false, 5, "QQ1ABC"},
        {"OK \r", false, false, 0, ""},
        {"NO 2 QQ1ABC\r", false, false, 0, ""},
        {"NO - QQ1ABC\r", false, false, 0, ""},
        {"NO -2QQ1ABC\r", false, false, 0, ""},
        {"OK QQ1ABC QQ2DEF\r", false, false, 0, ""},
        {"PB Empty", false, false, 0, ""},
        {"", false, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto a = decode_answer(text(c.text));
        ASSERT_EQ(a.has_value(), c.valid);
        if (!a) continue;
        EXPECT_EQ(a->ok, c.ok);
        EXPECT_EQ(a->error, c.error);
        EXPECT_EQ(a->call, c.call);
    }
    EXPECT_EQ(encode_answer({true, 0, "QQ1ABC"}), text("OK QQ1ABC\r"));
    EXPECT_EQ(encode_answer({false, 2, "QQ1ABC-3"}), text("NO -2 QQ1ABC-3\r"));
}

TEST(BcastStatus, ReadsServersOldAndNew) {
    struct Case {
        std::string info;
        std::vector<PbEntry> entries;
    };
    const Case cases[] = {
        // The server's last character arrives as a NUL.
        {std::string("PB Empty\0", 9), {}},
        {std::string("PB QQ1ABC/D QQ2XYZ\0", 19), {{"QQ1ABC", true}, {"QQ2XYZ", false}}},
        {std::string("PB QQ2DEF QQ2DEF-1\0", 19), {{"QQ2DEF", false}, {"QQ2DEF-1", false}}},
        {std::string("PB Closed\0", 10), {}},
        // Older servers: a colon, full stops and a CR.
        {"PB: Empty..\r", {}},
        {"PB: QQ1ABC.\r", {{"QQ1ABC", false}}},
        {"PB: QQ1ABC\\D QQ3AAA\r", {{"QQ1ABC", true}, {"QQ3AAA", false}}},
        {"", {}},
        // A control byte is no part of a call.
        {"PB QQ1ABC\r\nQQ2XYZ\x01\x1b", {{"QQ1ABC", false}, {"QQ2XYZ", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        EXPECT_EQ(decode_status(PbState::list, text(c.info)).entries, c.entries);
    }
    PbStatus st = decode_status(PbState::full, text("PB qq1abc-0 QQ1ABC-1/D"));
    EXPECT_TRUE(st.lists(addr("QQ1ABC")));
    EXPECT_TRUE(st.lists(addr("QQ1ABC-1")));
    EXPECT_FALSE(st.lists(addr("QQ1ABC-2")));
    EXPECT_FALSE(decode_status(PbState::list, text("PB QQ1ABCD")).lists(addr("QQ1ABC")));
}

TEST(BcastStatus, EncodesAsTheServerSends) {
    PbStatus st;
    EXPECT_EQ(encode_status(st), text(std::string("PB Empty\0", 9)));
    st.entries = {{"QQ1ABC", true}, {"QQ2XYZ", false}};
    EXPECT_EQ(encode_status(st), text(std::string("PB QQ1ABC/D QQ2XYZ\0", 19)));
    st.entries = {{"QQ2XYZ", false}, {"QQ1ABC", true}};
    EXPECT_EQ(encode_status(st), text(std::string("PB QQ2XYZ QQ1ABC/D\0", 19)));
    EXPECT_EQ(decode_status(PbState::list, encode_status(st)).entries, st.entries);
    st.state = PbState::shut;
    EXPECT_EQ(encode_status(st), text(std::string("PB Closed\0", 10)));
    EXPECT_STREQ(status_destination(PbState::full), "PBFULL");
    EXPECT_EQ(status_state(addr("PBSHUT")), PbState::shut);
    EXPECT_FALSE(status_state(addr("BBSTAT")));
}

ax25::Frame ui(const char* from, const char* to, std::uint8_t pid, Bytes info) {
    ax25::Frame f;
    f.source = addr(from);
    f.destination = addr(to);
    f.type = ax25::Type::UI;
    f.has_pid = true;
    f.pid = pid;
    f.info = std::move(info);
    return f;
}

TEST(BcastClassify, SortsWhatIsHeard) {
    const ax25::Address server = addr("QQ9BBS-11"), me = addr("QQ1ABC-2");
    EXPECT_EQ(broadcast_call(addr("QQ9BBS-12")), server);
    const Bytes file = with_crc({0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0x41});
    const Bytes dir = with_crc({0x20, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0});
    Bytes bad = file;
    bad[9] ^= 1;
    using K = Heard::Kind;
    struct Case {
        const char* what;
        ax25::Frame frame;
        K kind;
    };
    ax25::Frame i_frame = ui("QQ9BBS-11", "QST-1", 0xBB, file);
    i_frame.type = ax25::Type::I;
    const Case cases[] = {
        {"file broadcast", ui("QQ9BBS-11", "QST-1", 0xBB, file), K::file},
        {"directory broadcast", ui("QQ9BBS-11", "QST-1", 0xBD, dir), K::directory},
        {"damaged file broadcast", ui("QQ9BBS-11", "QST-1", 0xBB, bad), K::damaged},
        {"status", ui("QQ9BBS-11", "PBLIST", 0xF0, text("PB Empty")), K::status},
        {"status, full", ui("QQ9BBS-11", "PBFULL", 0xF0, text("PB A B")), K::status},
        // The server answers with PID 0xBB; its comments say 0xF0.
        {"OK with 0xBB", ui("QQ9BBS-11", "QQ1ABC-2", 0xBB, text("OK QQ1ABC-2\r")), K::answer},
        {"NO with 0xF0", ui("QQ9BBS-11", "QQ1ABC-2", 0xF0, text("NO -1 QQ1ABC-2\r")), K::answer},
        {"OK to another SSID", ui("QQ9BBS-11", "QQ1ABC", 0xBB, text("OK QQ1ABC\r")), K::other},
        {"from the BBS call", ui("QQ9BBS-12", "QST-1", 0xBB, file), K::other},
        {"the BBS status", ui("QQ9BBS-12", "BBSTAT", 0xF0, text("Open: A")), K::other},
        {"QST-0", ui("QQ9BBS-11", "QST", 0xBB, file), K::other},
        {"other PID to QST-1", ui("QQ9BBS-11", "QST-1", 0xF0, file), K::other},
        {"status with another PID", ui("QQ9BBS-11", "PBLIST", 0xBB, text("PB Empty")), K::other},
        {"an I frame", i_frame, K::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(classify(c.frame, server, me).kind, c.kind);
    }
    const ax25::Frame f = ui("QQ9BBS-11", "QST-1", 0xBB, file);
    const Heard h = classify(f, server, me);
    EXPECT_EQ(of(h.file.data), Bytes{0x41});
    EXPECT_TRUE(h.file.last);
    EXPECT_EQ(classify(ui("QQ9BBS-11", "QST-1", 0xBB, bad), server, me).error, Error::bad_crc);
    const Heard s = classify(ui("QQ9BBS-11", "PBSHUT", 0xF0, text("PB Closed")), server, me);
    EXPECT_EQ(s.status.state, PbState::shut);
    EXPECT_TRUE(s.status.entries.empty());
}

}  // namespace
}  // namespace qorval::bcast
