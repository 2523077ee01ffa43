// SPDX-License-Identifier: MIT
// Eight bytes looked at as one word. Packets and texts are mostly bytes that
// need nothing done to them, so a scan reads eight at a time (in the
// machine's byte order: only whether some byte matches counts) and looks at
// a word byte by byte only when one of its bytes matches.
//
// any_byte_below(word, n), for n from 1 to 128: subtracting n from every
// byte leaves a byte's top bit set where it was clear only when that byte,
// or one below it that borrowed, was under n. The answer is exact for the
// word (not for which of its bytes). any_byte_is(word, b): a byte equal to b
// is zero after an exclusive or with b, and zero is below 1. byte_marks()
// gives the marked bytes themselves: a borrow starts only at a byte that
// matched, so the lowest mark is always a true match.
#pragma once

#include <cstdint>
#include <cstring>

namespace qorval {

constexpr std::uint64_t every_byte(std::uint8_t b) { return 0x0101010101010101ull * b; }

inline std::uint64_t load_word(const void* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// The top bit of every byte below n set, and perhaps of bytes above one (by
// a borrow); none when no byte is below n.
constexpr std::uint64_t below_marks(std::uint64_t word, std::uint8_t n) {
    return (word - every_byte(n)) & ~word & every_byte(0x80);
}

constexpr bool any_byte_below(std::uint64_t word, std::uint8_t n) {
    return below_marks(word, n) != 0;
}

// The top bit of every byte equal to b set, and perhaps of bytes above one
// (by a borrow); none when no byte is b.
constexpr std::uint64_t byte_marks(std::uint64_t word, std::uint8_t b) {
    return below_marks(word ^ every_byte(b), 1);
}

constexpr bool any_byte_is(std::uint64_t word, std::uint8_t b) { return byte_marks(word, b) != 0; }

}  // namespace qorval
