// SPDX-License-Identifier: MIT
#include "bcast/frames.h"

#include <array>

namespace qorval::bcast {
namespace {

constexpr std::uint8_t file_flag_l = 0x01;    // a length field follows the offset
constexpr std::uint8_t flag_e = 0x20;         // the last byte of the file or header
constexpr std::uint8_t dir_flag_n = 0x40;     // the newest file
constexpr std::uint8_t dir_type_mask = 0x03;  // 0: a file header
constexpr std::uint8_t request_flags = 0x10;  // bit 4: a station's frame

constexpr std::size_t file_header = 9;  // flags, id, type, offset
constexpr std::size_t dir_header = 17;  // flags, id, offset, t_old, t_new
constexpr std::size_t crc_size = 2;
constexpr std::size_t file_request_fixed = 7;
constexpr std::size_t file_hole_size = 5;
constexpr std::size_t dir_request_fixed = 3;
constexpr std::size_t dir_hole_size = 8;

// crc_after[k][b]: the CRC of byte b followed by k zero bytes. The CRC is
// linear, so eight bytes are taken at a time: with the CRC so far added
// into the first two, the CRC after them is the sum of crc_after[7 - i] of
// their byte i.
using CrcTable = std::array<std::uint16_t, 256>;
constexpr std::array<CrcTable, 8> make_crc_after() {
    std::array<CrcTable, 8> t{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint16_t c = static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
        t[0][b] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned b = 0; b < 256; ++b)
            t[k][b] = static_cast<std::uint16_t>((t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 8]);
    return t;
}
constexpr std::array<CrcTable, 8> crc_after = make_crc_after();

std::uint32_t le(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_crc(std::vector<std::uint8_t>& out) {
    const std::uint16_t c = crc16(out);
    out.push_back(static_cast<std::uint8_t>(c >> 8));
    out.push_back(static_cast<std::uint8_t>(c));
}

void put_text(std::vector<std::uint8_t>& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
}

// The text of an answer or status up to a NUL, without what servers put
// after its words (CR, LF, a full stop, spaces).
std::string words_of(std::span<const std::uint8_t> info) {
    std::size_t n = 0;
    while (n < info.size() && info[n] != 0) ++n;
    while (n > 0 &&
           (info[n - 1] == '\r' || info[n - 1] == '\n' || info[n - 1] == '.' || info[n - 1] == ' '))
        --n;
    return std::string(info.begin(), info.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

ax25::Address broadcast_call(const ax25::Address& bbs) { return {bbs.call, 11}; }

const ax25::Address& qst() {
    static const ax25::Address a{"QST", 1};
    return a;
}

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    std::uint32_t c = 0;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; n -= 8, p += 8)
        c = crc_after[7][p[0] ^ (c >> 8)] ^ crc_after[6][p[1] ^ (c & 0xFF)] ^ crc_after[5][p[2]] ^
            crc_after[4][p[3]] ^ crc_after[3][p[4]] ^ crc_after[2][p[5]] ^ crc_after[1][p[6]] ^
            crc_after[0][p[7]];
    for (; n > 0; --n, ++p) c = ((c << 8) & 0xFFFF) ^ crc_after[0][(c >> 8) ^ *p];
    return static_cast<std::uint16_t>(c);
}

const char* describe(Error error) {
    switch (error) {
        case Error::ok: return "ok";
        case Error::too_short: return "too short";
        case Error::bad_crc: return "CRC wrong";
        case Error::not_a_header: return "not a file header";
        case Error::too_long: return "past the largest offset";
    }
    return "?";
}

Error decode_file_frame(std::span<const std::uint8_t> info, FileFrame& out) {
    if (info.size() < file_header + crc_size) return Error::too_short;
    if (crc16(info) != 0) return Error::bad_crc;
    const std::uint8_t flags = info[0];
    // Where a length field would sit is not settled and no server sends
    // one; skipping it keeps its two bytes out of the file.
    const std::size_t start = file_header + (flags & file_flag_l ? 2 : 0);
    if (info.size() < start + crc_size) return Error::too_short;
    FileFrame f;
    f.file_id = le(&info[1], 4);
    f.file_type = info[5];
    f.offset = le(&info[6], 3);
    f.last = (flags & flag_e) != 0;
    f.data = info.subspan(start, info.size() - start - crc_size);
    if (f.offset + f.data.size() > max_offset + 1) return Error::too_long;
    out = f;
    return Error::ok;
}

Error decode_dir_frame(std::span<const std::uint8_t> info, DirFrame& out) {
    if (info.size() < dir_header + crc_size) return Error::too_short;
    if (crc16(info) != 0) return Error::bad_crc;
    const std::uint8_t flags = info[0];
    if ((flags & dir_type_mask) != 0) return Error::not_a_header;
    DirFrame d;
    d.file_id = le(&info[1], 4);
    d.offset = le(&info[5], 4);
    d.t_old = le(&info[9], 4);
    d.t_new = le(&info[13], 4);
    d.last = (flags & flag_e) != 0;
    d.newest = (flags & dir_flag_n) != 0;
    d.data = info.subspan(dir_header, info.size() - dir_header - crc_size);
    out = d;
    return Error::ok;
}

std::vector<std::uint8_t> encode_file_frame(const FileFrame& f) {
    std::vector<std::uint8_t> out;
    out.reserve(file_header + f.data.size() + crc_size);
    out.push_back(f.last ? flag_e : 0);
    put_le(out, f.file_id, 4);
    out.push_back(f.file_type);
    put_le(out, f.offset, 3);
    out.insert(out.end(), f.data.begin(), f.data.end());
    put_crc(out);
    return out;
}

std::vector<std::uint8_t> encode_dir_frame(const DirFrame& d) {
    std::vector<std::uint8_t> out;
    out.reserve(dir_header + d.data.size() + crc_size);
    out.push_back(static_cast<std::uint8_t>((d.last ? flag_e : 0) | (d.newest ? dir_flag_n : 0)));
    put_le(out, d.file_id, 4);
    put_le(out, d.offset, 4);
    put_le(out, d.t_old, 4);
    put_le(out, d.t_new, 4);
    out.insert(out.end(), d.data.begin(), d.data.end());
    put_crc(out);
    return out;
}

std::vector<std::uint8_t> encode_file_request(const FileRequest& r) {
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(request_flags | static_cast<std::uint8_t>(r.ask)));
    put_le(out, r.file_id, 4);
    put_le(out, r.block_size, 2);
    if (r.ask == FileAsk::holes) {
        for (const FileHole& h : r.holes) {
            put_le(out, h.offset, 3);
            put_le(out, h.length, 2);
        }
    }
    return out;
}

std::vector<std::uint8_t> encode_dir_request(const DirRequest& r) {
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(request_flags | (r.cc & 0x03)));
    put_le(out, r.block_size, 2);
    for (const TimeHole& h : r.holes) {
        put_le(out, h.start, 4);
        put_le(out, h.end, 4);
    }
    return out;
}

std::optional<FileRequest> decode_file_request(std::span<const std::uint8_t> info) {
    if (info.size() < file_request_fixed) return std::nullopt;
    FileRequest r;
    r.ask = static_cast<FileAsk>(info[0] & 0x03);
    r.file_id = le(&info[1], 4);
    r.block_size = static_cast<std::uint16_t>(le(&info[5], 2));
    for (std::size_t at = file_request_fixed; at + file_hole_size <= info.size();
         at += file_hole_size)
        r.holes.push_back({le(&info[at], 3), static_cast<std::uint16_t>(le(&info[at + 3], 2))});
    return r;
}

std::optional<DirRequest> decode_dir_request(std::span<const std::uint8_t> info) {
    if (info.size() < dir_request_fixed) return std::nullopt;
    DirRequest r;
    r.cc = info[0] & 0x03;
    r.block_size = static_cast<std::uint16_t>(le(&info[1], 2));
    for (std::size_t at = dir_request_fixed; at + dir_hole_size <= info.size(); at += dir_hole_size)
        r.holes.push_back({le(&info[at], 4), le(&info[at + 4], 4)});
    return r;
}

std::optional<Answer> decode_answer(std::span<const std::uint8_t> info) {
    const std::string s = words_of(info);
    Answer a;
    std::size_t at = 0;
    if (s.rfind("OK ", 0) == 0) {
        a.ok = true;
        at = 3;
    } else if (s.rfind("NO -", 0) == 0) {
        at = 4;
        std::size_t digits = 0;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9' && digits < 3) {
            a.error = a.error * 10 + (s[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || at >= s.size() || s[at] != ' ') return std::nullopt;
        ++at;
    } else {
        return std::nullopt;
    }
    a.call = s.substr(at);
    if (a.call.empty() || a.call.find(' ') != std::string::npos) return std::nullopt;
    return a;
}

std::vector<std::uint8_t> encode_answer(const Answer& a) {
    std::vector<std::uint8_t> out;
    put_text(out, a.ok ? "OK " : "NO -" + std::to_string(a.error) + " ");
    put_text(out, a.call);
    out.push_back('\r');
    return out;
}

bool PbStatus::lists(const ax25::Address& me) const {
    for (const PbEntry& e : entries) {
        const auto a = ax25::parse_address(e.call);
        if (a && *a == me) return true;
    }
    return false;
}

const char* status_destination(PbState state) {
    switch (state) {
        case PbState::list: return "PBLIST";
        case PbState::full: return "PBFULL";
        case PbState::shut: return "PBSHUT";
    }
    return "PBLIST";
}

std::optional<PbState> status_state(const ax25::Address& destination) {
    for (const PbState s : {PbState::list, PbState::full, PbState::shut})
        if (destination.call == status_destination(s)) return s;
    return std::nullopt;
}

PbStatus decode_status(PbState state, std::span<const std::uint8_t> info) {
    PbStatus st;
    st.state = state;
    std::string s = words_of(info);
    std::size_t at = 0;
    if (s.rfind("PB", 0) == 0) at = 2;
    if (at < s.size() && s[at] == ':') ++at;
    // Calls are split at spaces and at any control byte, so none of them
    // is ever part of a call.
    auto apart = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (at <= s.size()) {
        while (at < s.size() && apart(s[at])) ++at;
        if (at >= s.size()) break;
        std::size_t end = at;
        while (end < s.size() && !apart(s[end])) ++end;
        std::string token = s.substr(at, end - at);
        at = end;
        if (token == "Empty" || token == "Closed") continue;
        PbEntry e;
        if (token.size() > 2 && (token.ends_with("/D") || token.ends_with("\\D"))) {
            e.directory = true;
            token.resize(token.size() - 2);
        }
        e.call = std::move(token);
        st.entries.push_back(std::move(e));
    }
    return st;
}

std::vector<std::uint8_t> encode_status(const PbStatus& st) {
    std::string s;
    if (st.state == PbState::shut) {
        s = "PB Closed.";
    } else if (st.entries.empty()) {
        s = "PB Empty.";
    } else {
        s = "PB ";
        for (const PbEntry& e : st.entries) s += e.call + (e.directory ? "/D " : " ");
    }
    // The server sends the text's length with its last character replaced by
    // a NUL: peers rely on that exact frame.
    s.back() = '\0';
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

Heard classify(const ax25::Frame& f, const ax25::Address& server, const ax25::Address& me) {
    Heard h;
    if (f.type != ax25::Type::UI || !f.has_pid || !(f.source == server)) return h;
    if (f.destination == qst()) {
        Error e = Error::ok;
        if (f.pid == pid_file) {
            e = decode_file_frame(f.info, h.file);
            h.kind = Heard::Kind::file;
        } else if (f.pid == pid_directory) {
            e = decode_dir_frame(f.info, h.directory);
            h.kind = Heard::Kind::directory;
        } else {
            return h;
        }
        if (e != Error::ok) {
            h.kind = Heard::Kind::damaged;
            h.error = e;
        }
        return h;
    }
    if (f.pid == pid_status) {
        if (const auto state = status_state(f.destination)) {
            h.kind = Heard::Kind::status;
            h.status = decode_status(*state, f.info);
            return h;
        }
    }
    // Servers answer with PID 0xBB, their documents say 0xF0: either will do.
    if (f.destination == me && (f.pid == pid_file || f.pid == pid_status)) {
        if (auto a = decode_answer(f.info)) {
            h.kind = Heard::Kind::answer;
            h.answer = std::move(*a);
        }
    }
    return h;
}

}  // namespace qorval::bcast
