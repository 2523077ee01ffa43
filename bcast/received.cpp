// SPDX-License-Identifier: MIT
#include "bcast/received.h"

#include <algorithm>
#include <array>

#include "bcast/saved.h"

namespace qorval::bcast {
namespace {

constexpr char kind[] = "QFIL";
constexpr std::uint8_t version = 1;
// A file of 16 MiB in 191-byte frames, every other one lost, is about 44,000
// ranges; the bound keeps a hostile sender from costing more.
constexpr std::size_t most_ranges = 65536;

}  // namespace

bool MemoryStore::write(std::uint32_t offset, std::span<const std::uint8_t> data) {
    if (std::uint64_t(offset) + data.size() > Received::no_limit) return false;
    if (bytes_.size() < offset + data.size()) bytes_.resize(offset + data.size());
    std::copy(data.begin(), data.end(), bytes_.begin() + offset);
    return true;
}

bool MemoryStore::read(std::uint32_t offset, std::span<std::uint8_t> out) {
    if (std::uint64_t(offset) + out.size() > bytes_.size()) return false;
    std::copy_n(bytes_.begin() + offset, out.size(), out.begin());
    return true;
}

bool MemoryStore::clear() {
    bytes_.clear();
    return true;
}

Received::Received(std::uint32_t file_id, FileStore& store, std::uint32_t limit)
    : file_id_(file_id), store_(store), limit_(std::min(limit, no_limit)), held_(most_ranges) {}

std::uint64_t Received::held() const { return held_.held_below(size_ ? *size_ : no_limit); }

void Received::know_header(const PfhHeader& header) {
    if (header.file_number != file_id_ || complete_) return;
    directory_ = header;
    if (size_from_ <= From::directory) header_ = header;
    set_size(header.file_size, From::directory);
    // A smaller size may leave no hole: the file is checked now, as it
    // would be had its last byte come.
    if (size_ && held_.covers(0, *size_)) check_complete();
}

void Received::set_size(std::uint32_t size, From from) {
    if (from < size_from_) return;
    size_ = size;
    size_from_ = from;
}

void Received::throw_away() {
    store_.clear();
    held_.clear();
    header_ = directory_;
    size_.reset();
    size_from_ = From::nothing;
    if (directory_) set_size(directory_->file_size, From::directory);
}

std::optional<PfhHeader> Received::read_header(bool* store_failed) {
    const auto& r = held_.ranges();
    if (r.empty() || r.front().begin != 0) return std::nullopt;
    std::array<std::uint8_t, PFH_MAX_HEADER> buf;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(r.front().end, buf.size()));
    if (!store_.read(0, std::span(buf.data(), n))) {
        if (store_failed) *store_failed = true;
        return std::nullopt;
    }
    auto h = pfh_read_header(std::span<const std::uint8_t>(buf.data(), n));
    if (!h || h->file_number != file_id_) return std::nullopt;
    return h;
}

void Received::learn_own_header() {
    if (size_from_ == From::own_header) return;
    if (const auto h = read_header()) {
        header_ = h;
        set_size(h->file_size, From::own_header);
    }
}

Received::Took Received::take(const FileFrame& f) {
    if (complete_ || f.file_id != file_id_ || too_large() || given_up()) return Took::nothing;
    const std::uint64_t begin = f.offset;
    std::uint64_t end = begin + f.data.size();
    const std::uint64_t highest = held_.ranges().empty() ? 0 : held_.ranges().back().end;
    // E tells the size only where nothing better did, and only where it
    // does not cut off bytes already held.
    if (f.last && !size_ && end > 0 && (f.data.empty() ? end == highest : end >= highest))
        set_size(static_cast<std::uint32_t>(end), From::last_frame);
    if (too_large()) return Took::nothing;
    end = std::min<std::uint64_t>(end, size_ ? *size_ : limit_);
    if (end <= begin || held_.covers(begin, end)) {
        if (size_ && held_.covers(0, *size_) && f.last) return check_complete();
        return Took::nothing;
    }
    if (!store_.write(f.offset, f.data.first(static_cast<std::size_t>(end - begin))))
        return Took::store;
    held_.add(begin, end);
    if (begin < PFH_MAX_HEADER) learn_own_header();
    if (size_ && held_.covers(0, *size_)) return check_complete();
    return Took::data;
}

