// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "ftl0/packets.h"
#include "ftl0/pfh.h"
#include "sim/satellite.h"
#include "support/harness.h"

namespace qorval::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a whole packet: two header bytes and eight of information, which is why the vector has 10
// bytes and the header says 8. A `cont` of 0 asks for a new file; any other value names the file
// number to resume.
Bytes upload_cmd_frame(std::uint32_t cont, std::uint32_t length) {
    Bytes f(10);
    ftl0_header(f.data(), UPLOAD_CMD, 8);
    upload_cmd::set_continue_file_no(f.data(), cont);
    upload_cmd::set_file_length(f.data(), length);
    return f;
}

// The caller must keep `from + n` within the file, as nothing here checks it. With `n` of 0 the
// result is a bare two-byte header, which the zero-length DATA case relies on.
Bytes data_frame(const Bytes& file, std::size_t from, std::size_t n) {
    Bytes f(2 + n);
    ftl0_header(f.data(), DATA, static_cast<unsigned>(n));
    std::copy_n(file.begin() + static_cast<long>(from), n, f.begin() + 2);
    return f;
}

const Bytes kDataEnd{0x00, 0x01};

Bytes message(std::size_t body_size) {
    Bytes body(body_size);
    for (std::size_t i = 0; i < body_size; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return test::pacsat_file(body);
}

// Drives a Satellite directly, with no radio or TNC between: frames go in through receive(),
// answers are drained with take_frame(), and time is whatever the test passes as `now`. Satellites
// built from options() within one test share a server directory, so a later one finds the files an
// earlier one left.
class SatelliteTest : public ::testing::Test {
protected:
    ServerOptions options() {
        ServerOptions o;
        o.dir = dir.path() / "server";
        return o;
    }
    // Everything the server has queued for the station.
    std::vector<Bytes> replies(Satellite& s) {
        std::vector<Bytes> all;
        Bytes f;
        while (s.take_frame(f)) all.push_back(f);
        return all;
    }
    // Drains the whole queue and expects exactly one frame in it, so a stray extra answer fails
    // the test here. An empty result means nothing was queued; callers check the size before they
    // read fields.
    Bytes reply(Satellite& s) {
        std::vector<Bytes> all = replies(s);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Bytes{} : all.front();
    }
    // Takes the login answer off the queue, so that the next reply() sees only the answer to its
    // own request. A failed ASSERT leaves this helper but not the calling test.
    void connect(Satellite& s) {
        s.link_up("QQ1ABC", now);
        std::vector<Bytes> login = replies(s);
        ASSERT_EQ(login.size(), 1u);
        ASSERT_EQ(ftl0_type(login[0].data()), LOGIN_RESP);
    }
    // UPLOAD_CMD; returns (file number, offset) from the UL_GO_RESP.
    std::pair<std::uint32_t, std::uint32_t> go(Satellite& s, std::uint32_t cont, std::size_t len) {
        s.receive(upload_cmd_frame(cont, static_cast<std::uint32_t>(len)), now);
        Bytes r = reply(s);
        EXPECT_EQ(r.size(), 10u);
        EXPECT_EQ(ftl0_type(r.data()), UL_GO_RESP);
        // A refusal is shorter than the ten bytes the two fields need, so stop before reading past
        // its end.
        if (r.size() != 10) return {0, 0};
        return {ul_go_resp::server_file_no(r.data()), ul_go_resp::byte_offset(r.data())};
    }
    // Sends the half-open range [from, to) in DATA packets of up to 126 bytes: 0 to 300 goes out
    // as 126, 126 and 48. Answers stay queued for the caller to collect.
    void send(Satellite& s, const Bytes& file, std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; at += 126)
            s.receive(data_frame(file, at, std::min<std::size_t>(126, to - at)), now);
    }
    // The type and code of a one-packet answer, e.g. {UL_NAK_RESP, 14}.
    std::pair<unsigned, unsigned> answer(Satellite& s) {
        Bytes r = reply(s);
        // No expected pair uses type 99, so a missing answer fails the comparison instead of
        // reading an empty vector.
        if (r.size() < 2) return {99, 0};
        // An answer without an information byte, such as UL_ACK_RESP, is reported with code 0.
        return {ftl0_type(r.data()), r.size() > 2 ? r[2] : 0u};
    }

    // Shared by the Satellites of one test, which is what lets a restart be simulated.
    test::ScratchDir dir;
    std::uint64_t now = 1000;
};

