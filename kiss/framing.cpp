// SPDX-License-Identifier: MIT
#include "kiss/framing.h"

#include <bit>
#include <cstring>

#include "core/words.h"

namespace qorval::kiss {

namespace {

bool needs_escape(std::uint8_t b) { return b == fend || b == fesc; }

bool word_needs_escape(std::uint64_t word) {
    return any_byte_is(word, fend) || any_byte_is(word, fesc);
}

std::uint8_t* put(std::uint8_t* out, std::uint8_t b) {
    if (!needs_escape(b)) {
        *out++ = b;
        return out;
    }
    *out++ = fesc;
    *out++ = b == fend ? tfend : tfesc;
    return out;
}

// How many of bytes[0..n) come before the first that is `a` or `b`: eight
// at a time. In a word that holds one, the lowest byte marked by the test
// is a true match (a false mark needs a borrow from a match below it), and
// in little-endian order the lowest byte is the first.
std::size_t plain_run(const std::uint8_t* bytes, std::size_t n, std::uint8_t a, std::uint8_t b) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t word = load_word(bytes + i);
        const std::uint64_t marks = byte_marks(word, a) | byte_marks(word, b);
        if (marks == 0) continue;
        if constexpr (std::endian::native == std::endian::little)
            return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        break;
    }
    for (; i < n; ++i)
        if (bytes[i] == a || bytes[i] == b) break;
    return i;
}

}  // namespace

void encode_into(std::vector<std::uint8_t>& out, std::uint8_t type,
                 std::span<const std::uint8_t> data) {
    // Room for the worst case (every byte escaped), given back at the end.
    const std::size_t start = out.size();
    out.resize(start + 2 * (data.size() + 1) + 2);
    std::uint8_t* at = out.data() + start;
    *at++ = fend;
    at = put(at, type);
    // Most bytes need no escape: eight at a time, and those eight one by
    // one only when one of them does.
    const std::uint8_t* in = data.data();
    const std::size_t n = data.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (!word_needs_escape(load_word(in + i))) {
            std::memcpy(at, in + i, 8);
            at += 8;
            continue;
        }
        for (std::size_t k = i; k < i + 8; ++k) at = put(at, in[k]);
    }
    for (; i < n; ++i) at = put(at, in[i]);
    *at++ = fend;
    out.resize(static_cast<std::size_t>(at - out.data()));
}

std::vector<std::uint8_t> encode(std::uint8_t type, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    encode_into(out, type, data);
    return out;
}

Decoder::Result Decoder::feed(const std::uint8_t* bytes, std::size_t n, std::size_t& taken,
                              Received& out) {
    auto drop = [this](const char* why, State next) {
        why_ = why;
        ++dropped_;
        length_ = 0;
        state_ = next;
        return Result::dropped;
    };
    for (taken = 0; taken < n;) {
        switch (state_) {
            case State::hunting:
            // What comes before the first FEND is no frame (a TNC's
            // greeting, line noise), nor the rest of a frame dropped.
            case State::discarding:
                taken += plain_run(bytes + taken, n - taken, fend, fend);
                if (taken == n) return Result::none;
                ++taken;
                state_ = State::in_frame;
                break;
            case State::in_frame: {
                // The bytes up to the next FEND or FESC go in as one copy.
                const std::size_t run = plain_run(bytes + taken, n - taken, fend, fesc);
                if (run > max_frame - length_) {
                    // The byte past the limit is taken with the frame it
                    // ends; the rest is skipped up to the next FEND.
                    taken += max_frame - length_ + 1;
                    return drop("longer than 1024 bytes", State::discarding);
                }
                std::memcpy(frame_ + length_, bytes + taken, run);
                length_ += run;
                taken += run;
                if (taken == n) return Result::none;
                if (bytes[taken++] == fesc) {
                    state_ = State::escaped;
                    break;
                }
                if (length_ == 0) break;  // FENDs in a row: one boundary
                out.type = frame_[0];
                out.data.assign(frame_ + 1, frame_ + length_);
                length_ = 0;
                return Result::frame;
            }
            case State::escaped: {
                const std::uint8_t b = bytes[taken++];
                switch (b) {
                    case tfend:
                    case tfesc:
                        if (length_ == max_frame)
                            return drop("longer than 1024 bytes", State::discarding);
                        frame_[length_++] = b == tfend ? fend : fesc;
                        state_ = State::in_frame;
                        break;
                    // The FEND still ends the frame: the next one starts here.
                    case fend: return drop("FESC before FEND", State::in_frame);
                    default:
                        return drop("FESC before a byte other than TFEND or TFESC",
                                    State::discarding);
                }
                break;
            }
        }
    }
    return Result::none;
}

}  // namespace qorval::kiss
