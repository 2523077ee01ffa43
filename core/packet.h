// SPDX-License-Identifier: MIT
// The 2-byte header of every FTL0 packet, as a link needs it to find where a
// packet ends: byte 0 the low 8 bits of the body length, byte 1 bits 0-4 the
// type and bits 5-7 the high 3 bits of the length. The packets themselves
// are ftl0/'s.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorval {

inline constexpr std::size_t SIZE_OF_PREFIX = 2;

inline unsigned ftl0_length(const std::uint8_t* p) { return p[0] + 256u * ((p[1] >> 5) & 7u); }
inline unsigned ftl0_type(const std::uint8_t* p) { return p[1] & 0x1Fu; }
inline void ftl0_header(std::uint8_t* p, unsigned type, unsigned length) {
    p[0] = static_cast<std::uint8_t>(length & 0xFF);
    p[1] = static_cast<std::uint8_t>(((length >> 8) & 7u) << 5 | (type & 0x1Fu));
}

}  // namespace qorval
