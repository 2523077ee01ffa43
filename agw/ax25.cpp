// SPDX-License-Identifier: MIT
#include "agw/ax25.h"

#include <algorithm>
#include <cctype>

namespace qorval::agw {
namespace {

// Turns raw AX.25 bytes into a checked Ax25Frame and builds UI frames the other way. decode()
// works in two passes: it first walks the address field to find the last-address mark, then reads
// each address, the control byte, the PID if there is one, and the rest as information.
// decode_raw() strips the leading byte and hands over to it, and status_text() filters a frame
// already decoded. The functions share no state, and the result of a decode is written only on
// success.
constexpr std::size_t address_size = 7;
constexpr std::size_t call_chars = 6;

bool call_char(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One 7-byte address; false when its characters cannot be a call (letters
// and digits, then only padding spaces, at least one character).
bool decode_address(const std::uint8_t* at, Address& out) {
    out.call.clear();
    bool padding = false;
    for (std::size_t i = 0; i < call_chars; ++i) {
        if (at[i] & 1) return false;  // the mark belongs in the SSID byte only
        const unsigned char c = static_cast<unsigned char>(at[i] >> 1);
        if (c == ' ') {
            padding = true;
        } else if (padding || !call_char(c)) {
            return false;
        } else {
            out.call.push_back(static_cast<char>(c));
        }
    }
    // The mask drops the two reserved bits: 0x79 shifted right is 0x3C, which leaves SSID 12.
    out.ssid = (at[6] >> 1) & 0x0F;
    return !out.call.empty();
}

// Expects a call that parse_address() would accept; characters past the sixth are dropped and the
// SSID is cut to four bits. SSID 12 in the last address gives 0x60 | 0x18 | 1 = 0x79.
void encode_address(const Address& a, bool last, std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < call_chars; ++i) {
        const char c = i < a.call.size() ? a.call[i] : ' ';
        out.push_back(static_cast<std::uint8_t>(c << 1));
    }
    // The two reserved bits are set, as senders do.
    out.push_back(static_cast<std::uint8_t>(0x60 | ((a.ssid & 0x0F) << 1) | (last ? 1 : 0)));
}

// The mask ignores the poll/final bit, so 0x13 counts as UI just as 0x03 does.
bool is_ui(std::uint8_t control) { return (control & 0xEF) == ax25_ui; }
bool is_i(std::uint8_t control) { return (control & 1) == 0; }

}  // namespace

std::string Address::text() const { return ssid == 0 ? call : call + "-" + std::to_string(ssid); }

std::optional<Address> parse_address(const std::string& text) {
    Address a;
    const std::size_t dash = text.find('-');
    // Without a dash, find() gives npos and substr() takes the whole text.
    const std::string call = text.substr(0, dash);
    if (call.empty() || call.size() > call_chars) return std::nullopt;
    for (char c : call) {
        const unsigned char u =
            static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
        if (!call_char(u)) return std::nullopt;
        a.call.push_back(static_cast<char>(u));
    }
    if (dash != std::string::npos) {
        const std::string ssid = text.substr(dash + 1);
        // At most two digits, checked before the conversion, so stoi() can neither throw nor
        // overflow. A second dash fails here or at the digit check.
        if (ssid.empty() || ssid.size() > 2) return std::nullopt;
        if (!std::all_of(ssid.begin(), ssid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        a.ssid = std::stoi(ssid);
        if (a.ssid > 15) return std::nullopt;
    }
    return a;
}

const char* describe(Ax25Error error) {
    switch (error) {
        case Ax25Error::ok: return "ok";
        case Ax25Error::too_short: return "too short";
        case Ax25Error::truncated_addresses: return "addresses cut short";
        case Ax25Error::too_many_addresses: return "too many addresses";
        case Ax25Error::bad_address: return "not a call in an address";
        case Ax25Error::missing_pid: return "no PID";
    }
    return "?";
}

Ax25Error decode(const std::uint8_t* bytes, std::size_t n, Ax25Frame& out) {
    if (n < 2 * address_size + 1) return Ax25Error::too_short;
    // Find the last address before reading any, so every error of the
    // address field is named by its shape first.
    std::size_t count = 0;
    for (;;) {
        // Tested before the mark is read, so a frame without one never leads past the end of the
        // bytes.
        if ((count + 1) * address_size > n) return Ax25Error::truncated_addresses;
        ++count;
        if (bytes[count * address_size - 1] & 1) break;
        if (count == max_addresses) return Ax25Error::too_many_addresses;
    }
    // A mark on the first address leaves no source, which is reported as a truncated field.
    if (count < 2) return Ax25Error::truncated_addresses;
    // With two addresses the control byte is at 14, the PID at 15 and the information from 16.
    const std::size_t control_at = count * address_size;
    if (control_at >= n) return Ax25Error::too_short;

    Ax25Frame f;
    if (!decode_address(bytes, f.destination)) return Ax25Error::bad_address;
    if (!decode_address(bytes + address_size, f.source)) return Ax25Error::bad_address;
    for (std::size_t i = 2; i < count; ++i) {
        Address a;
        if (!decode_address(bytes + i * address_size, a)) return Ax25Error::bad_address;
        f.digipeaters.push_back(a);
    }
    f.control = bytes[control_at];
    std::size_t info_at = control_at + 1;
    // Other frames have no PID, so their information starts right after the control byte.
    if (is_i(f.control) || is_ui(f.control)) {
        if (info_at >= n) return Ax25Error::missing_pid;
        f.has_pid = true;
        f.pid = bytes[info_at++];
    }
    f.info.assign(bytes + info_at, bytes + n);
    // Every failure returns before this, so the caller's frame stays as it was.
    out = std::move(f);
    return Ax25Error::ok;
}

Ax25Error decode_raw(const std::vector<std::uint8_t>& k_data, Ax25Frame& out) {
    if (k_data.empty()) return Ax25Error::too_short;
    return decode(k_data.data() + 1, k_data.size() - 1, out);
}

std::optional<std::string> status_text(const Ax25Frame& frame, const Address& server) {
    if (!is_ui(frame.control) || !frame.has_pid || frame.pid != 0xF0) return std::nullopt;
    // Digipeaters are not looked at, so a repeated broadcast counts like one heard directly.
    if (frame.destination.call != "BBSTAT" || !(frame.source == server)) return std::nullopt;
    const auto end = std::find(frame.info.begin(), frame.info.end(), 0);
    return std::string(frame.info.begin(), end);
}

std::vector<std::uint8_t> encode_ui(const Address& from, const Address& to,
                                    const std::vector<std::uint8_t>& info) {
    std::vector<std::uint8_t> out;
    out.reserve(2 * address_size + 2 + info.size());
    // The destination goes first and the mark is set on the source alone, which is where decode()
    // stops.
    encode_address(to, false, out);
    encode_address(from, true, out);
    out.push_back(ax25_ui);
    out.push_back(0xF0);
    out.insert(out.end(), info.begin(), info.end());
    return out;
}

}  // namespace qorval::agw