TEST_F(SatelliteTest, LoginRespCarriesClockFlagsAndBodyLength) {
    struct Case {
        bool headers, selection;
        unsigned version, body;
        // The version sits in the low two bits, 0x04 says headers are required and 0x08 that
        // selection is active: version 1 with both set gives 1 + 4 + 8 = 0x0D.
        std::uint8_t flags;
    } cases[] = {
        {true, false, 3, 8, 0x07},
        {false, true, 0, 5, 0x08},
        {true, true, 1, 8, 0x0D},
        {false, false, 2, 3, 0x02},  // never shorter than time and flags
    };
    for (const Case& c : cases) {
        ServerOptions o = options();
        o.headers_required = c.headers;
        o.selection_active = c.selection;
        o.version = c.version;
        o.login_body = c.body;
        Satellite s(o);
        // The login time comes from the wall clock and not from `now`, so it can only be checked
        // against a range; two seconds allow for the clock ticking over in between.
        auto before = static_cast<std::uint32_t>(std::time(nullptr));
        s.link_up("QQ1ABC", now);
        Bytes r = reply(s);
        ASSERT_GE(r.size(), 7u);
        EXPECT_EQ(ftl0_type(r.data()), LOGIN_RESP);
        // Four bytes of time and one of flags set the minimum, so a configured body of 3 still
        // goes out as 5, in a frame of 7.
        EXPECT_EQ(ftl0_length(r.data()), std::max(c.body, 5u));
        EXPECT_EQ(r.size(), std::max(c.body, 5u) + 2);
        EXPECT_EQ(login_resp::flags(r.data()), c.flags);
        EXPECT_LE(before, login_resp::login_time(r.data()));
        EXPECT_LE(login_resp::login_time(r.data()), before + 2);
    }
}

TEST_F(SatelliteTest, NewUploadIsAcknowledgedAndHeldByteForByte) {
    Satellite s(options());
    connect(s);
    Bytes file = message(300);
    auto [no, offset] = go(s, 0, file.size());
    // Zero has to stay unused as a file number, since in an UPLOAD_CMD it means a new file.
    EXPECT_NE(no, 0u);
    EXPECT_EQ(offset, 0u);
    send(s, file, 0, file.size());
    EXPECT_TRUE(replies(s).empty()) << "DATA is not answered";
    s.receive(kDataEnd, now);
    EXPECT_EQ(answer(s), std::make_pair(unsigned(UL_ACK_RESP), 0u));
    EXPECT_FALSE(s.wants_disconnect());
    EXPECT_EQ(s.finished_files(), std::vector<std::uint32_t>{no});
    EXPECT_EQ(s.file_bytes(no), file);

    // The next file on the same link gets a number of its own.
    auto [second, off2] = go(s, 0, 10);
    EXPECT_NE(second, no);
    EXPECT_EQ(off2, 0u);
    EXPECT_FALSE(s.take_log().empty());
}

TEST_F(SatelliteTest, ContinueResumesFromHeldOffsetAcrossInstances) {
    Bytes file = message(400);
    std::uint32_t no = 0;
    {
        // The inner scope destroys this Satellite before the next is built, so the number and
        // offset can only come from the server directory.
        Satellite s(options());
        connect(s);
        no = go(s, 0, file.size()).first;
        send(s, file, 0, 252);
        s.link_down();
    }
    Satellite s(options());
    connect(s);
    auto [again, offset] = go(s, no, file.size());
    EXPECT_EQ(again, no);
    // Two full packets of 126 bytes arrived before the link went down.
    EXPECT_EQ(offset, 252u);
    send(s, file, 252, file.size());
    s.receive(kDataEnd, now);
    EXPECT_EQ(answer(s).first, unsigned(UL_ACK_RESP));
    EXPECT_EQ(s.file_bytes(no), file);
    // Numbers are not handed out twice after a restart.
    EXPECT_NE(go(s, 0, 5).first, no);
}

