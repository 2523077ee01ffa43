// SPDX-License-Identifier: MIT
// One file being received from the broadcasts: which byte ranges of the
// whole PACSAT file (header and body) are held, which are still holes, and
// when it is complete.
//
// The bytes themselves live behind a seam, FileStore: the program keeps
// them in a file on disk and only the ranges in memory, so a file of any
// size costs a few hundred bytes of memory; tests use MemoryStore.
//
// take() is given every file broadcast for this file number. Its bytes are
// written at their offset and the range counted as held; overlaps are
// normal (a server sends whole 191-byte chunks from a hole's start, running
// past its end). The size comes from, in this order of trust, the
// directory's header (know_header), the file's own header once its first
// bytes are held, or a frame with the E bit; until it is known the last
// hole runs from the highest byte held, "to the end" (0xFFFF). The file's
// own header, once read, rules over the others: the checks go by it. Bytes
// past a known size, or past `limit`, are not kept; a store may still hold
// bytes past size() (taken before it was known), so the file is always
// bytes [0, size()) of the store.
//
// When no hole is left the file is checked as a server checks it: AA 55,
// the header checksum, body_offset, file_size the length, the body
// checksum, and its file number that of the frames. A file that fails is
// thrown away (the store emptied, nothing held) so that it is asked for
// whole again; after `most_failures` of them it is given up (a file spoilt
// on the server would otherwise be fetched for ever). A store that cannot be
// read when the file is checked proves nothing: what is held stays held, and
// the file's last frame heard again (or the next load) checks it again.
// holes() gives the holes ascending, split to 65535 bytes, at most `most`;
// nothing held asks for the whole file (start).
//
// save() and load() give and take the ranges, the size and the header in
// the sealed byte form of saved.h; the bytes stay in the store, which the
// program flushes before it saves, so what is saved as held is on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bcast/frames.h"
#include "bcast/intervals.h"
#include "ftl0/pfh.h"

namespace qorval::bcast {

// Where a file's bytes are kept. Offsets are within the file; a read of
// bytes never written gives whatever the store holds there.
class FileStore {
public:
    virtual ~FileStore() = default;
    virtual bool write(std::uint32_t offset, std::span<const std::uint8_t> data) = 0;
    virtual bool read(std::uint32_t offset, std::span<std::uint8_t> out) = 0;
    // Everything thrown away.
    virtual bool clear() = 0;
};

class MemoryStore : public FileStore {
public:
    bool write(std::uint32_t offset, std::span<const std::uint8_t> data) override;
    bool read(std::uint32_t offset, std::span<std::uint8_t> out) override;
    bool clear() override;
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

class Received {
public:
    // The largest file kept unless told otherwise: what 24-bit offsets reach.
    static constexpr std::uint32_t no_limit = max_offset + 1;

    Received(std::uint32_t file_id, FileStore& store, std::uint32_t limit = no_limit);

    enum class Took {
        nothing,   // no new byte (all held already, or past the size)
        data,      // bytes kept; holes remain
        complete,  // the last hole filled and the file checks out
        failed,    // the last hole filled, the file does not check out: thrown away
        store,     // the store failed to write or read (the OS says why)
    };
    Took take(const FileFrame& frame);
    // The header the directory holds for this file (its first body_offset
    // bytes, byte for byte): the size is known from it. Ignored when it is
    // not this file's.
    void know_header(const PfhHeader& header);

    std::uint32_t file_id() const { return file_id_; }
    bool complete() const { return complete_; }
    // Its size is over the limit: nothing of it is kept or asked for.
    bool too_large() const { return size_ && *size_ > limit_; }
    std::optional<std::uint32_t> size() const { return size_; }
    // The header's fields, once the file's own header is held (or the
    // directory's was given).
    const std::optional<PfhHeader>& header() const { return header_; }
    std::uint64_t held() const;
    // How many times a whole file failed its checks.
    unsigned failures() const { return failures_; }
    static constexpr unsigned most_failures = 3;
    bool given_up() const { return failures_ >= most_failures; }

    // Nothing held: ask for the whole file. Otherwise the holes, ascending.
    // Neither for a file given up or too large, so that what a caller makes
    // of the two asks nothing of it.
    bool nothing_held() const { return held_.ranges().empty() && !given_up() && !too_large(); }
    std::vector<FileHole> holes(std::size_t most = max_holes) const;

    std::vector<std::uint8_t> save() const;
    // false, and the file left as it was, for a form torn, changed, of
    // another file number, or not in its own shape. A file saved whole is
    // checked again from the store; `checked`, when given, says how that
    // went (nothing: it was not whole).
    bool load(std::span<const std::uint8_t> saved, Took* checked = nullptr);

private:
    Took check_complete();
    void learn_own_header();
    // Where a size was learnt from, in the order of trust.
    enum class From { nothing, last_frame, directory, own_header };
    void set_size(std::uint32_t size, From from);
    void throw_away();
    std::optional<PfhHeader> read_header(bool* store_failed = nullptr);

    std::uint32_t file_id_;
    FileStore& store_;
    std::uint32_t limit_;
    Intervals held_;
    std::optional<std::uint32_t> size_;
    From size_from_ = From::nothing;
    std::optional<PfhHeader> header_;
    std::optional<PfhHeader> directory_;  // what the directory said, kept over a failure
    bool complete_ = false;
    unsigned failures_ = 0;
};

}  // namespace qorval::bcast
