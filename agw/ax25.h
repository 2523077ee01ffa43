// SPDX-License-Identifier: MIT
// AX.25 frames as a soundcard TNC passes them raw (the data of a `K` frame:
// one byte, then the frame without flags or FCS).
//
// The address field is 2 to 10 addresses of 7 bytes: six characters shifted
// left by one bit (padded with spaces), then an SSID byte holding the SSID in
// bits 1-4 and, in bit 0, the mark of the last address. The destination
// comes first, then the source, then any digipeaters. After the addresses
// come the control byte, a PID for I and UI frames, and the information.
//
// decode() checks the shape and says what is wrong with a frame that does
// not have it; status_text() recognises the one frame qorval listens for on
// the air: a server's status broadcast, a UI frame with PID 0xF0 from the
// server's call to BBSTAT. encode_ui() builds such a frame (the simulated
// soundcard TNC sends them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorval::agw {

struct Address {
    std::string call;  // upper case letters and digits, no padding
    int ssid = 0;      // 0-15

    // "QQ9BBS-12", or "QQ9BBS" for SSID 0.
    std::string text() const;
    bool operator==(const Address&) const = default;
};

// "QQ9BBS-12" (any case, SSID 0-15, "-0" or none for 0) as an address, or
// nothing when it cannot be one.
std::optional<Address> parse_address(const std::string& text);

inline constexpr std::uint8_t ax25_ui = 0x03;  // UI, poll/final bit clear
inline constexpr std::size_t max_addresses = 10;

struct Ax25Frame {
    Address destination;
    Address source;
    std::vector<Address> digipeaters;
    std::uint8_t control = 0;
    bool has_pid = false;
    std::uint8_t pid = 0;
    std::vector<std::uint8_t> info;
};

enum class Ax25Error {
    ok,
    too_short,            // shorter than two addresses and a control byte
    truncated_addresses,  // the bytes end before the last-address mark
    too_many_addresses,   // no last-address mark within ten addresses
    bad_address,          // a character that cannot be in a call
    missing_pid,          // an I or UI frame that ends after its control byte
};

const char* describe(Ax25Error error);

// The frame in bytes[0..n) (no flags, no FCS).
Ax25Error decode(const std::uint8_t* bytes, std::size_t n, Ax25Frame& out);
// The same from the data of a `K` frame, whose first byte is not part of
// the AX.25 frame.
Ax25Error decode_raw(const std::vector<std::uint8_t>& k_data, Ax25Frame& out);

// The status text of a broadcast from `server` (up to a NUL, if any), or
// nothing when the frame is not one: UI (poll/final bit either way), PID
// 0xF0, to BBSTAT (any SSID), from `server` exactly.
std::optional<std::string> status_text(const Ax25Frame& frame, const Address& server);

// A UI frame with PID 0xF0, without flags or FCS.
std::vector<std::uint8_t> encode_ui(const Address& from, const Address& to,
                                    const std::vector<std::uint8_t>& info);

}  // namespace qorval::agw
