// SPDX-License-Identifier: MIT
#include "kiss/framing.h"

namespace qorval::kiss {

// Turns a type byte and data into an escaped KISS frame, and cuts a received byte stream back into
// frames. Encoding appends to the caller's buffer, so several frames can queue in one vector.
// Decoding is a byte-by-byte state machine whose state and half-built frame last between feed()
// calls. feed() stops at the first finished or dropped frame, so the caller must loop over the
// remaining bytes.
void encode_into(std::vector<std::uint8_t>& out, std::uint8_t type,
                 std::span<const std::uint8_t> data) {
    // Room for two FENDs, the type byte and one escape; with more escapes the vector simply grows.
    // Type 0 with the data byte C0 becomes C0 00 DB DC C0.
    out.reserve(out.size() + data.size() + 4);
    out.push_back(fend);
    auto put = [&out](std::uint8_t b) {
        switch (b) {
            case fend:
                out.push_back(fesc);
                out.push_back(tfend);
                break;
            case fesc:
                out.push_back(fesc);
                out.push_back(tfesc);
                break;
            default: out.push_back(b); break;
        }
    };
    put(type);
    for (std::uint8_t b : data) put(b);
    out.push_back(fend);
}

std::vector<std::uint8_t> encode(std::uint8_t type, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    encode_into(out, type, data);
    return out;
}

Decoder::Result Decoder::feed(const std::uint8_t* bytes, std::size_t n, std::size_t& taken,
                              Received& out) {
    // `next` depends on whether the closing FEND has been read: discarding skips up to it,
    // in_frame means it was just taken.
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
                        // frame_ holds at least the type byte here, so a frame without data gives
                        // an empty out.data. The state stays in_frame: this FEND also opens the
                        // next frame.
                        out.type = frame_[0];
                        out.data.assign(frame_.begin() + 1, frame_.end());
                        frame_.clear();
                        return Result::frame;
                    case fesc: state_ = State::escaped; break;
                    default:
                        // Tested before the push, so byte 1024 is kept and byte 1025 drops the
                        // frame.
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
    // A partial frame stays in frame_ for the next call.
    return Result::none;
}

}  // namespace qorval::kiss