TEST_F(SatelliteTest, UploadCmdRefusals) {
    Bytes file = message(50);
    std::uint32_t finished = 0, unfinished = 0;
    {
        Satellite s(options());
        connect(s);
        finished = go(s, 0, file.size()).first;
        send(s, file, 0, file.size());
        s.receive(kDataEnd, now);
        // The acknowledgement must be drained, or connect() would find two frames where it expects
        // one.
        replies(s);
        s.link_down();
        connect(s);
        // Announces 1000 bytes and sends none, which leaves a number that is known but not
        // finished.
        unfinished = go(s, 0, 1000).first;
        s.link_down();
    }
    ServerOptions o = options();
    // The limit is inclusive: 5001 bytes are refused below, and the last request of the test gets
    // 5000 accepted.
    o.free_room = 5000;
    Satellite s(o);
    connect(s);
    struct Case {
        const char* what;
        std::uint32_t cont, length;
        unsigned code;
    } cases[] = {
        {"unknown number", 0x7777, 10, 4},
        {"finished number", finished, std::uint32_t(file.size()), 12},
        {"length differs from the first request", unfinished, 999, 2},
        {"over the free room", 0, 5001, 13},
    };
    for (const Case& c : cases) {
        s.receive(upload_cmd_frame(c.cont, c.length), now);
        EXPECT_EQ(answer(s), std::make_pair(unsigned(UL_ERROR_RESP), c.code)) << c.what;
        EXPECT_FALSE(s.wants_disconnect()) << c.what;
    }
    // A wrong-sized UPLOAD_CMD is ill-formed.
    Bytes short_cmd = upload_cmd_frame(0, 10);
    short_cmd.pop_back();
    // The header is rewritten to match the nine bytes left, so the packet agrees with its frame
    // and only the size of the command is wrong.
    ftl0_header(short_cmd.data(), UPLOAD_CMD, 7);
    s.receive(short_cmd, now);
    EXPECT_EQ(answer(s), std::make_pair(unsigned(UL_ERROR_RESP), 1u));

    // The settable error answers the next UPLOAD_CMD only.
    s.options().next_upload_error = 9;
    s.receive(upload_cmd_frame(0, 10), now);
    EXPECT_EQ(answer(s), std::make_pair(unsigned(UL_ERROR_RESP), 9u));
    EXPECT_EQ(go(s, 0, 5000).second, 0u);
}

TEST_F(SatelliteTest, ProtocolBreachesGetNakAndDisconnect) {
    Bytes file = message(300);
    struct Case {
        const char* what;
        // Runs on a connected link whose upload has been accepted but has had no data yet.
        std::function<void(Satellite&)> act;
        unsigned code;
    };
    std::vector<Case> cases = {
        {"DATA packet split across two frames",
         [&](Satellite& s) {
             // The header promises 200 bytes, but only 126 of them follow in the 128 bytes
             // delivered.
             Bytes whole = data_frame(file, 0, 200);
             s.receive(Bytes(whole.begin(), whole.begin() + 128), now);
         },
         14},
        {"two packets in one frame",
         [&](Satellite& s) {
             Bytes f = data_frame(file, 0, 10);
             Bytes g = data_frame(file, 10, 10);
             f.insert(f.end(), g.begin(), g.end());
             s.receive(f, now);
         },
         14},
        {"zero-length DATA", [&](Satellite& s) { s.receive(data_frame(file, 0, 0), now); }, 1},
        {"DATA beyond the announced length",
         [&](Satellite& s) {
             // Leaves room for 20 more bytes, so the 21 in the next packet overrun the announced
             // length by one.
             send(s, file, 0, file.size() - 20);
             s.receive(data_frame(file, 0, 21), now);
         },
         1},
        {"UPLOAD_CMD during data", [&](Satellite& s) { s.receive(upload_cmd_frame(0, 10), now); },
         1},
    };
    for (const Case& c : cases) {
        // Each breach ends its link, so every case needs a Satellite of its own.
        Satellite s(options());
        connect(s);
        go(s, 0, file.size());
        c.act(s);
        EXPECT_EQ(answer(s), std::make_pair(unsigned(UL_NAK_RESP), c.code)) << c.what;
        EXPECT_TRUE(s.wants_disconnect()) << c.what;
        // On a live upload a DATA_END draws an answer, so silence here shows that the frame was
        // discarded.
        s.receive(kDataEnd, now);
        EXPECT_TRUE(replies(s).empty()) << c.what << ": nothing is taken once it is dropping";
    }

    Satellite s(options());
    connect(s);
    s.receive(data_frame(file, 0, 10), now);
    EXPECT_EQ(answer(s), std::make_pair(unsigned(UL_NAK_RESP), 1u)) << "DATA before UPLOAD_CMD";
    EXPECT_TRUE(s.wants_disconnect());
}

