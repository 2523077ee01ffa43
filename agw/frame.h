// SPDX-License-Identifier: MIT
// The AGW frame codec: how a soundcard TNC and its clients talk over TCP.
//
// Every message, in both directions, is a 36-byte header and then data_len
// bytes of data; numbers are little-endian:
//
//   offset  0  radio port (one byte; the other three are 0)
//   offset  4  kind, one ASCII letter (the next byte is 0)
//   offset  6  PID (the next byte is 0)
//   offset  8  call_from, 10 bytes, ASCII, NUL-padded, SSID as "-N"
//   offset 18  call_to, same form
//   offset 28  data_len, u32
//   offset 32  reserved, u32, 0
//
// encode() gives the bytes of one frame. FrameReader takes the byte stream
// as it comes (any split across TCP segments) and hands out whole frames by
// their length. A length beyond max_data_len cannot come from a sane peer:
// the reader then reports the stream as lost and takes nothing more, because
// no later byte can be trusted to start a header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ax25/frame.h"

namespace qorval::agw {

inline constexpr std::size_t header_size = 36;
inline constexpr std::size_t call_field_size = 10;
// The largest data a frame may carry. Raw AX.25 frames, connected data and
// port descriptions all stay well below it.
inline constexpr std::size_t max_data_len = 4096;

inline constexpr std::uint8_t pid_plain = 0xF0;

struct Frame {
    std::uint8_t port = 0;
    char kind = 0;
    std::uint8_t pid = 0;
    std::string call_from;  // at most 10 characters; longer is cut on encode
    std::string call_to;
    std::vector<std::uint8_t> data;

    bool operator==(const Frame&) const = default;
};

// A frame of `kind` from one call to another, carrying `data`.
Frame make_frame(char kind, std::string from, std::string to, std::vector<std::uint8_t> data = {},
                 std::uint8_t port = 0);

std::vector<std::uint8_t> encode(const Frame& frame);
// The same frame appended to `out`, carrying `data` instead of frame.data
// (which is not read): a packet goes from its buffer to the stream's
// without a copy of its own.
void encode_into(std::vector<std::uint8_t>& out, const Frame& frame,
                 std::span<const std::uint8_t> data);

// A frame's kind as the trace shows it: "'D'", or "0x07" when it is not a
// printable letter.
std::string kind_name(char kind);
// A call from a frame as text to show: a byte that is not printable ASCII
// becomes '.'.
std::string shown_call(const std::string& call);
// One line for the debug trace: kind, radio port, calls, the data's length
// and its bytes in hex ("'Y' port 0 QQ1ABC>QQ9BBS-12 4 bytes: 05 00 00 00").
// Whatever the calls hold, the line has printable characters only.
std::string trace_line(const Frame& frame, std::span<const std::uint8_t> data);

// A u32 as frame data (the answers to R, Y and y) and back. read_u32 gives
// 0 when fewer than offset + 4 bytes are there.
std::vector<std::uint8_t> u32_data(std::uint32_t value);
std::vector<std::uint8_t> u32_pair_data(std::uint32_t first, std::uint32_t second);
std::uint32_t read_u32(const std::vector<std::uint8_t>& data, std::size_t offset = 0);

// The AX.25 frame a `K` frame's data carries after its first byte (which
// is no part of it).
ax25::Error decode_raw(const std::vector<std::uint8_t>& k_data, ax25::Frame& out);

class FrameReader {
public:
    enum class Result {
        none,   // no whole frame yet
        frame,  // `out` holds the next frame
        lost,   // an absurd length: the stream cannot be read any further
    };

    // Appends bytes as they arrived. Once lost, further bytes are ignored.
    void feed(const std::uint8_t* bytes, std::size_t n);
    Result next(Frame& out);

    bool lost() const { return lost_; }
    // The data_len that lost the stream.
    std::uint32_t lost_length() const { return lost_length_; }
    // Bytes fed but not yet taken as frames.
    std::size_t pending() const { return buffer_.size() - start_; }
    void reset();

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    bool lost_ = false;
    std::uint32_t lost_length_ = 0;
};

}  // namespace qorval::agw
