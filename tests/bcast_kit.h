// SPDX-License-Identifier: MIT
// Files as a broadcast server holds them, for the broadcast tests: a
// PACSAT file built by pfh_build, then given its file number, upload time
// and expire time, and its header checksum made again, as a server does
// when it stores an upload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ftl0/pfh.h"

namespace qorval::bcast::kit {

using Bytes = std::vector<std::uint8_t>;

inline Bytes body_of(std::size_t n, unsigned seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed * 7) >> 1);
    return b;
}

inline Bytes server_file(std::uint32_t id, std::uint32_t upload, const Bytes& body,
                         const std::string& title = "T", std::uint32_t expire = 0) {
    PfhFields f;
    f.source = "QQ1ABC";
    f.destination = "ALL";
    f.title = title;
    f.file_name = "HELLO";
    f.file_ext = "TXT";
    Bytes file;
    pfh_build(f, body, file);
    std::size_t sum_at = 0, end = 0;
    for (std::size_t at = 2; at + 3 <= file.size();) {
        const unsigned item = file[at] | unsigned(file[at + 1]) << 8;
        const unsigned len = file[at + 2];
        const std::size_t data = at + 3;
        auto put = [&](std::uint32_t v) {
            for (unsigned i = 0; i < len; ++i)
                file[data + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        if (item == 0 && len == 0) {
            end = data;
            break;
        }
        if (item == 0x01) put(id);
        if (item == 0x0A) sum_at = data;
        if (item == 0x12) put(upload);
        if (item == 0x17) put(expire);
        at = data + len;
    }
    file[sum_at] = file[sum_at + 1] = 0;
    unsigned sum = 0;
    for (std::size_t i = 0; i < end; ++i) sum += file[i];
    file[sum_at] = static_cast<std::uint8_t>(sum);
    file[sum_at + 1] = static_cast<std::uint8_t>(sum >> 8);
    return file;
}

inline std::size_t header_length(const Bytes& file) { return pfh_read_header(file)->length; }

}  // namespace qorval::bcast::kit
