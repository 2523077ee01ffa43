// SPDX-License-Identifier: MIT
#include "bcast/saved.h"

#include <array>

namespace qorval::bcast {
namespace {

constexpr std::size_t kind_size = 4, head_size = kind_size + 1 + 4, crc_size = 4;

constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b;
        for (int i = 0; i < 8; ++i) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[b] = c;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> table = make_table();

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

void Writer::number(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::bytes(std::span<const std::uint8_t> b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
}

std::uint64_t Reader::number(int n) {
    if (!ok_ || in_.size() - at_ < static_cast<std::size_t>(n)) {
        ok_ = false;
        return 0;
    }
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | in_[at_ + static_cast<std::size_t>(i)];
    at_ += static_cast<std::size_t>(n);
    return v;
}

std::vector<std::uint8_t> Reader::bytes(std::size_t most) {
    const std::uint32_t n = u32();
    if (!ok_ || n > most || in_.size() - at_ < n) {
        ok_ = false;
        return {};
    }
    std::vector<std::uint8_t> out(in_.begin() + static_cast<std::ptrdiff_t>(at_),
                                  in_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (const std::uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> seal(const char (&kind)[5], std::uint8_t version,
                               std::span<const std::uint8_t> content) {
    Writer w(head_size + content.size() + crc_size);
    for (std::size_t i = 0; i < kind_size; ++i) w.u8(static_cast<std::uint8_t>(kind[i]));
    w.u8(version);
    w.bytes(content);
    w.u32(crc32(w.content()));
    return std::move(w.content());
}

std::optional<std::span<const std::uint8_t>> unseal(const char (&kind)[5], std::uint8_t version,
                                                    std::span<const std::uint8_t> sealed) {
    if (sealed.size() < head_size + crc_size) return std::nullopt;
    for (std::size_t i = 0; i < kind_size; ++i)
        if (sealed[i] != static_cast<std::uint8_t>(kind[i])) return std::nullopt;
    if (sealed[kind_size] != version) return std::nullopt;
    const std::uint32_t length = le32(&sealed[kind_size + 1]);
    if (length != sealed.size() - head_size - crc_size) return std::nullopt;
    const auto body = sealed.first(sealed.size() - crc_size);
    if (crc32(body) != le32(&sealed[body.size()])) return std::nullopt;
    return sealed.subspan(head_size, length);
}

}  // namespace qorval::bcast
