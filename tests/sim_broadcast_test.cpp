// SPDX-License-Identifier: MIT
// The simulated satellite's broadcast side as a station hears it: requests
// sent to its broadcast call, and what it puts on the air for them (its
// answers, the file and directory frames turn by turn, its status), with
// the real server's ways: chunks of 191 bytes that run past a hole's end, a
// hole past the end that ends the request, no answer to a stop or to a hole
// list it turns away, E only on a header under 182 bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "bcast/frames.h"
#include "ftl0/pfh.h"
#include "sim/broadcast.h"
#include "sim/satellite.h"
#include "support/harness.h"

namespace qorval::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t T0 = 1'700'000'000;

Bytes pacsat(std::size_t body_size, const std::string& title = "") {
    Bytes body(body_size);
    for (std::size_t i = 0; i < body_size; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return test::pacsat_file(body, title);
}

Bytes frame_to(const std::string& from, const std::string& to, std::uint8_t pid, const Bytes& info,
               const std::vector<std::string>& via = {}) {
    std::vector<ax25::Address> path;
    for (const auto& d : via) path.push_back(*ax25::parse_address(d));
    return test::ui_frame(*ax25::parse_address(from), *ax25::parse_address(to), pid, info, path);
}

std::string rel(std::uint32_t t) {
    return t >= T0 ? "T" + std::to_string(t - T0) : std::to_string(t);
}

// A frame as the tables name it:
//   "QQ1ABC 0xBB OK QQ1ABC"    an answer, its PID and text
//   "F100 @191+191 E"          a file frame: number, offset, length, E
//   "D100 @0+135 T0..T1 E"      a directory frame and its t_old..t_new
//   "PBLIST 0xF0 PB QQ1ABC/D\0"     a status, its NUL shown
std::string shown(const Bytes& b) {
    ax25::Frame f;
    if (ax25::decode(b.data(), b.size(), f) != ax25::Error::ok) return "undecodable";
    if (f.source.text() != "QQ9BBS-11" || f.type != ax25::Type::UI) return "stray";
    char buf[96];
    if (f.destination == bcast::qst() && f.pid == bcast::pid_file) {
        bcast::FileFrame ff;
        if (bcast::decode_file_frame(f.info, ff) != bcast::Error::ok) return "bad file frame";
        std::snprintf(buf, sizeof buf, "F%X @%u+%zu%s", ff.file_id, ff.offset, ff.data.size(),
                      ff.last ? " E" : "");
        return buf;
    }
    if (f.destination == bcast::qst() && f.pid == bcast::pid_directory) {
        bcast::DirFrame d;
        if (bcast::decode_dir_frame(f.info, d) != bcast::Error::ok) return "bad dir frame";
        std::snprintf(buf, sizeof buf, "D%X @%u+%zu %s..%s%s%s", d.file_id, d.offset, d.data.size(),
                      rel(d.t_old).c_str(), rel(d.t_new).c_str(), d.last ? " E" : "",
                      d.newest ? " N" : "");
        return buf;
    }
    std::string text;
    for (std::uint8_t c : f.info) text += c == 0 ? std::string("\\0") : std::string(1, char(c));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::snprintf(buf, sizeof buf, "%s 0x%02X ", f.destination.text().c_str(), f.pid);
    return buf + text;
}

Bytes file_request(std::uint8_t flags, std::uint32_t id, std::vector<bcast::FileHole> holes = {}) {
    Bytes b{flags,
            std::uint8_t(id),
            std::uint8_t(id >> 8),
            std::uint8_t(id >> 16),
            std::uint8_t(id >> 24),
            0xF4,
            0x00};
    for (const auto& h : holes) {
        for (int i = 0; i < 3; ++i) b.push_back(std::uint8_t(h.offset >> (8 * i)));
        b.push_back(std::uint8_t(h.length));
        b.push_back(std::uint8_t(h.length >> 8));
    }
    return b;
}

Bytes dir_request(std::vector<bcast::TimeHole> holes, std::uint8_t flags = 0x10) {
    bcast::DirRequest r;
    r.holes = std::move(holes);
    Bytes b = bcast::encode_dir_request(r);
    b[0] = flags;
    return b;
}

class BroadcastTest : public ::testing::Test {
protected:
    ServerOptions options() {
        ServerOptions o;
        o.dir = dir.path() / "server";
        o.broadcast.start_time = T0;
        return o;
    }
    // Three files on board: 0x100 of 1000 bytes (a header under 182), 0x101
    // a header of 182 bytes or more, 0x102 of 300; upload times T0, T1, T2.
    void board(Satellite& s) {
        std::string why;
        small = pacsat(1000 - pacsat(0).size());
        ASSERT_EQ(s.preload(small, why), 0x100u) << why;
        ASSERT_EQ(s.preload(pacsat(400, std::string(150, 'x')), why), 0x101u) << why;
        ASSERT_EQ(s.preload(pacsat(300 - pacsat(0).size()), why), 0x102u) << why;
    }
    void hear(Satellite& s, const std::string& from, std::uint8_t pid, const Bytes& info,
              const std::vector<std::string>& via = {}) {
        s.broadcast().hear(frame_to(from, "QQ9BBS-11", pid, info, via), now);
    }
    // Passes of the server with a radio that always has room, until no
    // entry is left (or `most` passes), with what went on the air.
    std::vector<std::string> serve(Satellite& s, int most = 100, std::size_t queued = 0) {
        std::vector<std::string> air = taken(s);
        for (int i = 0; i < most && s.broadcast().serving(); ++i) {
            s.broadcast().advance(now, queued);
            for (auto& f : taken(s)) air.push_back(f);
        }
        return air;
    }
    std::vector<std::string> taken(Satellite& s) {
        std::vector<std::string> air;
        Bytes f;
        while (s.broadcast().take_frame(f)) air.push_back(shown(f));
        return air;
    }

    test::ScratchDir dir;
    Bytes small;
    std::uint64_t now = 1000;
};

using Air = std::vector<std::string>;

TEST_F(BroadcastTest, FileRequestsTable) {
    struct Case {
        const char* what;
        std::uint8_t pid;
        Bytes info;
        Air air;
    };
    const Case cases[] = {
        {"start: the whole file in 191-byte chunks, E on the last",
         bcast::pid_file,
         file_request(0x10, 0x100),
         {"QQ1ABC 0xBB OK QQ1ABC", "F100 @0+191", "F100 @191+191", "F100 @382+191", "F100 @573+191",
          "F100 @764+191", "F100 @955+45 E"}},
        {"holes: each from its offset, 191 bytes however short, past its end",
         bcast::pid_file,
         file_request(0x12, 0x100, {{0, 169}, {208, 512}}),
         {"QQ1ABC 0xBB OK QQ1ABC", "F100 @0+191", "F100 @208+191", "F100 @399+191",
          "F100 @590+191"}},
        {"a hole that reaches the end stops there",
         bcast::pid_file,
         file_request(0x12, 0x100, {{900, 0xFFFF}}),
         {"QQ1ABC 0xBB OK QQ1ABC", "F100 @900+100 E"}},
        {"a hole that ends where a chunk does: that chunk alone",
         bcast::pid_file,
         file_request(0x12, 0x100, {{191, 191}}),
         {"QQ1ABC 0xBB OK QQ1ABC", "F100 @191+191"}},
        {"a hole of no length still gets one whole chunk",
         bcast::pid_file,
         file_request(0x12, 0x100, {{0, 0}}),
         {"QQ1ABC 0xBB OK QQ1ABC", "F100 @0+191"}},
        {"a hole at the end: one empty frame with E, the holes after it dropped",
         bcast::pid_file,
         file_request(0x12, 0x100, {{1000, 10}, {0, 10}}),
         {"QQ1ABC 0xBB OK QQ1ABC", "F100 @1000+0 E"}},
        {"overlapping holes are sent again",
         bcast::pid_file,
         file_request(0x12, 0x102, {{0, 10}, {5, 10}}),
         {"QQ1ABC 0xBB OK QQ1ABC", "F102 @0+191", "F102 @5+191"}},
        {"bytes after the last whole hole are ignored",
         bcast::pid_file,
         [] {
             Bytes b = file_request(0x12, 0x102, {{250, 1}});
             b.insert(b.end(), {1, 2, 3});
             return b;
         }(),
         {"QQ1ABC 0xBB OK QQ1ABC", "F102 @250+50 E"}},
        {"a file not listed: NO -2",
         bcast::pid_file,
         file_request(0x10, 0x1FF),
         {"QQ1ABC 0xBB NO -2 QQ1ABC"}},
        {"a stop for a file not listed: NO -2 too",
         bcast::pid_file,
         file_request(0x11, 0x1FF),
         {"QQ1ABC 0xBB NO -2 QQ1ABC"}},
        {"a stop: no answer, nothing sent", bcast::pid_file, file_request(0x11, 0x100), {}},
        {"flags 11: NO -5",
         bcast::pid_file,
         file_request(0x13, 0x100),
         {"QQ1ABC 0xBB NO -5 QQ1ABC"}},
        {"a hole list without one whole hole: NO -5",
         bcast::pid_file,
         [] {
             Bytes b = file_request(0x12, 0x100);
             b.insert(b.end(), {0, 0, 0, 10});
             return b;
         }(),
         {"QQ1ABC 0xBB NO -5 QQ1ABC"}},
        {"a file request too short for its fixed part: nothing",
         bcast::pid_file,
         Bytes{0x10, 0x00, 0x01, 0x00, 0x00, 0xF4},
         {}},
        {"another PID: nothing", 0xF0, file_request(0x10, 0x100), {}},
    };
    for (const Case& c : cases) {
        ServerOptions o = options();
        o.dir /= std::to_string(&c - cases);
        Satellite s(o);
        board(s);
        hear(s, "QQ1ABC", c.pid, c.info);
        EXPECT_EQ(serve(s), c.air) << c.what;
        EXPECT_FALSE(s.broadcast().serving()) << c.what;
    }
}

TEST_F(BroadcastTest, TheFileFramesCarryTheFileAsListedByteForByte) {
    Satellite s(options());
    board(s);
    hear(s, "QQ1ABC", bcast::pid_file, file_request(0x10, 0x100));
    Bytes got;
    Bytes f;
    s.broadcast().take_frame(f);  // the OK
    while (s.broadcast().serving()) {
        s.broadcast().advance(now, 0);
        while (s.broadcast().take_frame(f)) {
            ax25::Frame ax;
            ASSERT_EQ(ax25::decode(f.data(), f.size(), ax), ax25::Error::ok);
            bcast::FileFrame ff;
            ASSERT_EQ(bcast::decode_file_frame(ax.info, ff), bcast::Error::ok);
            EXPECT_EQ(ff.file_type, 0);
            EXPECT_EQ(ff.offset, got.size());
            got.insert(got.end(), ff.data.begin(), ff.data.end());
        }
    }
    // The server's number and upload time in the header, its checksum made
    // anew; the body as uploaded.
    ASSERT_EQ(got.size(), small.size());
    EXPECT_TRUE(pfh_check(got).ok());
    const std::size_t body = pfh_check(got).header_length;
    EXPECT_TRUE(std::equal(got.begin() + long(body), got.end(), small.begin() + long(body)));
    const auto shown_items = pfh_show(got);
    auto item = [&](const std::string& start) {
        for (const auto& l : shown_items)
            if (l.rfind(start, 0) == 0) return l;
        return std::string();
    };
    EXPECT_NE(item("01 ").find("256"), std::string::npos) << item("01 ");
    EXPECT_NE(item("12 ").find("2023-11-14 22:13:20"), std::string::npos) << item("12 ");
}

TEST_F(BroadcastTest, DirectoryRequestsTable) {
    struct Case {
        const char* what;
        Bytes info;
        Air air;
    };
    const Case cases[] = {
        {"everything: each header in turn, t_old..t_new chained by time",
         dir_request({{0, bcast::end_of_time}}),
         {"QQ1ABC 0xBB OK QQ1ABC", "D100 @0+135 0..T0 E", "D101 @0+182 T1..T1",
          "D101 @182+106 T1..T1", "D102 @0+135 T2..T2 E"}},
        {"holes in the order sent; the top hole brings the newest again",
         dir_request({{T0 + 2, bcast::end_of_time}, {T0, T0}}),
         {"QQ1ABC 0xBB OK QQ1ABC", "D102 @0+135 T2..T2 E", "D100 @0+135 0..T0 E"}},
        {"a hole with no file in it: the first after it",
         dir_request({{T0 - 100, T0 - 1}}),
         {"QQ1ABC 0xBB OK QQ1ABC", "D100 @0+135 0..T0 E"}},
        {"a hole above the newest: the newest before it",
         dir_request({{T0 + 50, T0 + 60}}),
         {"QQ1ABC 0xBB OK QQ1ABC", "D102 @0+135 T2..T2 E"}},
        {"flags other than 00: NO -5", dir_request({{0, 1}}, 0x11), {"QQ1ABC 0xBB NO -5 QQ1ABC"}},
        {"no whole pair: NO -5",
         Bytes{0x10, 0xF4, 0x00, 1, 2, 3, 4, 5, 6, 7},
         {"QQ1ABC 0xBB NO -5 QQ1ABC"}},
        {"too short for its fixed part: nothing", Bytes{0x10, 0xF4}, {}},
    };
    for (const Case& c : cases) {
        ServerOptions o = options();
        o.dir /= std::to_string(&c - cases);
        Satellite s(o);
        board(s);
        hear(s, "QQ1ABC", bcast::pid_directory, c.info);
        EXPECT_EQ(serve(s), c.air) << c.what;
    }
}

// A request cut inside its fixed part is answered with nothing; the
// simulator's log says what was cut and whose it was.
TEST_F(BroadcastTest, ARequestTooShortIsOnlyNoted) {
    const struct {
        std::uint8_t pid;
        Bytes info;
        const char* note;
    } cases[] = {
        {bcast::pid_file, Bytes{0x10, 0x00, 0x01, 0x00, 0x00, 0xF4},
         "file request of 6 bytes from QQ1ABC ignored: too short"},
        {bcast::pid_directory, Bytes{0x10, 0xF4},
         "directory request of 2 bytes from QQ1ABC ignored: too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        ServerOptions o = options();
        o.dir /= std::to_string(&c - cases);
        Satellite s(o);
        board(s);
        s.broadcast().take_log();
        hear(s, "QQ1ABC", c.pid, c.info);
        EXPECT_EQ(serve(s), Air{});
        EXPECT_EQ(s.broadcast().take_log(), std::vector<std::string>{c.note});
    }
}

TEST_F(BroadcastTest, ARequestWhileListedOrTurnedAwayTable) {
    struct Case {
        const char* what;
        int listed_first;  // stations on the list before QQ1ABC asks
        bool own_entry;    // QQ1ABC itself among them
        bool open;
        std::uint8_t pid;
        Bytes info;
        const char* answer;  // to QQ1ABC's second request, "" none
    };
    const Bytes start = file_request(0x10, 0x100);
    const Bytes holes = file_request(0x12, 0x100, {{0, 10}});
    const Bytes dir = dir_request({{0, bcast::end_of_time}});
    const Case cases[] = {
        {"listed, a start: NO -1", 0, true, true, bcast::pid_file, start, "NO -1 QQ1ABC"},
        {"listed, a hole list: no answer", 0, true, true, bcast::pid_file, holes, ""},
        {"listed, a directory request: NO -1", 0, true, true, bcast::pid_directory, dir,
         "NO -1 QQ1ABC"},
        {"full, a start: NO -1", 10, false, true, bcast::pid_file, start, "NO -1 QQ1ABC"},
        {"full, a hole list: no answer", 10, false, true, bcast::pid_file, holes, ""},
        {"full, a directory request: NO -1", 10, false, true, bcast::pid_directory, dir,
         "NO -1 QQ1ABC"},
        {"nine listed: the tenth is taken", 9, false, true, bcast::pid_file, start, "OK QQ1ABC"},
        {"shut, a start: NO -1", 0, false, false, bcast::pid_file, start, "NO -1 QQ1ABC"},
        {"shut, a hole list: no answer", 0, false, false, bcast::pid_file, holes, ""},
        {"shut, a directory request: NO -1", 0, false, false, bcast::pid_directory, dir,
         "NO -1 QQ1ABC"},
        {"shut, a file not listed: NO -2 all the same", 0, false, false, bcast::pid_file,
         file_request(0x12, 0x1FF, {{0, 1}}), "NO -2 QQ1ABC"},
    };
    for (const Case& c : cases) {
        ServerOptions o = options();
        o.dir /= std::to_string(&c - cases);
        o.broadcast.open = c.open;
        Satellite s(o);
        board(s);
        for (int i = 0; i < c.listed_first; ++i)
            hear(s, "QQ5AA-" + std::to_string(i + 1), bcast::pid_file, start);
        if (c.own_entry) hear(s, "QQ1ABC", bcast::pid_file, start);
        const auto before = s.broadcast().listed();
        taken(s);
        hear(s, "QQ1ABC", c.pid, c.info);
        const Air air = taken(s);
        const Air expected = *c.answer ? Air{std::string("QQ1ABC 0xBB ") + c.answer} : Air{};
        EXPECT_EQ(air, expected) << c.what;
        // A refused request leaves the list as it was: no entry replaced.
        if (std::string(c.answer).rfind("OK", 0) != 0) {
            EXPECT_EQ(s.broadcast().listed(), before) << c.what;
        }
    }
}

TEST_F(BroadcastTest, StationsTakeTurnsOneFrameEachAndOneCallWithAnotherSsidIsAnotherEntry) {
    Satellite s(options());
    board(s);
    hear(s, "QQ2DEF", bcast::pid_file, file_request(0x10, 0x102));
    hear(s, "QQ2DEF-1", bcast::pid_directory, dir_request({{T0 + 2, bcast::end_of_time}}));
    hear(s, "QQ2DEF", bcast::pid_file, file_request(0x12, 0x100, {{0, 1}}));
    EXPECT_EQ(s.broadcast().listed(), (std::vector<std::string>{"QQ2DEF", "QQ2DEF-1/D"}));
    EXPECT_EQ(serve(s), (Air{"QQ2DEF 0xBB OK QQ2DEF", "QQ2DEF-1 0xBB OK QQ2DEF-1", "F102 @0+191",
                             "D102 @0+135 T2..T2 E", "F102 @191+109 E"}));
}

TEST_F(BroadcastTest, TheRadiosQueueHoldsItBackAndTheListLetsAStationGoAfter600s) {
    Satellite s(options());
    board(s);
    hear(s, "QQ1ABC", bcast::pid_file, file_request(0x10, 0x100));
    taken(s);
    // More than two frames waiting in the radio: no frame this pass.
    s.broadcast().advance(now, 3);
    EXPECT_EQ(taken(s), Air{});
    s.broadcast().advance(now, 2);
    EXPECT_EQ(taken(s), Air{"F100 @0+191"});
    // Its time runs out while it waits; it leaves when its turn comes.
    now += 600'000 - 1;
    s.broadcast().advance(now, 3);
    EXPECT_EQ(s.broadcast().listed(), std::vector<std::string>{"QQ1ABC"});
    now += 1;
    s.broadcast().advance(now, 3);
    EXPECT_EQ(s.broadcast().listed(), std::vector<std::string>{});
    // The statuses that fell due meanwhile, one a pass: sent busy or not.
    Air air = taken(s);
    ASSERT_FALSE(air.empty());
    EXPECT_EQ(air.back(), "PBLIST 0xF0 PB QQ1ABC\\0");
}

TEST_F(BroadcastTest, TheStatusEvery31sNamesTheListItsLastCharacterANul) {
    struct Case {
        const char* what;
        bool open;
        std::vector<std::string> dir_askers, file_askers;
        const char* status;
    };
    const Case cases[] = {
        {"empty", true, {}, {}, "PBLIST 0xF0 PB Empty\\0"},
        {"a directory and a file entry",
         true,
         {"QQ1ABC"},
         {"QQ2XYZ-3"},
         "PBLIST 0xF0 PB QQ1ABC/D QQ2XYZ-3\\0"},
        {"ten: full",
         true,
         {},
         {"A1A", "A1B", "A1C", "A1D", "A1E", "A1F", "A1G", "A1H", "A1I", "A1J"},
         "PBFULL 0xF0 PB A1A A1B A1C A1D A1E A1F A1G A1H A1I A1J\\0"},
        {"shut", false, {}, {}, "PBSHUT 0xF0 PB Closed\\0"},
    };
    for (const Case& c : cases) {
        ServerOptions o = options();
        o.dir /= std::to_string(&c - cases);
        o.broadcast.open = c.open;
        Satellite s(o);
        board(s);
        now = 0;
        for (const auto& call : c.dir_askers)
            hear(s, call, bcast::pid_directory, dir_request({{0, 1}}));
        for (const auto& call : c.file_askers)
            hear(s, call, bcast::pid_file, file_request(0x10, 0x100));
        taken(s);
        EXPECT_EQ(s.broadcast().status_due_ms(), 31'000u) << c.what;
        s.broadcast().advance(30'999, 3);
        EXPECT_EQ(taken(s), Air{}) << c.what;
        s.broadcast().advance(31'000, 3);
        EXPECT_EQ(taken(s), Air{c.status}) << c.what;
        EXPECT_EQ(s.broadcast().status_due_ms(), 62'000u) << c.what;
    }
}

TEST_F(BroadcastTest, ADigipeatedRequestOrOneToAnotherCallIsNotHeard) {
    Satellite s(options());
    board(s);
    hear(s, "QQ1ABC", bcast::pid_file, file_request(0x10, 0x100), {"QQ7DIG"});
    s.broadcast().hear(frame_to("QQ1ABC", "QQ9BBS-12", bcast::pid_file, file_request(0x10, 0x100)),
                       now);
    s.broadcast().hear(frame_to("QQ1ABC", "QQ9BBS", bcast::pid_file, file_request(0x10, 0x100)),
                       now);
    EXPECT_EQ(taken(s), Air{});
    EXPECT_FALSE(s.broadcast().serving());
    // The control byte is not looked at: an I-frame's PID and field count.
    Bytes i = frame_to("QQ1ABC", "QQ9BBS-11", bcast::pid_file, file_request(0x10, 0x100));
    i[14] = 0x00;
    s.broadcast().hear(i, now);
    EXPECT_EQ(taken(s), Air{"QQ1ABC 0xBB OK QQ1ABC"});
}

TEST_F(BroadcastTest, UploadsJoinTheDirectoryNewestLastAndARestartKeepsTheirTimes) {
    {
        Satellite s(options());
        board(s);
        EXPECT_EQ(s.broadcast().directory(), (std::vector<std::uint32_t>{0x100, 0x101, 0x102}));
        // A file whose header a server refuses is held but not listed.
        Bytes bad = pacsat(10);
        bad[0] = 0;
        std::string why;
        EXPECT_EQ(s.preload(bad, why), 0u);
        EXPECT_FALSE(why.empty());
    }
    ServerOptions later = options();
    later.broadcast.start_time = T0 + 5000;
    Satellite s(later);
    EXPECT_EQ(s.broadcast().directory(), (std::vector<std::uint32_t>{0x100, 0x101, 0x102}));
    std::string why;
    ASSERT_EQ(s.preload(pacsat(50), why), 0x103u) << why;
    hear(s, "QQ1ABC", bcast::pid_directory, dir_request({{T0 + 2, bcast::end_of_time}}));
    EXPECT_EQ(serve(s),
              (Air{"QQ1ABC 0xBB OK QQ1ABC", "D102 @0+135 T2..T4999 E", "D103 @0+135 T3..T5000 E"}));
}

TEST_F(BroadcastTest, SwitchedOffItHearsNothingAndSendsNothing) {
    ServerOptions o = options();
    o.broadcast.on = false;
    Satellite s(o);
    board(s);
    hear(s, "QQ1ABC", bcast::pid_file, file_request(0x10, 0x100));
    s.broadcast().advance(100'000, 0);
    EXPECT_EQ(taken(s), Air{});
    EXPECT_EQ(s.broadcast().status_due_ms(), UINT64_MAX);
}

TEST_F(BroadcastTest, FilesPastTheirAgeAreDeletedAtAStatusAndThenNotAvailable) {
    ServerOptions o = options();
    o.broadcast.max_age_s = 100;
    Satellite s(o);
    board(s);  // uploaded at T0, T1, T2
    s.broadcast().advance(40'000, 0);
    std::string why;
    ASSERT_EQ(s.preload(pacsat(10), why), 0x103u) << why;  // at T40
    for (std::uint64_t t : {62'000, 93'000}) s.broadcast().advance(t, 0);
    EXPECT_EQ(s.broadcast().directory(), (std::vector<std::uint32_t>{0x100, 0x101, 0x102, 0x103}));
    now = 124'000;  // T0 + 100 s has passed for the first three
    s.broadcast().advance(now, 0);
    EXPECT_EQ(s.broadcast().directory(), std::vector<std::uint32_t>{0x103});
    EXPECT_EQ(s.finished_files(), std::vector<std::uint32_t>{0x103});
    taken(s);
    hear(s, "QQ1ABC", bcast::pid_file, file_request(0x10, 0x100));
    EXPECT_EQ(taken(s), Air{"QQ1ABC 0xBB NO -2 QQ1ABC"});
}

// Whatever comes to its call, it answers with one well-formed frame at
// most, and whatever it lists is served to its end within the bounds of a
// turn a frame: random requests, with random lengths and flags.
TEST_F(BroadcastTest, AnyBytesToItsCallGetAtMostOneAnswerAndEveryEntryEnds) {
    Satellite s(options());
    board(s);
    std::mt19937 dice(7);
    auto byte = [&] { return static_cast<std::uint8_t>(dice()); };
    int listed = 0;
    for (int i = 0; i < 3000; ++i) {
        Bytes info(dice() % 40);
        for (auto& b : info) b = byte();
        // Often a plausible fixed part, so the holes and states are reached.
        if (info.size() >= 5 && dice() % 2) {
            info[0] = static_cast<std::uint8_t>(0x10 | (dice() % 4));
            info[1] = static_cast<std::uint8_t>(dice() % 4);
            info[2] = 0x01;
            info[3] = info[4] = 0;
        }
        const std::string from = "QQ" + std::to_string(i % 12) + "AB";
        hear(s, from, dice() % 2 ? bcast::pid_file : bcast::pid_directory, info);
        const Air answers = taken(s);
        ASSERT_LE(answers.size(), 1u);
        for (const auto& a : answers) {
            EXPECT_TRUE(a.rfind(from + " 0xBB OK " + from, 0) == 0 ||
                        a.rfind(from + " 0xBB NO -", 0) == 0)
                << a;
            listed += a.find(" OK ") != std::string::npos;
        }
        // A few turns between requests; now and then all of them.
        const Air air = serve(s, i % 10 == 0 ? 100000 : 3);
        for (const auto& a : air)
            EXPECT_TRUE(a[0] == 'F' || a[0] == 'D' || a.rfind("PB", 0) == 0) << a;
        now += 100;
    }
    EXPECT_GT(listed, 100);
    serve(s, 1000000);
    EXPECT_FALSE(s.broadcast().serving());
}

// E marks a header only when it is under 182 bytes: one of 181 has it, one
// of exactly 182 goes out whole in one frame without it.
TEST_F(BroadcastTest, OnlyAHeaderUnder182BytesIsMarkedAsEnding) {
    const std::size_t bare = pfh_check(pacsat(0)).header_length;
    struct Case {
        std::size_t header;
        const char* air;
    } cases[] = {{181, "D100 @0+181 0..T0 E"}, {182, "D100 @0+182 0..T0"}};
    for (const Case& c : cases) {
        ServerOptions o = options();
        o.dir /= std::to_string(c.header);
        Satellite s(o);
        const Bytes file = pacsat(10, std::string(c.header - bare - 3, 't'));
        ASSERT_EQ(pfh_check(file).header_length, c.header);
        std::string why;
        ASSERT_EQ(s.preload(file, why), 0x100u) << why;
        hear(s, "QQ1ABC", bcast::pid_directory, dir_request({{0, bcast::end_of_time}}));
        EXPECT_EQ(serve(s), (Air{"QQ1ABC 0xBB OK QQ1ABC", c.air}));
    }
}

}  // namespace
}  // namespace qorval::sim
