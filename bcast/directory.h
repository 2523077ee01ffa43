// SPDX-License-Identifier: MIT
// The server's directory as a station keeps it: the PACSAT File Header of
// each file number, and the intervals of upload time the server has shown
// to hold no other file, so that only the rest (the holes) is asked for.
//
// take() is given every directory broadcast heard, whoever asked for it.
// A header comes in one frame or in fragments (182 bytes each on today's
// server, none of them with the E bit when the header is that long), so the
// fragments are put together by file number and offset until bytes
// [0, body_offset) are all there, whatever E says. A whole header is kept
// only when it checks out (AA 55, its checksum, its file number that of the
// frame); it replaces an older copy (a file whose header changed comes back
// with a new upload time). Only then is the frame's [t_old, t_new] counted
// as covered: a range counted for a header not yet whole would never be
// asked for again.
//
// holes() gives [horizon, end of time] less what is covered, newest first,
// at most `most` of them: the top one, above the newest file, is how new
// files are found. drop_old() forgets files past their expire time or
// uploaded before a horizon, and the coverage below it, so the directory
// stays bounded over days. save() and load() give and take a checked byte
// form (saved.h); a load that fails leaves the directory as it was.
//
// Memory is bounded: headers are at most 2048 bytes, at most
// `max_partial` headers are being put together at once (the oldest one
// started is dropped for a new one), and coverage holds a bounded number of
// intervals (intervals.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bcast/frames.h"
#include "bcast/intervals.h"
#include "ftl0/pfh.h"

namespace qorval::bcast {

struct DirEntry {
    DirEntry(std::uint32_t id, std::span<const std::uint8_t> bytes, PfhHeader&& read)
        : file_id(id), header(bytes.begin(), bytes.end()), fields(std::move(read)) {}

    std::uint32_t file_id = 0;
    std::vector<std::uint8_t> header;  // the whole header, as the file begins
    PfhHeader fields;
};

class Directory {
public:
    static constexpr std::size_t max_partial = 16;

    enum class Took {
        part,     // a fragment kept; the header is not whole yet
        entry,    // a header is whole and kept; its interval covered
        refused,  // the header came whole but does not check out (dropped)
        ignored,  // nothing to keep: past the largest header, or no bytes
    };
    Took take(const DirFrame& frame);

    const DirEntry* find(std::uint32_t file_id) const;
    const std::map<std::uint32_t, DirEntry>& entries() const { return entries_; }
    const Intervals& covered() const { return covered_; }

    std::vector<TimeHole> holes(std::uint32_t horizon, std::size_t most = max_holes) const;
    // Forgets files whose expire time (when not 0) is before `now`, or
    // uploaded before `horizon`, and the coverage below `horizon`. Returns how
    // many files went.
    std::size_t drop_old(std::uint32_t now, std::uint32_t horizon);

    std::vector<std::uint8_t> save() const;
    bool load(std::span<const std::uint8_t> saved);

private:
    struct Partial {
        std::vector<std::uint8_t> bytes;
        Intervals held{64};
        std::uint64_t started = 0;
    };
    Took complete(std::uint32_t file_id, Partial& p, const DirFrame& frame);
    Took keep(std::span<const std::uint8_t> bytes, PfhHeader&& fields, const DirFrame& frame);
    void cover(const DirFrame& frame);

    std::map<std::uint32_t, DirEntry> entries_;
    std::map<std::uint32_t, Partial> partial_;
    Intervals covered_;
    std::uint64_t frames_ = 0;
};

}  // namespace qorval::bcast
