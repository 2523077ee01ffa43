// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "bcast/received.h"
#include "bcast_kit.h"

namespace qorval::bcast {
namespace {

using kit::Bytes;

// What a server sends for a file from `offset`: one 191-byte chunk (or what
// is left), E on the one that reaches the end; a start at or past the end
// gives a frame without data, E set.
FileFrame chunk(std::uint32_t id, const Bytes& file, std::uint32_t offset) {
    FileFrame f;
    f.file_id = id;
    f.offset = offset;
    const std::size_t n = offset >= file.size() ? 0 : std::min(file_chunk, file.size() - offset);
    f.data = n ? std::span(file).subspan(offset, n) : std::span<const std::uint8_t>();
    f.last = offset + n >= file.size();
    return f;
}

// The server's answer to a request for these holes: from each hole's
// start, whole chunks until past its end.
std::vector<FileFrame> serve(std::uint32_t id, const Bytes& file,
                             const std::vector<FileHole>& holes) {
    std::vector<FileFrame> out;
    for (const FileHole& h : holes) {
        for (std::uint64_t at = h.offset; at < std::uint64_t(h.offset) + h.length;
             at += file_chunk) {
            out.push_back(chunk(id, file, static_cast<std::uint32_t>(at)));
            if (out.back().last) break;
        }
    }
    return out;
}

std::vector<FileFrame> whole(std::uint32_t id, const Bytes& file) {
    return serve(id, file,
                 {{0, static_cast<std::uint16_t>(std::min<std::size_t>(file.size(), 65535))}});
}

TEST(BcastReceived, AWholeFileInOrderIsCompleteAndChecked) {
    const Bytes file = kit::server_file(42, 1000, kit::body_of(1000), "Hello");
    MemoryStore store;
    Received r(42, store);
    EXPECT_TRUE(r.nothing_held());
    EXPECT_TRUE(r.holes().empty());
    const auto frames = whole(42, file);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto took = r.take(frames[i]);
        EXPECT_EQ(took, i + 1 == frames.size() ? Received::Took::complete : Received::Took::data)
            << i;
    }
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(r.size(), file.size());
    EXPECT_EQ(Bytes(store.bytes().begin(), store.bytes().begin() + file.size()), file);
    ASSERT_TRUE(r.header());
    EXPECT_EQ(r.header()->title, "Hello");
    EXPECT_EQ(r.header()->source, "QQ1ABC");
    EXPECT_EQ(r.header()->destination, "ALL");
    EXPECT_EQ(r.header()->upload_time, 1000u);
    EXPECT_TRUE(r.holes().empty());
    // Heard again after it is complete: nothing changes.
    EXPECT_EQ(r.take(frames[0]), Received::Took::nothing);
}

TEST(BcastReceived, HolesFollowWhatIsMissing) {
    const Bytes file = kit::server_file(5, 1000, kit::body_of(2000));
    const std::uint32_t size = static_cast<std::uint32_t>(file.size());
    MemoryStore store;
    Received r(5, store);
    // Frames 0, 2 and 4 heard; 1 and 3 lost.
    for (std::uint32_t k : {0u, 2u, 4u}) r.take(chunk(5, file, k * 191));
    // The size comes from the file's own header, so the last hole ends there.
    EXPECT_EQ(r.size(), size);
    EXPECT_EQ(r.holes(),
              (std::vector<FileHole>{
                  {191, 191}, {573, 191}, {955, static_cast<std::uint16_t>(size - 955)}}));
    EXPECT_EQ(r.holes(2).size(), 2u);
    EXPECT_EQ(r.held(), 3u * 191);
    // The server overshoots a hole's end: the bytes past it are kept too.
    for (const FileFrame& f : serve(5, file, r.holes())) r.take(f);
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(Bytes(store.bytes().begin(), store.bytes().begin() + size), file);
}

TEST(BcastReceived, SizeUnknownAsksToTheEndAndLearnsItFromE) {
    // Without a header among the bytes held (the first frame lost), the last
    // hole runs from the highest byte held to the end.
    const Bytes file = kit::server_file(6, 1000, kit::body_of(600));
    MemoryStore store;
    Received r(6, store);
    r.take(chunk(6, file, 191));
    EXPECT_FALSE(r.size());
    EXPECT_EQ(r.holes(), (std::vector<FileHole>{{0, 191}, {382, to_the_end}}));
    // The hole at the end brings the last chunk with E (or, where it starts
    // at the end, a frame without data).
    r.take(chunk(6, file, 382));
    r.take(chunk(6, file, 573));
    EXPECT_EQ(r.size(), file.size());
    EXPECT_EQ(r.holes(), (std::vector<FileHole>{{0, 191}}));
    EXPECT_EQ(r.take(chunk(6, file, 0)), Received::Took::complete);

    Received s(6, store);
    store.clear();
    s.take(chunk(6, file, 191));
    FileFrame empty_e = chunk(6, file, static_cast<std::uint32_t>(file.size()));
    EXPECT_TRUE(empty_e.data.empty());
    // A frame without data beyond what is held says nothing about the size.
    s.take(empty_e);
    EXPECT_FALSE(s.size());
    s.take(chunk(6, file, 382));
    s.take(chunk(6, file, 573));
    EXPECT_TRUE(s.size());
}

TEST(BcastReceived, TheDirectorysHeaderGivesTheSize) {
    const Bytes file = kit::server_file(8, 1000, kit::body_of(800));
    MemoryStore store;
    Received r(8, store);
    const auto h = pfh_read_header(file);
    r.know_header(*h);
    EXPECT_EQ(r.size(), file.size());
    EXPECT_EQ(r.header()->title, "T");
    r.take(chunk(8, file, 382));
    EXPECT_EQ(r.holes(), (std::vector<FileHole>{
                             {0, 382}, {573, static_cast<std::uint16_t>(file.size() - 573)}}));
    // Another file's header is ignored.
    PfhHeader other = *h;
    other.file_number = 9;
    other.file_size = 5;
    r.know_header(other);
    EXPECT_EQ(r.size(), file.size());

    // Every byte held before the size is known (the file's own header spoilt
    // and no E heard): the directory's header leaves no hole, so the file is
    // checked then, not left without holes and never complete.
    Bytes spoilt = file;
    spoilt[20] ^= 1;
    MemoryStore s_store;
    Received s(8, s_store);
    for (std::uint32_t at = 0; at < spoilt.size(); at += 191) {
        FileFrame f = chunk(8, spoilt, at);
        f.last = false;
        s.take(f);
    }
    EXPECT_FALSE(s.size());
    s.know_header(*h);
    EXPECT_EQ(s.failures(), 1u);
    EXPECT_TRUE(s.nothing_held());
}

TEST(BcastReceived, AFileThatFailsItsChecksIsThrownAway) {
    struct Case {
        const char* what;
        std::size_t at;  // the byte changed on the server
    };
    const Bytes good = kit::server_file(11, 1000, kit::body_of(700));
    const std::size_t header = kit::header_length(good);
    const Case cases[] = {
        {"a body byte", header + 300},
        {"the last byte", good.size() - 1},
        {"a header byte", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        bad[c.at] ^= 0x01;
        MemoryStore store;
        Received r(11, store);
        // The directory's header is right; the bytes on the air are not.
        r.know_header(*pfh_read_header(good));
        Received::Took last = Received::Took::nothing;
        for (const FileFrame& f : whole(11, bad)) last = r.take(f);
        EXPECT_EQ(last, Received::Took::failed);
        EXPECT_FALSE(r.complete());
        EXPECT_EQ(r.failures(), 1u);
        EXPECT_TRUE(r.nothing_held());
        EXPECT_TRUE(r.holes().empty()) << "asked for whole again";
        EXPECT_TRUE(store.bytes().empty());
        EXPECT_EQ(r.size(), good.size());
        // Sent again right, it comes in.
        for (const FileFrame& f : whole(11, good)) last = r.take(f);
        EXPECT_EQ(last, Received::Took::complete);
    }
    // Spoilt every time: given up after a few tries, and then asked for no more.
    Bytes bad = good;
    bad[header + 1] ^= 0x01;
    MemoryStore store;
    Received r(11, store);
    for (unsigned k = 0; k < Received::most_failures; ++k) {
        EXPECT_FALSE(r.given_up());
        for (const FileFrame& f : whole(11, bad)) r.take(f);
    }
    EXPECT_TRUE(r.given_up());
    EXPECT_EQ(r.take(whole(11, good)[0]), Received::Took::nothing);
    EXPECT_TRUE(r.holes().empty());
    EXPECT_FALSE(r.nothing_held()) << "not to be asked for whole";
    Received back(11, store);
    ASSERT_TRUE(back.load(r.save()));
    EXPECT_TRUE(back.given_up());
}

TEST(BcastReceived, KeepsNothingPastTheSizeOrTheLimitOrOfOtherFiles) {
    const Bytes file = kit::server_file(12, 1000, kit::body_of(300));
    MemoryStore store;
    Received r(12, store);
    r.know_header(*pfh_read_header(file));
    FileFrame past = chunk(12, file, 0);
    Bytes longer(file.begin(), file.end());
    longer.resize(file.size() + 100, 0xEE);
    past.offset = static_cast<std::uint32_t>(file.size() - 50);
    past.data = std::span(longer).subspan(file.size() - 50, 150);
    r.take(past);
    EXPECT_EQ(store.bytes().size(), file.size());
    FileFrame other = chunk(13, file, 0);
    EXPECT_EQ(r.take(other), Received::Took::nothing);

    MemoryStore small_store;
    Received small(12, small_store, 100);
    for (const FileFrame& f : whole(12, file)) EXPECT_NE(small.take(f), Received::Took::complete);
    EXPECT_TRUE(small.too_large());
    EXPECT_TRUE(small.holes().empty());
    EXPECT_FALSE(small.nothing_held());
    EXPECT_LE(small_store.bytes().size(), 191u);
}

TEST(BcastReceived, LongHolesAreSplitAndHolesAreBounded) {
    MemoryStore store;
    Received r(1, store);
    // A 200,000-byte file of which only a few far-apart bytes are held.
    PfhHeader h;
    h.file_number = 1;
    h.file_size = 200000;
    r.know_header(h);
    const Bytes one{1};
    for (std::uint32_t at : {0u, 150000u}) {
        FileFrame f;
        f.file_id = 1;
        f.offset = at;
        f.data = one;
        r.take(f);
    }
    EXPECT_EQ(r.holes(), (std::vector<FileHole>{
                             {1, 65535}, {65536, 65535}, {131071, 18929}, {150001, 49999}}));
    EXPECT_EQ(r.holes(3).size(), 3u);
}

TEST(BcastReceived, SavedRangesComeBackAndACompleteFileIsCheckedAgain) {
    const Bytes file = kit::server_file(21, 1000, kit::body_of(900));
    MemoryStore store;
    Received r(21, store);
    for (std::uint32_t k : {0u, 1u, 3u}) r.take(chunk(21, file, k * 191));
    const Bytes saved = r.save();

    Received back(21, store);
    ASSERT_TRUE(back.load(saved));
    EXPECT_EQ(back.holes(), r.holes());
    EXPECT_EQ(back.size(), r.size());
    EXPECT_EQ(back.header()->title, "T");
    EXPECT_EQ(back.save(), saved);

    // Bytes held past a size learnt after them (the directory's header of a
    // file whose header changed on the server) are saved, and come back.
    MemoryStore past_store;
    Received past(21, past_store);
    past.take(chunk(21, file, 573));
    PfhHeader shorter = *pfh_read_header(file);
    shorter.file_size = 700;
    past.know_header(shorter);
    ASSERT_EQ(past.size(), 700u);
    Received past_back(21, past_store);
    ASSERT_TRUE(past_back.load(past.save()));
    EXPECT_EQ(past_back.holes(), past.holes());
    EXPECT_EQ(past_back.held(), past.held());

    // A form of another file, torn or changed: refused, and nothing changes.
    Received other(22, store);
    EXPECT_FALSE(other.load(saved));
    for (std::size_t n = 0; n < saved.size(); ++n) {
        Received t(21, store);
        EXPECT_FALSE(t.load(Bytes(saved.begin(), saved.begin() + n))) << n;
        Bytes changed = saved;
        changed[n] ^= 0x01;
        EXPECT_FALSE(t.load(changed)) << n;
        EXPECT_TRUE(t.nothing_held());
    }

    // Saved as whole, but the store's bytes went bad on disk: the load finds
    // it out and asks for the file again.
    for (const FileFrame& f : whole(21, file)) r.take(f);
    ASSERT_TRUE(r.complete());
    const Bytes done = r.save();
    Received again(21, store);
    ASSERT_TRUE(again.load(done));
    EXPECT_TRUE(again.complete());
    MemoryStore spoilt;
    Bytes bad = file;
    bad[400] ^= 0xFF;
    spoilt.write(0, bad);
    Received checked(21, spoilt);
    ASSERT_TRUE(checked.load(done));
    EXPECT_FALSE(checked.complete());
    EXPECT_TRUE(checked.nothing_held());
    // A store that cannot be read at all is no proof the file is wrong: what
    // is held stays held.
    MemoryStore empty;
    Received unread(21, empty);
    ASSERT_TRUE(unread.load(done));
    EXPECT_FALSE(unread.complete());
    EXPECT_EQ(unread.failures(), 0u);
    EXPECT_EQ(unread.held(), file.size());
    // The file's last frame heard again checks it again.
    const FileFrame last = whole(21, file).back();
    ASSERT_TRUE(last.last);
    EXPECT_EQ(unread.take(last), Received::Took::store);
    empty.write(0, file);
    EXPECT_EQ(unread.take(last), Received::Took::complete);
    EXPECT_EQ(unread.take(last), Received::Took::nothing);
}

}  // namespace
}  // namespace qorval::bcast
