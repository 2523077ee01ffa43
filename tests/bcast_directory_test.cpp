// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "bcast/directory.h"
#include "bcast/intervals.h"
#include "bcast/saved.h"
#include "bcast_kit.h"

namespace qorval::bcast {
namespace {

using kit::Bytes;

TEST(BcastIntervals, MergesAndFindsGaps) {
    struct Case {
        const char* what;
        std::vector<Range> added;
        std::vector<Range> ranges;
        std::vector<Range> gaps_0_100;
    };
    const Case cases[] = {
        {"touching ranges merge", {{10, 20}, {20, 30}}, {{10, 30}}, {{0, 10}, {30, 100}}},
        {"apart stay apart",
         {{10, 20}, {21, 30}},
         {{10, 20}, {21, 30}},
         {{0, 10}, {20, 21}, {30, 100}}},
        {"one spanning several",
         {{10, 20}, {30, 40}, {50, 60}, {15, 55}},
         {{10, 60}},
         {{0, 10}, {60, 100}}},
        {"added out of order",
         {{50, 60}, {0, 5}, {30, 40}},
         {{0, 5}, {30, 40}, {50, 60}},
         {{5, 30}, {40, 50}, {60, 100}}},
        {"inside another", {{0, 100}, {20, 30}}, {{0, 100}}, {}},
        {"empty range ignored", {{40, 40}}, {}, {{0, 100}}},
        {"past the end", {{90, 200}}, {{90, 200}}, {{0, 90}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Intervals s;
        for (const Range& r : c.added) s.add(r.begin, r.end);
        EXPECT_EQ(s.ranges(), c.ranges);
        EXPECT_EQ(s.gaps(0, 100), c.gaps_0_100);
    }
    Intervals s;
    s.add(10, 20);
    EXPECT_TRUE(s.covers(10, 20));
    EXPECT_TRUE(s.covers(12, 13));
    EXPECT_FALSE(s.covers(9, 11));
    EXPECT_FALSE(s.covers(19, 21));
    EXPECT_EQ(s.held_below(15), 5u);
    s.drop_below(15);
    EXPECT_EQ(s.ranges(), (std::vector<Range>{{15, 20}}));
}

TEST(BcastIntervals, StaysBoundedByForgettingTheSmallest) {
    Intervals s(3);
    s.add(0, 10);
    s.add(20, 21);
    s.add(30, 50);
    s.add(60, 65);
    EXPECT_EQ(s.ranges(), (std::vector<Range>{{0, 10}, {30, 50}, {60, 65}}));
    // Saved ranges are taken only in their own shape.
    Intervals t(3);
    EXPECT_FALSE(t.assign({{0, 10}, {10, 20}}));
    EXPECT_FALSE(t.assign({{5, 5}}));
    EXPECT_FALSE(t.assign({{20, 30}, {0, 10}}));
    EXPECT_FALSE(t.assign({{0, 1}, {2, 3}, {4, 5}, {6, 7}}));
    EXPECT_TRUE(t.assign({{0, 10}, {11, 20}}));
}

// The frames a server sends for a file's header: fragments of 182 bytes,
// E only on a header shorter than that.
std::vector<DirFrame> server_frames(std::uint32_t id, const Bytes& header, std::uint32_t t_old,
                                    std::uint32_t t_new) {
    std::vector<DirFrame> out;
    for (std::size_t at = 0; at < header.size(); at += directory_chunk) {
        DirFrame d;
        d.file_id = id;
        d.offset = static_cast<std::uint32_t>(at);
        d.t_old = t_old;
        d.t_new = t_new;
        d.last = header.size() < directory_chunk;
        d.data = std::span(header).subspan(at, std::min(directory_chunk, header.size() - at));
        out.push_back(d);
    }
    return out;
}

Bytes header_of(const Bytes& file) {
    return Bytes(file.begin(), file.begin() + kit::header_length(file));
}

TEST(BcastDirectory, KeepsAShortHeaderAndCoversItsTimes) {
    const Bytes file = kit::server_file(0x110, 1000, kit::body_of(50), "Short");
    const Bytes header = header_of(file);
    ASSERT_LT(header.size(), directory_chunk);
    Directory dir;
    const auto frames = server_frames(0x110, header, 900, 1000);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(dir.take(frames[0]), Directory::Took::entry);
    const DirEntry* e = dir.find(0x110);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->header, header);
    EXPECT_EQ(e->fields.upload_time, 1000u);
    EXPECT_EQ(e->fields.title, "Short");
    EXPECT_EQ(e->fields.file_size, file.size());
    EXPECT_EQ(e->fields.file_name, "HELLO.TXT");
    // Newest first: above the newest file, then below the oldest.
    EXPECT_EQ(dir.holes(100), (std::vector<TimeHole>{{1001, end_of_time}, {100, 899}}));
}

TEST(BcastDirectory, PutsTogetherALongHeaderWithoutTheEBit) {
    const Bytes file = kit::server_file(7, 5000, kit::body_of(10), std::string(240, 'x'));
    const Bytes header = header_of(file);
    ASSERT_GE(header.size(), 2 * directory_chunk);
    const auto frames = server_frames(7, header, 4000, 6000);
    ASSERT_EQ(frames.size(), 3u);
    for (const DirFrame& f : frames) EXPECT_FALSE(f.last);
    // In any order: the header is whole only with its last missing piece,
    // and its interval counts only from then.
    const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}};
    for (const auto& order : orders) {
        Directory dir;
        for (int k = 0; k < 3; ++k) {
            const auto took = dir.take(frames[order[k]]);
            EXPECT_EQ(took, k == 2 ? Directory::Took::entry : Directory::Took::part);
            EXPECT_EQ(dir.holes(0).size(), k == 2 ? 2u : 1u);
        }
        ASSERT_TRUE(dir.find(7));
        EXPECT_EQ(dir.find(7)->header, header);
    }
    // A fragment heard twice changes nothing.
    Directory dir;
    dir.take(frames[0]);
    dir.take(frames[0]);
    dir.take(frames[1]);
    EXPECT_FALSE(dir.find(7));
    EXPECT_EQ(dir.take(frames[2]), Directory::Took::entry);
}

TEST(BcastDirectory, RefusesHeadersThatDoNotCheckOut) {
    const Bytes file = kit::server_file(3, 1000, kit::body_of(20));
    Bytes bad_sum = header_of(file);
    bad_sum[20] ^= 0x01;  // inside the file name: only the checksum notices
    Bytes no_magic = header_of(file);
    no_magic[0] = 0xAB;
    struct Case {
        const char* what;
        std::uint32_t id;
        Bytes header;
    };
    const Case cases[] = {
        {"header checksum wrong", 3, bad_sum},
        {"no AA 55", 3, no_magic},
        {"another file's number", 4, header_of(file)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Directory dir;
        for (const DirFrame& f : server_frames(c.id, c.header, 900, 1100)) {
            const auto took = dir.take(f);
            EXPECT_NE(took, Directory::Took::entry);
        }
        EXPECT_TRUE(dir.entries().empty());
        // Its times stay a hole, to be asked for again.
        EXPECT_EQ(dir.holes(0), (std::vector<TimeHole>{{0, end_of_time}}));
    }
}

TEST(BcastDirectory, AHeaderHeardAgainAddsItsNewTimes) {
    // The newest file's header comes again once a newer file is on the
    // server: its t_new now reaches up to that file.
    Directory dir;
    const Bytes h = header_of(kit::server_file(9, 1000, kit::body_of(5)));
    dir.take(server_frames(9, h, 0, 1000)[0]);
    EXPECT_EQ(dir.take(server_frames(9, h, 0, 1499)[0]), Directory::Took::entry);
    EXPECT_EQ(dir.find(9)->header, h);
    EXPECT_EQ(dir.holes(0), (std::vector<TimeHole>{{1500, end_of_time}}));
    // Times the wrong way round cover nothing.
    EXPECT_EQ(dir.take(server_frames(9, h, 3000, 2000)[0]), Directory::Took::entry);
    EXPECT_EQ(dir.holes(0), (std::vector<TimeHole>{{1500, end_of_time}}));
}

TEST(BcastDirectory, ANewUploadTimeReplacesTheOldHeader) {
    Directory dir;
    const Bytes first = header_of(kit::server_file(9, 1000, kit::body_of(5)));
    const Bytes again = header_of(kit::server_file(9, 2000, kit::body_of(5)));
    dir.take(server_frames(9, first, 0, 1000)[0]);
    dir.take(server_frames(9, again, 1001, 2000)[0]);
    ASSERT_EQ(dir.entries().size(), 1u);
    EXPECT_EQ(dir.find(9)->fields.upload_time, 2000u);
    EXPECT_EQ(dir.holes(0), (std::vector<TimeHole>{{2001, end_of_time}}));
}

TEST(BcastDirectory, HolesNewestFirstAndAtMostAsMany) {
    Directory dir;
    // 40 files, one every 100 s, each showing only its own second covered.
    std::vector<Bytes> headers;
    for (std::uint32_t i = 0; i < 40; ++i)
        headers.push_back(header_of(kit::server_file(i + 1, 1000 + 100 * i, kit::body_of(3))));
    for (std::uint32_t i = 0; i < 40; ++i)
        dir.take(server_frames(i + 1, headers[i], 1000 + 100 * i, 1000 + 100 * i)[0]);
    const auto holes = dir.holes(500);
    ASSERT_EQ(holes.size(), max_holes);
    EXPECT_EQ(holes[0], (TimeHole{1000 + 100 * 39 + 1, end_of_time}));
    EXPECT_EQ(holes[1], (TimeHole{1000 + 100 * 38 + 1, 1000 + 100 * 39 - 1}));
    for (std::size_t k = 1; k < holes.size(); ++k) EXPECT_LT(holes[k].end, holes[k - 1].start);
    EXPECT_EQ(dir.holes(500, 2).size(), 2u);
    // A horizon above a hole's start cuts it; above every file only the top.
    EXPECT_EQ(dir.holes(4850), (std::vector<TimeHole>{{4901, end_of_time}, {4850, 4899}}));
    EXPECT_EQ(dir.holes(9000), (std::vector<TimeHole>{{9000, end_of_time}}));
}

TEST(BcastDirectory, DropsExpiredAndOldFiles) {
    Directory dir;
    struct File {
        std::uint32_t id, upload, expire;
    };
    const File files[] = {{1, 1000, 0}, {2, 2000, 2500}, {3, 3000, 0}, {4, 4000, 9000}};
    std::uint32_t t_old = 0;
    for (const File& f : files) {
        const Bytes h = header_of(kit::server_file(f.id, f.upload, kit::body_of(4), "T", f.expire));
        dir.take(server_frames(f.id, h, t_old, f.upload)[0]);
        t_old = f.upload + 1;
    }
    EXPECT_EQ(dir.holes(0), (std::vector<TimeHole>{{4001, end_of_time}}));
    // Now 3000: file 2 has expired; file 1 is older than the horizon 1500.
    EXPECT_EQ(dir.drop_old(3000, 1500), 2u);
    EXPECT_FALSE(dir.find(1));
    EXPECT_FALSE(dir.find(2));
    EXPECT_TRUE(dir.find(3));
    EXPECT_TRUE(dir.find(4));
    EXPECT_EQ(dir.covered().ranges(), (std::vector<Range>{{1500, 4001}}));
}

TEST(BcastDirectory, SavedFormComesBackAndDamageIsRefused) {
    Directory dir;
    const Bytes long_header =
        header_of(kit::server_file(5, 3000, kit::body_of(9), std::string(190, 'y')));
    for (const DirFrame& f : server_frames(5, long_header, 2001, 3000)) dir.take(f);
    dir.take(server_frames(4, header_of(kit::server_file(4, 2000, kit::body_of(9))), 10, 2000)[0]);
    // A part of a header is not saved: it is one frame to hear again.
    dir.take(server_frames(
        6, header_of(kit::server_file(6, 4000, kit::body_of(9), std::string(190, 'z'))), 3001,
        4000)[0]);
    const Bytes saved = dir.save();

    Directory back;
    ASSERT_TRUE(back.load(saved));
    EXPECT_EQ(back.save(), saved);
    ASSERT_EQ(back.entries().size(), 2u);
    EXPECT_EQ(back.find(5)->header, long_header);
    EXPECT_EQ(back.find(5)->fields.upload_time, 3000u);
    EXPECT_EQ(back.holes(0), dir.holes(0));

    // Torn at any length, or any byte changed: refused, and what was there stays.
    Directory kept;
    kept.take(server_frames(8, header_of(kit::server_file(8, 100, kit::body_of(1))), 0, 100)[0]);
    const Bytes before = kept.save();
    for (std::size_t n = 0; n < saved.size(); ++n) {
        EXPECT_FALSE(kept.load(Bytes(saved.begin(), saved.begin() + n))) << n;
        Bytes changed = saved;
        changed[n] ^= 0x10;
        EXPECT_FALSE(kept.load(changed)) << n;
    }
    EXPECT_EQ(kept.save(), before);
}

TEST(BcastDirectory, RefusesASavedFormWithAWellSealedBadHeader) {
    // Sealed correctly, but a header inside that does not check out: a save
    // from a faulty build, or one made by hand, is not taken half.
    Bytes header = header_of(kit::server_file(2, 100, kit::body_of(1)));
    header[10] ^= 1;
    Writer w;
    w.u32(1);
    w.u32(2);
    w.bytes(header);
    w.u32(0);
    Directory dir;
    EXPECT_FALSE(dir.load(seal("QDIR", 1, w.content())));
    Writer ok;
    ok.u32(0);
    ok.u32(0);
    EXPECT_TRUE(dir.load(seal("QDIR", 1, ok.content())));
    EXPECT_FALSE(dir.load(seal("QDIR", 2, ok.content())));
    EXPECT_FALSE(dir.load(seal("QFIL", 1, ok.content())));
}

}  // namespace
}  // namespace qorval::bcast