Received::Took Received::check_complete() {
    // A store that cannot be read says nothing of the file: what is held
    // stays held.
    bool store_failed = false;
    const auto h = read_header(&store_failed);
    if (store_failed) return Took::store;
    bool good = h && size_ && h->file_size == *size_;
    if (good) {
        std::uint32_t sum = 0;
        std::array<std::uint8_t, 4096> buf;
        for (std::uint32_t at = static_cast<std::uint32_t>(h->length); good && at < *size_;) {
            const std::size_t n = std::min<std::size_t>(buf.size(), *size_ - at);
            if (!store_.read(at, std::span(buf.data(), n))) return Took::store;
            sum += pfh_sum(std::span<const std::uint8_t>(buf.data(), n));
            at += static_cast<std::uint32_t>(n);
        }
        good = static_cast<std::uint16_t>(sum) == h->body_checksum;
    }
    if (!good) {
        ++failures_;
        throw_away();
        return Took::failed;
    }
    header_ = h;
    complete_ = true;
    return Took::complete;
}

std::vector<FileHole> Received::holes(std::size_t most) const {
    std::vector<FileHole> out;
    if (complete_ || too_large() || given_up() || held_.ranges().empty()) return out;
    auto add = [&](std::uint64_t begin, std::uint64_t end) {
        while (begin < end && out.size() < most && begin <= max_offset) {
            const std::uint64_t n = std::min<std::uint64_t>(end - begin, to_the_end);
            out.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint16_t>(n)});
            begin += n;
        }
    };
    const std::uint64_t highest = held_.ranges().back().end;
    const std::uint64_t end = size_ ? *size_ : highest;
    for (const Range& g : held_.gaps(0, end)) add(g.begin, g.end);
    if (!size_ && out.size() < most && highest <= max_offset)
        out.push_back({static_cast<std::uint32_t>(highest), to_the_end});
    return out;
}

std::vector<std::uint8_t> Received::save() const {
    Writer w(4 + 1 + 4 + 4 + 4 + 8 * held_.ranges().size());
    w.u32(file_id_);
    w.u8(size_ ? 1 : 0);
    w.u32(size_ ? *size_ : 0);
    w.u32(failures_);
    w.u32(static_cast<std::uint32_t>(held_.ranges().size()));
    for (const Range& r : held_.ranges()) {
        w.u32(static_cast<std::uint32_t>(r.begin));
        w.u32(static_cast<std::uint32_t>(r.end));
    }
    return seal(kind, version, w.content());
}

bool Received::load(std::span<const std::uint8_t> saved, Took* checked) {
    const auto content = unseal(kind, version, saved);
    if (!content) return false;
    Reader in(*content);
    if (in.u32() != file_id_) return false;
    const bool has_size = in.u8() != 0;
    const std::uint32_t size = in.u32();
    const std::uint32_t failures = in.u32();
    const std::uint32_t n = in.u32();
    if (!in.ok() || n > most_ranges) return false;
    std::vector<Range> ranges;
    for (std::uint32_t i = 0; i < n && in.ok(); ++i) {
        // Ranges may reach past the size: bytes taken before a smaller size
        // was learnt stay held (and are never part of the file).
        const std::uint32_t b = in.u32(), e = in.u32();
        if (e > no_limit) return false;
        ranges.push_back({b, e});
    }
    Intervals held(most_ranges);
    if (!in.done() || !held.assign(std::move(ranges))) return false;
    held_ = std::move(held);
    size_.reset();
    size_from_ = From::nothing;
    header_ = directory_;
    if (directory_) set_size(directory_->file_size, From::directory);
    if (has_size) set_size(size, From::last_frame);
    failures_ = failures;
    complete_ = false;
    learn_own_header();
    // Held whole: checked again from the store, never taken on the form's word.
    const Took took = size_ && held_.covers(0, *size_) ? check_complete() : Took::nothing;
    if (checked) *checked = took;
    return true;
}

}  // namespace qorval::bcast
