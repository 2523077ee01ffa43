// SPDX-License-Identifier: MIT
#include "kiss/framing.h"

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
        frame_.clear();
        state_ = next;
        return Result::dropped;
    };
    for (taken = 0; taken < n;) {
        const std::uint8_t b = bytes[taken++];
        switch (state_) {
            case State::hunting:
                // What comes before the first FEND is no frame (a TNC's
                // greeting, line noise).
                if (b == fend) state_ = State::in_frame;
                break;
            case State::in_frame:
                switch (b) {
                    case fend:
                        if (frame_.empty()) break;  // FENDs in a row: one boundary
                        out.type = frame_[0];
                        out.data.assign(frame_.begin() + 1, frame_.end());
                        frame_.clear();
                        return Result::frame;
                    case fesc: state_ = State::escaped; break;
                    default:
                        if (frame_.size() == max_frame)
                            return drop("longer than 1024 bytes", State::discarding);
                        frame_.push_back(b);
                        break;
                }
                break;
            case State::escaped:
                switch (b) {
                    case tfend:
                    case tfesc:
                        if (frame_.size() == max_frame)
                            return drop("longer than 1024 bytes", State::discarding);
                        frame_.push_back(b == tfend ? fend : fesc);
                        state_ = State::in_frame;
                        break;
                    // The FEND still ends the frame: the next one starts here.
                    case fend: return drop("FESC before FEND", State::in_frame);
                    default:
                        return drop("FESC before a byte other than TFEND or TFESC",
                                    State::discarding);
                }
                break;
            case State::discarding:
                if (b == fend) state_ = State::in_frame;
                break;
        }
    }
    return Result::none;
}

}  // namespace qorval::kiss
