// SPDX-License-Identifier: MIT
// KISS framing: how a computer and a KISS TNC pass frames over a byte
// stream (a serial line, a pseudo-terminal, TCP).
//
// A frame is FEND (0xC0), a type byte, the data, FEND. Inside, 0xC0 goes as
// FESC TFEND (0xDB 0xDC) and 0xDB as FESC TFESC (0xDB 0xDD); the type byte
// is escaped like the data. The type byte's high nibble is the TNC's port,
// its low nibble the command: 0 data (an AX.25 frame without flags or FCS),
// 1 TXDELAY, 2 persistence, 3 slot time, 4 TX tail, 5 full duplex, 6
// hardware-specific; the single byte 0xFF (not split into nibbles) asks the
// TNC to leave KISS.
//
// encode_into() appends one frame, looking at the data eight bytes at a
// time (core/words.h): most words need no escape and are copied whole.
// Decoder takes the stream as it comes
// (any split) and hands out whole frames, copying the runs between FENDs
// and FESCs whole (found a word at a time): several FENDs in a row are one
// boundary, an empty frame is no frame, and a frame with FESC followed by
// anything but TFEND or TFESC, or longer than max_frame, is dropped whole
// (counted, and named for the trace). What it holds never exceeds
// max_frame bytes, whatever the TNC sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qorval::kiss {

inline constexpr std::uint8_t fend = 0xC0;
inline constexpr std::uint8_t fesc = 0xDB;
inline constexpr std::uint8_t tfend = 0xDC;
inline constexpr std::uint8_t tfesc = 0xDD;

enum class Command : std::uint8_t {
    data = 0,
    txdelay = 1,
    persistence = 2,
    slot_time = 3,
    tx_tail = 4,
    full_duplex = 5,
    hardware = 6,
};
inline constexpr std::uint8_t exit_kiss = 0xFF;

// The type byte of `command` on `port` (0-15).
constexpr std::uint8_t type_byte(int port, Command command) {
    return static_cast<std::uint8_t>(((port & 0x0F) << 4) | static_cast<std::uint8_t>(command));
}

// The longest frame the decoder takes (type byte and data, unescaped): an
// AX.25 frame of ten addresses, two control bytes, PID and 256 bytes of
// information is 329; TNCs that pass longer ones are not cut off early.
inline constexpr std::size_t max_frame = 1024;

// Appends FEND, `type`, `data` escaped, FEND.
void encode_into(std::vector<std::uint8_t>& out, std::uint8_t type,
                 std::span<const std::uint8_t> data);
std::vector<std::uint8_t> encode(std::uint8_t type, std::span<const std::uint8_t> data);

struct Received {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> data;  // unescaped, without the type byte

    int port() const { return type >> 4; }
    int command() const { return type & 0x0F; }
};

class Decoder {
public:
    enum class Result {
        none,     // no whole frame in what was fed
        frame,    // `out` holds the next frame
        dropped,  // a frame was thrown away; why() says why
    };

    // Takes bytes[0..n) and gives the first result they complete; call
    // again with the rest (`taken` says how many were used) until none.
    Result feed(const std::uint8_t* bytes, std::size_t n, std::size_t& taken, Received& out);

    const std::string& why() const { return why_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    enum class State { hunting, in_frame, escaped, discarding };

    State state_ = State::hunting;
    // The frame so far (type byte first), held here so that taking one
    // allocates nothing.
    std::uint8_t frame_[max_frame];
    std::size_t length_ = 0;
    std::string why_;
    std::uint64_t dropped_ = 0;
};

}  // namespace qorval::kiss