TEST_F(SatelliteTest, DataEndChecksLengthAndHeader) {
    Bytes good = message(200);
    Bytes bad_header = good;
    bad_header[30] ^= 0x01;
    Bytes bad_body = good;
    bad_body.back() ^= 0x01;
    Bytes plain(200, 'x');
    struct Case {
        const char* what;
        bool headers_required, nak_fault;
        Bytes file;
        std::size_t sent;
        std::pair<unsigned, unsigned> expected;
    } cases[] = {
        {"good header", true, false, good, good.size(), {UL_ACK_RESP, 0}},
        {"bad header checksum", true, false, bad_header, good.size(), {UL_NAK_RESP, 14}},
        {"bad body checksum", true, false, bad_body, good.size(), {UL_NAK_RESP, 16}},
        {"no header at all", true, false, plain, plain.size(), {UL_NAK_RESP, 14}},
        {"no header, none required", false, false, plain, plain.size(), {UL_ACK_RESP, 0}},
        {"short of the length", true, false, good, 126, {UL_NAK_RESP, 1}},
        {"fault: NAK after DATA_END", true, true, good, good.size(), {UL_NAK_RESP, 15}},
    };
    for (const Case& c : cases) {
        ServerOptions o = options();
        o.headers_required = c.headers_required;
        o.nak_after_end = c.nak_fault;
        Satellite s(o);
        connect(s);
        std::uint32_t no = go(s, 0, c.file.size()).first;
        send(s, c.file, 0, c.sent);
        s.receive(kDataEnd, now);
        EXPECT_EQ(answer(s), c.expected) << c.what;
        EXPECT_FALSE(s.wants_disconnect()) << c.what;
        // What it acknowledges, with a header it can broadcast, joins its
        // directory.
        const std::vector<std::uint32_t> listed = s.broadcast().directory();
        EXPECT_EQ(std::count(listed.begin(), listed.end(), no),
                  c.expected.first == UL_ACK_RESP && pfh_check(c.file).ok() ? 1 : 0)
            << c.what;
        if (c.expected.first == UL_ACK_RESP) {
            EXPECT_EQ(s.file_bytes(no), c.file) << c.what;
        } else {
            // A refused file is gone: its number is unknown from now on.
            std::vector<std::uint32_t> held = s.finished_files();
            EXPECT_EQ(std::count(held.begin(), held.end(), no), 0) << c.what;
            s.receive(upload_cmd_frame(no, std::uint32_t(c.file.size())), now);
            EXPECT_EQ(answer(s), std::make_pair(unsigned(UL_ERROR_RESP), 4u)) << c.what;
        }
    }
}

TEST_F(SatelliteTest, DropFaultKeepsWhatArrivedForAContinue) {
    ServerOptions o = options();
    // The first packet brings the count to 126, below the limit; the second takes it to 252 and
    // triggers the drop.
    o.drop_after_bytes = 200;
    Satellite s(o);
    connect(s);
    Bytes file = message(500);
    std::uint32_t no = go(s, 0, file.size()).first;
    s.receive(data_frame(file, 0, 126), now);
    EXPECT_FALSE(s.wants_disconnect());
    s.receive(data_frame(file, 126, 126), now);
    EXPECT_TRUE(s.wants_disconnect());
    s.link_down();
    // The packet that crosses the limit is kept whole: 252 bytes are held, not 200.
    EXPECT_EQ(s.file_bytes(no), Bytes(file.begin(), file.begin() + 252));

    connect(s);  // the fault fires once
    EXPECT_EQ(go(s, no, file.size()).second, 252u);
    send(s, file, 252, file.size());
    EXPECT_FALSE(s.wants_disconnect());
    s.receive(kDataEnd, now);
    EXPECT_EQ(answer(s).first, unsigned(UL_ACK_RESP));
    EXPECT_EQ(s.file_bytes(no), file);
}

TEST_F(SatelliteTest, SilentStationIsDisconnected) {
    Satellite s(options());
    connect(s);
    // The limit is 30000 ms since the station was last heard, and it is inclusive: 29999 keeps the
    // link, 30000 ends it.
    s.advance(now + 29999);
    EXPECT_FALSE(s.wants_disconnect());
    s.receive(upload_cmd_frame(0, 10), now + 29999);
    replies(s);
    // Nearly 60 seconds after the connect but only 29999 ms after the last frame, so the link
    // stays up.
    s.advance(now + 29999 + 29999);
    EXPECT_FALSE(s.wants_disconnect()) << "a frame from the station restarts the count";
    s.advance(now + 29999 + 30000);
    EXPECT_TRUE(s.wants_disconnect());
    // Taking the link down also clears the request to disconnect.
    s.link_down();
    EXPECT_FALSE(s.wants_disconnect());
    s.advance(now + 200000);
    EXPECT_FALSE(s.wants_disconnect()) << "no link, nothing to drop";
}

TEST_F(SatelliteTest, StatusListsConnectedAndListedStations) {
    Satellite s(options());
    EXPECT_EQ(s.status_text(), "Open: A");
    s.set_listed({"QQ7XYZ"});
    connect(s);
    // Listed stations come first, then the connected one.
    EXPECT_EQ(s.status_text(), "Open: A QQ7XYZ QQ1ABC");
    s.set_listed({"QQ1ABC"});
    // A station both listed and connected appears once, and the new list replaces the old, so
    // QQ7XYZ is gone.
    EXPECT_EQ(s.status_text(), "Open: A QQ1ABC");
    s.link_down();
    s.set_listed({});
    s.set_open(false);
    EXPECT_EQ(s.status_text(), "Full: A");
}

}  // namespace
}  // namespace qorval::sim
