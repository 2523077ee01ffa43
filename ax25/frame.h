// SPDX-License-Identifier: MIT
// AX.25 frames (version 2.2, and 2.0 as its subset) in bytes and back, as a
// KISS TNC carries them and a soundcard TNC passes them raw: the frame
// without flags or FCS.
//
// The address field is 2 to 10 addresses of 7 bytes: six characters shifted
// left by one bit (padded with spaces), then a byte `C R R S S S S E`: C the
// command/response bit (in a digipeater's address: has been repeated), R R
// reserved (sent as 1 1), SSSS the SSID, E the mark of the last address. The
// destination comes first, then the source, then any digipeaters. A command
// has C set in the destination and clear in the source, a response the
// reverse; a sender of a version before 2.0 sets both alike.
//
// After the addresses comes the control field. Modulo 8 it is one byte:
// I-frame `N(R) P N(S) 0`, S-frame `N(R) P/F S S 0 1` (RR, RNR, REJ, SREJ),
// U-frame `M M M P/F M M 1 1`. Modulo 128 (a link set up by SABME) I- and
// S-frames have two bytes, `N(S) 0` or `0 0 0 0 S S 0 1` then `N(R) P/F`;
// U-frames keep one. The modulus is the link's, not the frame's: a decoder
// must be told it. I and UI frames carry a PID, then the information.
//
// decode() checks the shape and says what is wrong with a frame that lacks
// it; the control field is read into its type, P/F bit and sequence
// numbers (an unknown control is kept as Type::unknown, for the link to
// judge). encode() builds a frame from the same fields. status_text()
// recognises the one frame qorval listens for on the air: a server's status
// broadcast, a UI frame with PID 0xF0 from the server's call to BBSTAT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qorval::ax25 {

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

inline constexpr std::size_t address_size = 7;
inline constexpr std::size_t max_addresses = 10;
inline constexpr std::uint8_t pid_none = 0xF0;  // no layer 3
// The largest information field of an I or UI frame (N1).
inline constexpr std::size_t max_info = 256;

enum class Modulus : std::uint8_t { eight = 8, one_two_eight = 128 };

enum class Type : std::uint8_t {
    I,
    RR,
    RNR,
    REJ,
    SREJ,
    SABME,
    SABM,
    DISC,
    DM,
    UA,
    FRMR,
    UI,
    XID,
    TEST,
    unknown,  // a control field of no known frame
};

// The frame's name as the trace shows it ("RR", "SABME").
const char* type_name(Type type);

enum class Role : std::uint8_t {
    command,   // C set in the destination, clear in the source
    response,  // the reverse
    older,     // both alike: a sender before version 2.0
};

struct Frame {
    Address destination;
    Address source;
    std::vector<Address> digipeaters;
    Role role = Role::command;
    Type type = Type::unknown;
    bool pf = false;           // poll (in a command) or final (in a response)
    std::uint8_t ns = 0;       // N(S) of an I-frame
    std::uint8_t nr = 0;       // N(R) of an I- or S-frame
    std::uint8_t control = 0;  // the first control byte as it came
    bool has_pid = false;      // I and UI frames
    std::uint8_t pid = 0;
    std::vector<std::uint8_t> info;
};

enum class Error {
    ok,
    too_short,            // shorter than two addresses and a control field
    truncated_addresses,  // the bytes end before the last-address mark
    too_many_addresses,   // no last-address mark within ten addresses
    bad_address,          // a character that cannot be in a call
    missing_pid,          // an I or UI frame that ends after its control field
};

const char* describe(Error error);

// The frame in bytes[0..n) (no flags, no FCS), its control field read
// modulo `modulus`. `out` is left as it was on an error.
Error decode(const std::uint8_t* bytes, std::size_t n, Frame& out,
             Modulus modulus = Modulus::eight);

// Appends the frame: its addresses (C bits by its role; an older role sends
// both clear), the control field modulo `modulus` from type, pf, ns and nr,
// the PID for I and UI frames, and `info` (frame.info is not read, so a
// packet goes from its own buffer without a copy). An unknown type is sent
// as its `control` byte.
void encode_into(std::vector<std::uint8_t>& out, const Frame& frame,
                 std::span<const std::uint8_t> info, Modulus modulus = Modulus::eight);
std::vector<std::uint8_t> encode(const Frame& frame, Modulus modulus = Modulus::eight);

// The status text of a broadcast from `server` (up to a NUL, if any), or
// nothing when the frame is not one: UI (poll/final bit either way), PID
// 0xF0, to BBSTAT (any SSID), from `server` exactly.
std::optional<std::string> status_text(const Frame& frame, const Address& server);

// A UI command (PID 0xF0 unless another is given), without flags or FCS.
std::vector<std::uint8_t> encode_ui(const Address& from, const Address& to,
                                    const std::vector<std::uint8_t>& info,
                                    std::uint8_t pid = pid_none);

// One line for the debug trace: "QQ1ABC>QQ9BBS-12 I cmd P N(S)=3 N(R)=5
// PID F0 120 bytes"; the second form with the information apart, as
// encode_into takes it.
std::string trace_text(const Frame& frame);
std::string trace_text(const Frame& frame, std::span<const std::uint8_t> info);

}  // namespace qorval::ax25
