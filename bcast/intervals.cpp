// SPDX-License-Identifier: MIT
#include "bcast/intervals.h"

#include <algorithm>

namespace qorval::bcast {

void Intervals::add(std::uint64_t begin, std::uint64_t end) {
    if (begin >= end) return;
    // The first range that ends at or after `begin` (touching counts), and
    // the first that begins after `end`: everything between merges.
    auto first = std::lower_bound(ranges_.begin(), ranges_.end(), begin,
                                  [](const Range& r, std::uint64_t v) { return r.end < v; });
    auto last = std::upper_bound(first, ranges_.end(), end,
                                 [](std::uint64_t v, const Range& r) { return v < r.begin; });
    if (first != last) {
        begin = std::min(begin, first->begin);
        end = std::max(end, (last - 1)->end);
        first = ranges_.erase(first, last);
    }
    ranges_.insert(first, Range{begin, end});
    if (ranges_.size() > most_) {
        auto smallest = std::min_element(
            ranges_.begin(), ranges_.end(),
            [](const Range& a, const Range& b) { return a.end - a.begin < b.end - b.begin; });
        ranges_.erase(smallest);
    }
}

std::vector<Range> Intervals::gaps(std::uint64_t begin, std::uint64_t end) const {
    std::vector<Range> out;
    std::uint64_t at = begin;
    for (const Range& r : ranges_) {
        if (at >= end) break;
        if (r.end <= at) continue;
        if (r.begin > at) out.push_back({at, std::min(r.begin, end)});
        at = std::max(at, r.end);
    }
    if (at < end) out.push_back({at, end});
    return out;
}

bool Intervals::covers(std::uint64_t begin, std::uint64_t end) const {
    if (begin >= end) return true;
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), begin,
                               [](std::uint64_t v, const Range& r) { return v < r.begin; });
    if (it == ranges_.begin()) return false;
    --it;
    return it->begin <= begin && end <= it->end;
}

std::uint64_t Intervals::held_below(std::uint64_t end) const {
    std::uint64_t n = 0;
    for (const Range& r : ranges_) {
        if (r.begin >= end) break;
        n += std::min(r.end, end) - r.begin;
    }
    return n;
}

void Intervals::drop_below(std::uint64_t value) {
    auto keep = std::find_if(ranges_.begin(), ranges_.end(),
                             [value](const Range& r) { return r.end > value; });
    ranges_.erase(ranges_.begin(), keep);
    if (!ranges_.empty() && ranges_.front().begin < value) ranges_.front().begin = value;
}

bool Intervals::assign(std::vector<Range> ranges) {
    if (ranges.size() > most_) return false;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].begin >= ranges[i].end) return false;
        if (i > 0 && ranges[i].begin <= ranges[i - 1].end) return false;
    }
    ranges_ = std::move(ranges);
    return true;
}

}  // namespace qorval::bcast
