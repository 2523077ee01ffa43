// SPDX-License-Identifier: MIT
// The download station driven frame by frame in a folder of its own: what
// it keeps on disk says what its partial files hold, whatever moment a run
// ends at.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bcast/frames.h"
#include "bcast_kit.h"
#include "dl/choices.h"
#include "dl/station.h"
#include "dl/store.h"
#include "ftl0/pfh.h"
#include "support/harness.h"

namespace qorval::dl {
namespace {

using bcast::kit::Bytes;

constexpr std::int64_t t0 = 1700000000;
constexpr std::uint32_t id = 0x100;

const ax25::Address server = *ax25::parse_address("QQ9BBS-11");

ax25::Frame ui(const char* to, std::uint8_t pid, std::vector<std::uint8_t> info) {
    ax25::Frame f;
    f.destination = *ax25::parse_address(to);
    f.source = server;
    f.type = ax25::Type::UI;
    f.has_pid = true;
    f.pid = pid;
    f.info = std::move(info);
    return f;
}

StationSettings settings() {
    StationSettings s;
    s.me = *ax25::parse_address("QQ2DEF");
    s.server = server;
    return s;
}

// The file's frames as the server would send them, E left out: the size is
// not known from them.
void hear_file(Station& st, const Bytes& file, std::vector<Note>& notes) {
    for (std::size_t off = 0; off < file.size(); off += bcast::file_chunk) {
        bcast::FileFrame f;
        f.file_id = id;
        f.offset = static_cast<std::uint32_t>(off);
        f.data = std::span(file).subspan(off, std::min(bcast::file_chunk, file.size() - off));
        st.heard(ui("QST-1", bcast::pid_file, bcast::encode_file_frame(f)), 1000, t0, notes);
    }
}

void hear_header(Station& st, const Bytes& file, std::vector<Note>& notes) {
    bcast::DirFrame d;
    d.file_id = id;
    d.t_old = 0;
    d.t_new = 1000;
    d.last = true;
    d.data = std::span(file).first(bcast::kit::header_length(file));
    st.heard(ui("QST-1", bcast::pid_directory, bcast::encode_dir_frame(d)), 2000, t0, notes);
}

// The next run finds nothing held of the file, and asks for it whole (once
// its header is in the directory: an empty directory is asked for first).
void expect_asked_whole(const Bytes& file) {
    std::string why;
    std::vector<Note> notes;
    Station next(settings());
    next.load(notes);
    EXPECT_EQ(next.held_of(id), 0u);
    Choices filled;
    filled.load(why);
    filled.directory_filled = static_cast<std::uint32_t>(t0);
    ASSERT_TRUE(filled.save(why)) << why;
    Station third(settings());
    third.load(notes);
    hear_header(third, file, notes);
    bcast::PbStatus empty;
    third.heard(ui("PBLIST", bcast::pid_status, bcast::encode_status(empty)), 3000, t0, notes);
    const auto request = third.request(3000, t0, notes);
    ASSERT_TRUE(request);
    ax25::Frame sent;
    ASSERT_EQ(ax25::decode(request->data(), request->size(), sent), ax25::Error::ok);
    const auto asked = bcast::decode_file_request(sent.info);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->file_id, id);
    EXPECT_EQ(asked->ask, bcast::FileAsk::start);
}

// A run that finds the file's bytes wrong says so, and the next one asks
// for the file whole.
void expect_failed_and_asked_whole(const std::vector<Note>& notes, const Bytes& file) {
    const bool failed_told = std::any_of(notes.begin(), notes.end(), [](const Note& n) {
        return n.find("failed its checks") != n.npos;
    });
    EXPECT_TRUE(failed_told) << ::testing::PrintToString(notes);
    expect_asked_whole(file);
}

// The ranges of the file, held whole, saved as a run would save them; the
// partial file itself is left to the caller.
void save_held_whole(const Bytes& file, Bytes& saved) {
    bcast::MemoryStore store;
    bcast::Received whole(id, store);
    bcast::FileFrame f;
    f.file_id = id;
    f.data = file;
    ASSERT_EQ(whole.take(f), bcast::Received::Took::complete);
    saved = whole.save();
    std::string why;
    ASSERT_TRUE(write_whole(held_name(id), saved, why)) << why;
}

// A file asked for by number comes in before its header is in the
// directory, its own header spoilt on the way: only the directory's header
// then gives the size, shows the file whole and fails it. Its bytes are
// thrown away, and what the disk says is held must follow at once: a run
// that ends then must not leave a file claimed whole that is not there,
// never to be asked for again. The header may come while the file is open,
// or be held already when a later run opens the file.
TEST(DlStation, AFileThrownAwayWhenTheDirectorysHeaderComesIsNotClaimedOnDisk) {
    const Bytes good = bcast::kit::server_file(id, 1000, bcast::kit::body_of(900));
    Bytes spoilt = good;
    spoilt[20] ^= 0x01;
    for (const bool header_first : {false, true}) {
        SCOPED_TRACE(header_first ? "header held when the file is opened" : "header heard");
        test::ScratchDir dir;
        std::string why;
        Choices chosen;
        chosen.choose_get(id);
        ASSERT_TRUE(chosen.save(why)) << why;
        std::vector<Note> notes;
        {
            Station st(settings());
            st.load(notes);
            hear_file(st, spoilt, notes);
            ASSERT_TRUE(st.flush(why)) << why;
        }
        {
            Station st(settings());
            st.load(notes);
            if (header_first) {
                hear_header(st, good, notes);
                static_cast<void>(st.request(2500, t0, notes));  // opens the file
            } else {
                static_cast<void>(st.request(1500, t0, notes));
                hear_header(st, good, notes);
            }
            ASSERT_TRUE(st.flush(why)) << why;
            EXPECT_EQ(st.held_of(id), 0u);
        }
        expect_failed_and_asked_whole(notes, good);
    }
}

// The ranges saved say the file is held whole, but its partial file went
// (removed by hand) or was cut short: the bytes are not there, so the file
// fails its checks and is asked for again, not kept held whole for ever.
TEST(DlStation, AFileWhosePartialFileWentOrWasCutShortIsAskedForAgain) {
    const Bytes good = bcast::kit::server_file(id, 1000, bcast::kit::body_of(900));
    for (const std::size_t left : {std::size_t{0}, good.size() / 2}) {
        SCOPED_TRACE(left);
        test::ScratchDir dir;
        std::string why;
        Choices chosen;
        chosen.choose_get(id);
        ASSERT_TRUE(chosen.save(why)) << why;
        Bytes saved;
        ASSERT_NO_FATAL_FAILURE(save_held_whole(good, saved));
        if (left > 0) {
            ASSERT_TRUE(write_whole(part_name(id), std::span(good).first(left), why)) << why;
        }
        std::vector<Note> notes;
        {
            Station st(settings());
            st.load(notes);
            static_cast<void>(st.request(1000, t0, notes));
            ASSERT_TRUE(st.flush(why)) << why;
        }
        expect_failed_and_asked_whole(notes, good);
    }
}

// `qorval-dl list` tells how much of each file is held, taking it from the
// disk as a run would; it runs beside a station at work, so it must change
// nothing there, not even of a file saved whole whose bytes went bad.
TEST(DlStation, HowMuchIsHeldIsToldWithoutChangingTheDisk) {
    test::ScratchDir dir;
    std::string why;
    Choices chosen;
    chosen.choose_get(id);
    ASSERT_TRUE(chosen.save(why)) << why;
    const Bytes good = bcast::kit::server_file(id, 1000, bcast::kit::body_of(900));
    Bytes saved;
    ASSERT_NO_FATAL_FAILURE(save_held_whole(good, saved));
    Bytes spoilt = good;
    spoilt[500] ^= 0x01;
    ASSERT_TRUE(write_whole(part_name(id), spoilt, why)) << why;

    Station looking(settings());
    std::vector<Note> notes;
    looking.load(notes);
    EXPECT_EQ(looking.held_of(id), 0u);
    EXPECT_EQ(test::slurp(part_name(id)), std::string(spoilt.begin(), spoilt.end()));
    EXPECT_EQ(read_file(held_name(id)), saved);
    // A run finds the bytes wrong, says so, and asks for the file whole.
    {
        Station st(settings());
        st.load(notes);
        static_cast<void>(st.request(1000, t0, notes));
        ASSERT_TRUE(st.flush(why)) << why;
    }
    expect_failed_and_asked_whole(notes, good);
}

}  // namespace
}  // namespace qorval::dl
