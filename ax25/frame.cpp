// SPDX-License-Identifier: MIT
#include "ax25/frame.h"

#include <algorithm>
#include <cctype>

namespace qorval::ax25 {
namespace {

// Converts between the bytes of an AX.25 frame and a Frame, and puts calls, frames and errors into
// words. decode() walks forward through the addresses, the control field, the PID and the info,
// each starting where the one before ended; encode_into() appends the same layout in the same
// order. Both directions read the same two kind tables, so a type has one control value. The
// modulus cannot be seen in the bytes, so the caller must pass the one its link uses. No state is
// kept between calls.
constexpr std::size_t call_chars = 6;
// Top bit of an address's SSID byte: in the destination and source together it tells command from
// response.
constexpr std::uint8_t c_bit = 0x80;
// Sent as ones and ignored on reading.
constexpr std::uint8_t reserved_bits = 0x60;
// Its place in a one-byte control field; the two-byte form has P/F in bit 0 of the second byte.
constexpr std::uint8_t pf_bit = 0x10;

// Upper case only: parse_address() raises its text first, while a lower-case letter in a received
// address is refused.
bool call_char(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One 7-byte address; false when its characters cannot be a call (letters
// and digits, then only padding spaces, at least one character).
bool decode_address(const std::uint8_t* at, Address& out) {
    // On failure `out` may hold part of a call; decode() reads into a local frame, so that never
    // reaches its caller.
    out.call.clear();
    bool padding = false;
    for (std::size_t i = 0; i < call_chars; ++i) {
        if (at[i] & 1) return false;  // the mark belongs in the SSID byte only
        const unsigned char c = static_cast<unsigned char>(at[i] >> 1);
        if (c == ' ') {
            // From here on only spaces may follow, so "AB C" is refused.
            padding = true;
        } else if (padding || !call_char(c)) {
            return false;
        } else {
            out.call.push_back(static_cast<char>(c));
        }
    }
    // The mask drops the C and reserved bits: 0x78 gives SSID 12.
    out.ssid = (at[6] >> 1) & 0x0F;
    return !out.call.empty();
}

// Characters go out shifted left by one, leaving bit 0 clear: 'A' (0x41) becomes 0x82. A call over
// six characters is cut, a shorter one padded with spaces.
void encode_address(const Address& a, bool c, bool last, std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < call_chars; ++i) {
        const char ch = i < a.call.size() ? a.call[i] : ' ';
        out.push_back(static_cast<std::uint8_t>(ch << 1));
    }
    // SSID 12 with the C bit, not last: 0x80 | 0x60 | 0x18 = 0xF8.
    out.push_back(static_cast<std::uint8_t>((c ? c_bit : 0) | reserved_bits |
                                            ((a.ssid & 0x0F) << 1) | (last ? 1 : 0)));
}

// The U-frames by their control byte without the P/F bit.
struct UKind {
    std::uint8_t control;
    Type type;
};
constexpr UKind u_kinds[] = {
    {0x6F, Type::SABME}, {0x2F, Type::SABM}, {0x43, Type::DISC},
    {0x0F, Type::DM},    {0x63, Type::UA},   {0x87, Type::FRMR},
    {0x03, Type::UI},    {0xAF, Type::XID},  {0xE3, Type::TEST},
};
// The order matters: the index is bits 2 and 3 of the control byte, so REJ, at 2, goes out as
// 0x09.
constexpr Type s_kinds[] = {Type::RR, Type::RNR, Type::REJ, Type::SREJ};

void append_hex(std::string& s, std::uint8_t b) {
    static const char hex[] = "0123456789ABCDEF";
    s += hex[b >> 4];
    s += hex[b & 15];
}

bool is_s(Type t) { return t == Type::RR || t == Type::RNR || t == Type::REJ || t == Type::SREJ; }

// The fallback 0 is also RR's value, so callers must check is_s() first.
std::uint8_t s_bits(Type t) {
    for (std::uint8_t i = 0; i < 4; ++i)
        if (s_kinds[i] == t) return static_cast<std::uint8_t>(i << 2);
    return 0;
}

std::uint8_t u_control(Type t) {
    for (const UKind& k : u_kinds)
        if (k.type == t) return k.control;
    return 0;
}

// Reads the control field at bytes[at..n): sets type, pf, ns, nr, control
// and returns its length, 0 when the bytes end inside it.
std::size_t decode_control(const std::uint8_t* bytes, std::size_t at, std::size_t n,
                           Modulus modulus, Frame& f) {
    // The caller has made sure that bytes[at] exists.
    const std::uint8_t c = bytes[at];
    f.control = c;
    // Both low bits set mark a U-frame, whose control field is one byte under either modulus.
    if ((c & 3) == 3) {
        f.pf = c & pf_bit;
        f.type = Type::unknown;
        // P/F is masked out before the comparison, so 0x3F is found as SABM (0x2F) with pf set.
        // With no match the type stays unknown.
        for (const UKind& k : u_kinds)
            if (k.control == (c & ~pf_bit)) f.type = k.type;
        return 1;
    }
    f.type = (c & 1) == 0 ? Type::I : s_kinds[(c >> 2) & 3];
    if (modulus == Modulus::eight) {
        f.pf = c & pf_bit;
        // For example 0x54, an I-frame: N(R) = 2, P/F set, N(S) = 2.
        f.nr = static_cast<std::uint8_t>(c >> 5);
        f.ns = f.type == Type::I ? static_cast<std::uint8_t>((c >> 1) & 7) : 0;
        return 1;
    }
    if (at + 1 >= n) return 0;
    const std::uint8_t c2 = bytes[at + 1];
    f.pf = c2 & 1;
    f.nr = static_cast<std::uint8_t>(c2 >> 1);
    f.ns = f.type == Type::I ? static_cast<std::uint8_t>(c >> 1) : 0;
    // Modulo 128 an S-frame's first byte has only its kind in it.
    if (f.type != Type::I && (c & 0xF0) != 0) f.type = Type::unknown;
    return 2;
}

}  // namespace

std::string Address::text() const { return ssid == 0 ? call : call + "-" + std::to_string(ssid); }

std::optional<Address> parse_address(const std::string& text) {
    Address a;
    const std::size_t dash = text.find('-');
    // Without a dash, find() gives npos and substr() takes the whole text.
    const std::string call = text.substr(0, dash);
    if (call.empty() || call.size() > call_chars) return std::nullopt;
    for (char c : call) {
        // The cast to unsigned char comes first because toupper() is undefined for negative
        // values.
        const unsigned char u =
            static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
        if (!call_char(u)) return std::nullopt;
        a.call.push_back(static_cast<char>(u));
    }
    if (dash != std::string::npos) {
        const std::string ssid = text.substr(dash + 1);
        if (ssid.empty() || ssid.size() > 2) return std::nullopt;
        // With one or two characters, all digits, stoi() below can neither throw nor overflow.
        if (!std::all_of(ssid.begin(), ssid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        a.ssid = std::stoi(ssid);
        if (a.ssid > 15) return std::nullopt;
    }
    return a;
}

const char* type_name(Type type) {
    switch (type) {
        case Type::I: return "I";
        case Type::RR: return "RR";
        case Type::RNR: return "RNR";
        case Type::REJ: return "REJ";
        case Type::SREJ: return "SREJ";
        case Type::SABME: return "SABME";
        case Type::SABM: return "SABM";
        case Type::DISC: return "DISC";
        case Type::DM: return "DM";
        case Type::UA: return "UA";
        case Type::FRMR: return "FRMR";
        case Type::UI: return "UI";
        case Type::XID: return "XID";
        case Type::TEST: return "TEST";
        case Type::unknown: return "unknown";
    }
    return "?";
}

const char* describe(Error error) {
    switch (error) {
        case Error::ok: return "ok";
        case Error::too_short: return "too short";
        case Error::truncated_addresses: return "addresses cut short";
        case Error::too_many_addresses: return "too many addresses";
        case Error::bad_address: return "not a call in an address";
        case Error::missing_pid: return "no PID";
    }
    return "?";
}

Error decode(const std::uint8_t* bytes, std::size_t n, Frame& out, Modulus modulus) {
    if (n < 2 * address_size + 1) return Error::too_short;
    // Find the last address before reading any, so every error of the
    // address field is named by its shape first.
    std::size_t count = 0;
    for (;;) {
        if ((count + 1) * address_size > n) return Error::truncated_addresses;
        ++count;
        if (bytes[count * address_size - 1] & 1) break;
        if (count == max_addresses) return Error::too_many_addresses;
    }
    if (count < 2) return Error::truncated_addresses;
    const std::size_t control_at = count * address_size;
    if (control_at >= n) return Error::too_short;

    Frame f;
    if (!decode_address(bytes, f.destination)) return Error::bad_address;
    if (!decode_address(bytes + address_size, f.source)) return Error::bad_address;
    for (std::size_t i = 2; i < count; ++i) {
        Address a;
        if (!decode_address(bytes + i * address_size, a)) return Error::bad_address;
        f.digipeaters.push_back(a);
    }
    const bool dest_c = bytes[address_size - 1] & c_bit;
    const bool source_c = bytes[2 * address_size - 1] & c_bit;
    f.role = dest_c == source_c ? Role::older : dest_c ? Role::command : Role::response;
    const std::size_t control_size = decode_control(bytes, control_at, n, modulus, f);
    if (control_size == 0) return Error::too_short;
    std::size_t info_at = control_at + control_size;
    if (f.type == Type::I || f.type == Type::UI) {
        if (info_at >= n) return Error::missing_pid;
        f.has_pid = true;
        f.pid = bytes[info_at++];
    }
    // Into the buffer `out` had: a caller that reads frame after frame into
    // one Frame allocates nothing per frame.
    f.info.swap(out.info);
    f.info.assign(bytes + info_at, bytes + n);
    out = std::move(f);
    return Error::ok;
}

// Appends to `out` without clearing it. The data comes from `info`, not f.info, and must not point
// into `out`, which may reallocate as it grows.
void encode_into(std::vector<std::uint8_t>& out, const Frame& f, std::span<const std::uint8_t> info,
                 Modulus modulus) {
    const bool last_is_source = f.digipeaters.empty();
    encode_address(f.destination, f.role == Role::command, false, out);
    encode_address(f.source, f.role == Role::response, last_is_source, out);
    // Digipeaters go out with the top bit clear, and the last of them carries the end mark instead
    // of the source.
    for (std::size_t i = 0; i < f.digipeaters.size(); ++i)
        encode_address(f.digipeaters[i], false, i + 1 == f.digipeaters.size(), out);

    const bool wide = modulus == Modulus::one_two_eight;
    const std::uint8_t pf = f.pf ? pf_bit : 0;
    if (f.type == Type::I || is_s(f.type)) {
        const std::uint8_t kind =
            f.type == Type::I ? 0 : static_cast<std::uint8_t>(s_bits(f.type) | 1);
        if (wide) {
            out.push_back(f.type == Type::I ? static_cast<std::uint8_t>((f.ns & 0x7F) << 1) : kind);
            out.push_back(static_cast<std::uint8_t>(((f.nr & 0x7F) << 1) | (f.pf ? 1 : 0)));
        } else {
            const std::uint8_t ns =
                f.type == Type::I ? static_cast<std::uint8_t>((f.ns & 7) << 1) : 0;
            // N(R) = 2, P/F set and N(S) = 2 on an I-frame give 0x40 | 0x10 | 0x04 = 0x54.
            out.push_back(static_cast<std::uint8_t>(((f.nr & 7) << 5) | pf | ns | kind));
        }
    } else if (f.type == Type::unknown) {
        // The raw byte already includes its P/F bit, so pf is not added.
        out.push_back(f.control);
    } else {
        out.push_back(static_cast<std::uint8_t>(u_control(f.type) | pf));
    }
    // Written whatever has_pid says; encode_ui() relies on this, as it sets only pid.
    if (f.type == Type::I || f.type == Type::UI) out.push_back(f.pid);
    out.insert(out.end(), info.begin(), info.end());
}

std::vector<std::uint8_t> encode(const Frame& frame, Modulus modulus) {
    std::vector<std::uint8_t> out;
    // Room for two addresses, up to two control bytes and a PID; digipeaters make the vector grow.
    out.reserve(2 * address_size + 3 + frame.info.size());
    encode_into(out, frame, frame.info, modulus);
    return out;
}

std::optional<std::string> status_text(const Frame& frame, const Address& server) {
    if (frame.type != Type::UI || !frame.has_pid || frame.pid != pid_none) return std::nullopt;
    // Only the call of the destination is compared, so its SSID does not matter, while the source
    // must equal the server's address.
    if (frame.destination.call != "BBSTAT" || !(frame.source == server)) return std::nullopt;
    // The text stops at the first zero byte, or runs to the end of the info when there is none.
    const auto end = std::find(frame.info.begin(), frame.info.end(), 0);
    return std::string(frame.info.begin(), end);
}

std::vector<std::uint8_t> encode_ui(const Address& from, const Address& to,
                                    const std::vector<std::uint8_t>& info, std::uint8_t pid) {
    Frame f;
    f.destination = to;
    f.source = from;
    f.type = Type::UI;
    f.has_pid = true;
    f.pid = pid;
    std::vector<std::uint8_t> out;
    out.reserve(2 * address_size + 2 + info.size());
    encode_into(out, f, info);
    return out;
}

std::string trace_text(const Frame& f, std::span<const std::uint8_t> info) {
    std::string s = f.source.text() + ">" + f.destination.text();
    for (const Address& d : f.digipeaters) s += "," + d.text();
    s += " ";
    s += type_name(f.type);
    s += f.role == Role::command ? " cmd" : f.role == Role::response ? " res" : " v1";
    // The same bit is a final in a response and a poll otherwise, older frames included.
    if (f.pf) s += f.role == Role::response ? " F" : " P";
    if (f.type == Type::I) s += " N(S)=" + std::to_string(f.ns);
    if (f.type == Type::I || is_s(f.type)) s += " N(R)=" + std::to_string(f.nr);
    if (f.type == Type::unknown) {
        s += " control ";
        append_hex(s, f.control);
    }
    const bool pid = f.type == Type::I || f.type == Type::UI;
    if (pid) {
        s += " PID ";
        append_hex(s, f.pid);
    }
    if (!info.empty() || pid) s += " " + std::to_string(info.size()) + " bytes";
    return s;
}

std::string trace_text(const Frame& f) { return trace_text(f, f.info); }

}  // namespace qorval::ax25
