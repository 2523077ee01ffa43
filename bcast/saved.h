// SPDX-License-Identifier: MIT
// The byte form in which the directory and a file being received are kept
// on disk: a four-byte kind ("QDIR", "QFIL"), a version byte, the length
// of the content (LE 32 bits), the content, and a CRC-32 over all before
// it. unseal() gives the content back only when all of that holds, so a
// file torn by a crash or changed on disk is refused whole, never half
// read. Writer and Reader put and take the content's little-endian numbers;
// a Reader that runs out stays failed, and reads as zeros from then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qorval::bcast {

class Writer {
public:
    Writer() = default;
    // Room for `room` bytes from the start: a state saved every few seconds
    // is built without growing its buffer as it goes.
    explicit Writer(std::size_t room) { out_.reserve(room); }
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { number(v, 2); }
    void u32(std::uint32_t v) { number(v, 4); }
    void u64(std::uint64_t v) { number(v, 8); }
    void bytes(std::span<const std::uint8_t> b);  // length (32 bits), then the bytes
    std::vector<std::uint8_t>& content() { return out_; }

private:
    void number(std::uint64_t v, int n);
    std::vector<std::uint8_t> out_;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
    std::uint8_t u8() { return static_cast<std::uint8_t>(number(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(number(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
    std::uint64_t u64() { return number(8); }
    // A length and that many bytes, at most `most` of them.
    std::vector<std::uint8_t> bytes(std::size_t most);
    bool ok() const { return ok_; }
    // Everything read, nothing left over, nothing missing.
    bool done() const { return ok_ && at_ == in_.size(); }

private:
    std::uint64_t number(int n);
    std::span<const std::uint8_t> in_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> seal(const char (&kind)[5], std::uint8_t version,
                               std::span<const std::uint8_t> content);
// The content of a sealed form of this kind and version, or nothing.
std::optional<std::span<const std::uint8_t>> unseal(const char (&kind)[5], std::uint8_t version,
                                                    std::span<const std::uint8_t> sealed);

}  // namespace qorval::bcast
