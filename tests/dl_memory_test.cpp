// SPDX-License-Identifier: MIT
// What the station holds stays flat over days: two simulated days of a
// server that uploads 1,000 files a day and broadcasts every header and
// every file (as if other stations asked), a station that keeps a day of
// directory (DLKEEP 1). Through the second day the heap in use stays where
// the first day left it (within 16 KB, where a set of a day's file numbers
// kept for nothing would be 40 KB): what is held is the directory of one day, nothing
// grows with the frames heard or the files received.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bcast/frames.h"
#include "dl/station.h"
#include "ftl0/pfh.h"
#include "support/harness.h"

namespace qorval::dl {
namespace {

constexpr std::int64_t day = 86400;
constexpr std::int64_t t0 = 1700000000;

ax25::Address address(const char* text) { return *ax25::parse_address(text); }

// A PACSAT file as the server holds it: its number and upload time in the
// header, the header checksum made again.
std::vector<std::uint8_t> server_file(std::uint32_t id, std::uint32_t upload_time, bool to_all,
                                      std::size_t body_size) {
    PfhFields f;
    f.source = "QQ7SRC";
    f.destination = to_all ? "ALL" : "QQ9XYZ";
    f.title = "file " + std::to_string(id);
    f.file_name = "F" + std::to_string(id);
    f.file_ext = "TXT";
    std::vector<std::uint8_t> body(body_size);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(id + i * 7);
    std::vector<std::uint8_t> file;
    EXPECT_EQ(pfh_build(f, body, file), "");
    // Walk the items: set 01 and 12, zero 0A, then sum the header into 0A.
    std::size_t at = 2, checksum_at = 0;
    for (;;) {
        const unsigned item = file[at] | file[at + 1] << 8;
        const std::size_t len = file[at + 2];
        if (item == 0 && len == 0) break;
        std::uint8_t* data = &file[at + 3];
        auto put = [&](std::uint32_t v) {
            for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        if (item == 0x01) put(id);
        if (item == 0x12) put(upload_time);
        if (item == 0x0A) {
            put(0);
            checksum_at = at + 3;
        }
        at += 3 + len;
    }
    const std::size_t header = at + 3;
    const std::uint16_t sum = pfh_sum(std::span(file).first(header));
    file[checksum_at] = static_cast<std::uint8_t>(sum);
    file[checksum_at + 1] = static_cast<std::uint8_t>(sum >> 8);
    return file;
}

std::size_t header_length(const std::vector<std::uint8_t>& file) {
    return pfh_read_header(file)->length;
}

ax25::Frame ui(const ax25::Address& to, std::uint8_t pid, std::vector<std::uint8_t> info) {
    ax25::Frame f;
    f.destination = to;
    f.source = address("QQ9BBS-11");
    f.type = ax25::Type::UI;
    f.has_pid = true;
    f.pid = pid;
    f.info = std::move(info);
    return f;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

TEST(DlMemory, FlatOverADayOfAThousandFiles) {
    test::ScratchDir dir;
    StationSettings s;
    s.me = address("QQ2DEF");
    s.server = address("QQ9BBS-11");
    s.keep_s = day;
    Station station(s);
    std::vector<Note> notes;
    station.load(notes);
    std::string why;

    const ax25::Address qst = bcast::qst();
    std::uint32_t id = 0x100, previous_time = 0;
    std::vector<std::size_t> second_day;
    std::size_t received = 0;
    // A file every 86.4 s; every tenth to ALL (wanted, received whole).
    const int per_day = 1000;
    for (int n = 0; n < 2 * per_day; ++n, ++id) {
        const std::int64_t now_s = t0 + n * day / per_day;
        const std::uint32_t now_ms = static_cast<std::uint32_t>((now_s - t0) * 1000);
        const bool to_all = n % 10 == 0;
        const std::uint32_t upload = static_cast<std::uint32_t>(now_s);
        const auto file = server_file(id, upload, to_all, 300 + n % 500);
        bcast::PbStatus status;
        station.heard(
            ui(*ax25::parse_address("PBLIST"), bcast::pid_status, bcast::encode_status(status)),
            now_ms, now_s, notes);
        bcast::DirFrame d;
        d.file_id = id;
        d.t_old = previous_time + 1;
        d.t_new = upload;
        d.last = true;
        d.data = std::span(file).first(header_length(file));
        station.heard(ui(qst, bcast::pid_directory, bcast::encode_dir_frame(d)), now_ms, now_s,
                      notes);
        previous_time = upload;
        for (std::size_t off = 0; off < file.size(); off += bcast::file_chunk) {
            bcast::FileFrame f;
            f.file_id = id;
            f.offset = static_cast<std::uint32_t>(off);
            f.data = std::span(file).subspan(off, std::min(bcast::file_chunk, file.size() - off));
            f.last = off + f.data.size() == file.size();
            station.heard(ui(qst, bcast::pid_file, bcast::encode_file_frame(f)), now_ms, now_s,
                          notes);
        }
        // The station asks as it would (nobody answers: it backs off).
        static_cast<void>(station.request(now_ms, now_s, notes));
        if (n % 10 == 0) {
            ASSERT_TRUE(station.flush(why)) << why;
        }
        for (const Note& note : notes) received += note.find(" received: ") != std::string::npos;
        notes.clear();
        if (n >= per_day && n % 50 == 0) second_day.push_back(heap_in_use());
    }
    EXPECT_EQ(received, 2u * per_day / 10);
    // About a day of headers held, no more (old ones go as the state is
    // saved, here every tenth file).
    EXPECT_LE(station.directory().entries().size(), per_day + 10u);
    EXPECT_GE(station.directory().entries().size(), per_day - 2u);
    const auto [low, high] = std::minmax_element(second_day.begin(), second_day.end());
    EXPECT_LT(*high - *low, 16u * 1024) << "from " << *low << " to " << *high << " bytes";
}

}  // namespace
}  // namespace qorval::dl
