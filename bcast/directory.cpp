// SPDX-License-Identifier: MIT
#include "bcast/directory.h"

#include <algorithm>
#include <tuple>

#include "bcast/saved.h"

namespace qorval::bcast {
namespace {

constexpr char kind[] = "QDIR";
constexpr std::uint8_t version = 1;
// Items 01 (file number) and 0B (body offset) lie in the first bytes of any
// header a server builds; a header is tried as soon as an end mark could be
// in what is held.
constexpr std::size_t smallest_header = 2 + 3;

// The fields of the header at the start of `bytes`, when it is a whole one
// of this file.
std::optional<PfhHeader> header_of(std::uint32_t file_id, std::span<const std::uint8_t> bytes) {
    // One object from the reader to the caller: a header's fields are many
    // strings, and every new header heard is read here.
    std::optional<PfhHeader> fields = pfh_read_header(bytes);
    if (fields && fields->file_number != file_id) fields.reset();
    return fields;
}

// The entry of `file_id` made the header's: built in place when it is new,
// so that its fields are moved once.
void fill(std::map<std::uint32_t, DirEntry>& entries, std::uint32_t file_id,
          std::span<const std::uint8_t> bytes, PfhHeader&& fields) {
    const auto header = bytes.first(fields.length);
    const auto it = entries.lower_bound(file_id);
    if (it == entries.end() || it->first != file_id) {
        entries.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(file_id),
                             std::forward_as_tuple(file_id, header, std::move(fields)));
        return;
    }
    it->second.header.assign(header.begin(), header.end());
    it->second.fields = std::move(fields);
}

}  // namespace

Directory::Took Directory::take(const DirFrame& f) {
    const std::uint64_t end = std::uint64_t(f.offset) + f.data.size();
    if (f.data.empty() || end > PFH_MAX_HEADER) return Took::ignored;
    // Most headers come whole in one frame: kept straight from it, and one
    // held already (the directory is sent again and again) only adds its
    // times.
    if (f.offset == 0 && !partial_.count(f.file_id)) {
        const DirEntry* held = find(f.file_id);
        if (held &&
            std::equal(f.data.begin(), f.data.end(), held->header.begin(), held->header.end())) {
            cover(f);
            return Took::entry;
        }
        if (auto fields = header_of(f.file_id, f.data)) return keep(f.data, std::move(*fields), f);
    }
    auto it = partial_.find(f.file_id);
    if (it == partial_.end()) {
        if (partial_.size() >= max_partial) {
            partial_.erase(std::min_element(
                partial_.begin(), partial_.end(),
                [](const auto& a, const auto& b) { return a.second.started < b.second.started; }));
        }
        it = partial_.emplace(f.file_id, Partial{}).first;
        it->second.started = frames_;
    }
    ++frames_;
    Partial& p = it->second;
    if (p.bytes.size() < end) p.bytes.resize(end);
    std::copy(f.data.begin(), f.data.end(), p.bytes.begin() + f.offset);
    p.held.add(f.offset, end);
    return complete(f.file_id, p, f);
}

Directory::Took Directory::complete(std::uint32_t file_id, Partial& p, const DirFrame& f) {
    const auto& r = p.held.ranges();
    if (r.empty() || r.front().begin != 0 || r.front().end < smallest_header) return Took::part;
    const std::span<const std::uint8_t> prefix(p.bytes.data(), r.front().end);
    auto fields = header_of(file_id, prefix);
    if (!fields) {
        // Not whole yet, or wrong: wrong only when all the bytes a header
        // may have are here.
        if (prefix.size() >= PFH_MAX_HEADER) {
            partial_.erase(file_id);
            return Took::refused;
        }
        return Took::part;
    }
    // The header goes into the directory before its bytes go with the part.
    const Took took = keep(prefix, std::move(*fields), f);
    partial_.erase(file_id);
    return took;
}

Directory::Took Directory::keep(std::span<const std::uint8_t> bytes, PfhHeader&& fields,
                                const DirFrame& f) {
    fill(entries_, f.file_id, bytes, std::move(fields));
    cover(f);
    return Took::entry;
}

void Directory::cover(const DirFrame& f) {
    if (f.t_old <= f.t_new) covered_.add(f.t_old, std::uint64_t(f.t_new) + 1);
}

const DirEntry* Directory::find(std::uint32_t file_id) const {
    const auto it = entries_.find(file_id);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<TimeHole> Directory::holes(std::uint32_t horizon, std::size_t most) const {
    const auto gaps = covered_.gaps(horizon, std::uint64_t(end_of_time) + 1);
    std::vector<TimeHole> out;
    for (auto g = gaps.rbegin(); g != gaps.rend() && out.size() < most; ++g)
        out.push_back(
            {static_cast<std::uint32_t>(g->begin), static_cast<std::uint32_t>(g->end - 1)});
    return out;
}

std::size_t Directory::drop_old(std::uint32_t now, std::uint32_t horizon) {
    const std::size_t before = entries_.size();
    std::erase_if(entries_, [&](const auto& e) {
        const PfhHeader& h = e.second.fields;
        return (h.expire_time != 0 && h.expire_time < now) || h.upload_time < horizon;
    });
    covered_.drop_below(horizon);
    return before - entries_.size();
}

std::vector<std::uint8_t> Directory::save() const {
    Writer w;
    w.u32(static_cast<std::uint32_t>(entries_.size()));
    for (const auto& [id, e] : entries_) {
        w.u32(id);
        w.bytes(e.header);
    }
    w.u32(static_cast<std::uint32_t>(covered_.ranges().size()));
    for (const Range& r : covered_.ranges()) {
        w.u64(r.begin);
        w.u64(r.end);
    }
    return seal(kind, version, w.content());
}

bool Directory::load(std::span<const std::uint8_t> saved) {
    const auto content = unseal(kind, version, saved);
    if (!content) return false;
    Reader in(*content);
    std::map<std::uint32_t, DirEntry> entries;
    const std::uint32_t n = in.u32();
    for (std::uint32_t i = 0; i < n && in.ok(); ++i) {
        const std::uint32_t id = in.u32();
        const std::vector<std::uint8_t> header = in.bytes(PFH_MAX_HEADER);
        auto fields = header_of(id, header);
        if (!in.ok() || !fields || fields->length != header.size() || entries.count(id))
            return false;
        fill(entries, id, header, std::move(*fields));
    }
    const std::uint32_t m = in.u32();
    std::vector<Range> ranges;
    for (std::uint32_t i = 0; i < m && in.ok(); ++i) {
        const std::uint64_t b = in.u64(), e = in.u64();
        if (e > std::uint64_t(0xFFFFFFFF) + 1) return false;
        ranges.push_back({b, e});
    }
    Intervals covered;
    if (!in.done() || !covered.assign(std::move(ranges))) return false;
    entries_ = std::move(entries);
    covered_ = std::move(covered);
    partial_.clear();
    return true;
}

}  // namespace qorval::bcast
