// SPDX-License-Identifier: MIT
// A set of intervals of 32-bit values (byte offsets of a file, upload times
// of a directory), kept as sorted, disjoint, non-touching half-open ranges
// [begin, end) over 64 bits, so that the last 32-bit value can be held too.
//
// add() merges a range into the set; gaps() gives what the set lacks within
// a range, in ascending order. The set never holds more than `most` ranges:
// past that it forgets its smallest range. What is forgotten is only asked
// for again, so memory stays bounded whatever arrives, at the cost of a
// repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qorval::bcast {

struct Range {
    std::uint64_t begin = 0, end = 0;  // [begin, end)
    bool operator==(const Range&) const = default;
};

class Intervals {
public:
    explicit Intervals(std::size_t most = 4096) : most_(most) {}

    void add(std::uint64_t begin, std::uint64_t end);
    void clear() { ranges_.clear(); }
    // What lies in [begin, end) outside the set, ascending.
    std::vector<Range> gaps(std::uint64_t begin, std::uint64_t end) const;
    // [begin, end) lies wholly in the set (an empty range always does).
    bool covers(std::uint64_t begin, std::uint64_t end) const;
    // How much of [0, end) the set holds.
    std::uint64_t held_below(std::uint64_t end) const;
    // Everything below `value` forgotten.
    void drop_below(std::uint64_t value);

    const std::vector<Range>& ranges() const { return ranges_; }
    // Takes ranges as saved; false (and the set left as it was) unless they
    // are ascending, disjoint, not touching, not empty and few enough.
    bool assign(std::vector<Range> ranges);

private:
    std::size_t most_;
    std::vector<Range> ranges_;
};

}  // namespace qorval::bcast
