// SPDX-License-Identifier: MIT
#include "agw/frame.h"

#include <algorithm>

namespace qorval::agw {
namespace {

// Writes AGW frames as bytes, reads them back from a stream and formats them for the trace.
// encode() and encode_into() share one header layout, and FrameReader::next() reads the same
// offsets. The reader keeps unread bytes in buffer_ from start_ on: feed() appends, next() takes
// one frame per call, so a caller repeats it until it stops returning a frame. Once lost, the
// reader stays so until reset().
constexpr const char* hex_digits = "0123456789ABCDEF";

// Shifts make the byte order independent of the host: 5 becomes 05 00 00 00.
void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

void put_call(std::uint8_t* at, const std::string& call) {
    // Writes no padding or terminator; the field must already be zero, and a call of ten
    // characters fills it without a NUL.
    std::copy_n(call.begin(), std::min(call.size(), call_field_size), at);
}

// Up to the first NUL; a field without one is taken whole.
std::string get_call(const std::uint8_t* at) {
    const std::uint8_t* end = std::find(at, at + call_field_size, 0);
    return std::string(at, end);
}

}  // namespace

Frame make_frame(char kind, std::string from, std::string to, std::vector<std::uint8_t> data,
                 std::uint8_t port) {
    Frame f;
    f.port = port;
    f.kind = kind;
    f.call_from = std::move(from);
    f.call_to = std::move(to);
    f.data = std::move(data);
    return f;
}

std::vector<std::uint8_t> encode(const Frame& frame) {
    std::vector<std::uint8_t> out;
    encode_into(out, frame, frame.data);
    return out;
}

void encode_into(std::vector<std::uint8_t>& out, const Frame& frame,
                 std::span<const std::uint8_t> data) {
    const std::size_t at = out.size();
    out.resize(at + header_size, 0);
    // Taken after the resize, which may move the buffer. For the same reason `data` must not point
    // into `out`.
    std::uint8_t* h = out.data() + at;
    h[0] = frame.port;
    h[4] = static_cast<std::uint8_t>(frame.kind);
    h[6] = frame.pid;
    put_call(h + 8, frame.call_from);
    put_call(h + 18, frame.call_to);
    // The length comes from `data`, not frame.data, so the header matches the bytes that follow.
    put_u32(h + 28, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

std::string kind_name(char kind) {
    // Unsigned, so a kind above 0x7F cannot give a negative index into the digits.
    const unsigned char c = static_cast<unsigned char>(kind);
    if (c >= 0x21 && c < 0x7F) return std::string("'") + kind + "'";
    return std::string("0x") + hex_digits[c >> 4] + hex_digits[c & 15];
}

std::string shown_call(const std::string& call) {
    std::string out = call;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '.';
    return out;
}

std::string trace_line(const Frame& frame, std::span<const std::uint8_t> data) {
    std::string line = kind_name(frame.kind) + " port " + std::to_string(frame.port) + " " +
                       shown_call(frame.call_from) + ">" + shown_call(frame.call_to) + " " +
                       std::to_string(data.size()) + " bytes";
    if (!data.empty()) line += ":";
    for (const std::uint8_t b : data) {
        line += ' ';
        line += hex_digits[b >> 4];
        line += hex_digits[b & 15];
    }
    return line;
}

std::vector<std::uint8_t> u32_data(std::uint32_t value) {
    std::vector<std::uint8_t> out(4);
    put_u32(out.data(), value);
    return out;
}

std::vector<std::uint8_t> u32_pair_data(std::uint32_t first, std::uint32_t second) {
    std::vector<std::uint8_t> out(8);
    put_u32(out.data(), first);
    put_u32(out.data() + 4, second);
    return out;
}

std::uint32_t read_u32(const std::vector<std::uint8_t>& data, std::size_t offset) {
    if (data.size() < offset + 4) return 0;
    return get_u32(data.data() + offset);
}

void FrameReader::feed(const std::uint8_t* bytes, std::size_t n) {
    if (lost_ || n == 0) return;
    // Taken frames are dropped from the front only now and then, so a long
    // run of small frames costs no copying per frame.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + n);
}

FrameReader::Result FrameReader::next(Frame& out) {
    if (lost_) return Result::lost;
    if (pending() < header_size) return Result::none;
    const std::uint8_t* h = buffer_.data() + start_;
    const std::uint32_t len = get_u32(h + 28);
    // Checked before waiting for the data, so a bad length is reported as soon as its header is
    // complete.
    if (len > max_data_len) {
        lost_ = true;
        lost_length_ = len;
        buffer_.clear();
        start_ = 0;
        return Result::lost;
    }
    // Nothing has been consumed or written to `out` yet, so the next call reads the same header
    // again.
    if (pending() < header_size + len) return Result::none;
    out.port = h[0];
    out.kind = static_cast<char>(h[4]);
    out.pid = h[6];
    out.call_from = get_call(h + 8);
    out.call_to = get_call(h + 18);
    out.data.assign(h + header_size, h + header_size + len);
    // Moves on only after the copies above, as `h` points into the buffer.
    start_ += header_size + len;
    // With everything taken, clearing moves no bytes and spares feed() the erase.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return Result::frame;
}

void FrameReader::reset() {
    buffer_.clear();
    start_ = 0;
    lost_ = false;
    lost_length_ = 0;
}

// The empty check keeps the size from wrapping around when one is subtracted.
ax25::Error decode_raw(const std::vector<std::uint8_t>& k_data, ax25::Frame& out) {
    if (k_data.empty()) return ax25::Error::too_short;
    return ax25::decode(k_data.data() + 1, k_data.size() - 1, out);
}

}  // namespace qorval::agw
