// SPDX-License-Identifier: MIT
// FTL0 packets. Every packet starts with a 2-byte header: byte 0 the low 8
// bits of the body length, byte 1 bits 0-4 the type and bits 5-7 the high
// 3 bits of the length. Multi-byte fields are little-endian. The buffers are
// plain bytes and every view reads or writes fields by byte offset, so
// nothing depends on the compiler's bit-field order or on unaligned access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/packet.h"

namespace qorval {

enum Ftl0Type : unsigned {
    DATA = 0,
    DATA_END = 1,
    LOGIN_RESP = 2,
    UPLOAD_CMD = 3,
    UL_GO_RESP = 4,
    UL_ERROR_RESP = 5,
    UL_ACK_RESP = 6,
    UL_NAK_RESP = 7,
};

inline std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

// Views, by the byte offsets of the layouts.
namespace login_resp {
// Seconds since 1970, unsigned: servers send it so, and it must not turn
// into 1901 after January 2038.
inline std::uint32_t login_time(const std::uint8_t* p) { return get_le32(p + 2); }
inline std::uint8_t flags(const std::uint8_t* p) { return p[6]; }
// The flags byte as FTL0 defines it, "xxxxSHVV" from the most significant
// bit: bit 3 selection active, bit 2 headers required, bits 1-0 version.
inline bool SelectionActive(const std::uint8_t* p) { return (p[6] >> 3) & 1u; }
inline bool HeaderPFH(const std::uint8_t* p) { return (p[6] >> 2) & 1u; }
inline unsigned Version(const std::uint8_t* p) { return p[6] & 3u; }
}  // namespace login_resp

namespace ul_go_resp {
inline std::uint32_t server_file_no(const std::uint8_t* p) { return get_le32(p + 2); }
inline std::uint32_t byte_offset(const std::uint8_t* p) { return get_le32(p + 6); }
}  // namespace ul_go_resp

namespace ul_error_resp {
inline std::uint8_t err_code(const std::uint8_t* p) { return p[2]; }
}  // namespace ul_error_resp

namespace upload_cmd {
inline void set_continue_file_no(std::uint8_t* p, std::uint32_t v) { put_le32(p + 2, v); }
inline void set_file_length(std::uint8_t* p, std::uint32_t v) { put_le32(p + 6, v); }
inline void set_zero(std::uint8_t* p) { p[10] = 0; }
inline std::uint32_t continue_file_no(const std::uint8_t* p) { return get_le32(p + 2); }
inline std::uint32_t file_length(const std::uint8_t* p) { return get_le32(p + 6); }
}  // namespace upload_cmd

// The body of a DATA packet.
inline std::uint8_t* info(std::uint8_t* p) { return p + SIZE_OF_PREFIX; }

}  // namespace qorval
