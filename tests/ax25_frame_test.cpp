// SPDX-License-Identifier: MIT
// The AX.25 frame codec: tables of bytes in and what each yields (the bad
// ones included), the control fields of both moduli, and frames built and
// read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ax25/frame.h"

namespace qorval::ax25 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies by length, not up to a NUL, so a string built with an explicit size keeps its embedded
// zero bytes.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The first argument is taken by value, so shared pieces such as to_bbstat can start many rows
// without being changed by them.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Raw AX.25 addresses as a sender lays them out.
Bytes addr(const std::string& call, int ssid, bool last) {
    // The result is seven bytes. A short call is padded with spaces, a call longer than six
    // characters is cut, and the shift leaves the low bit of each character byte clear.
    Bytes out;
    for (std::size_t i = 0; i < 6; ++i)
        out.push_back(static_cast<std::uint8_t>((i < call.size() ? call[i] : ' ') << 1));
    // The SSID sits in bits 1 to 4 and the low bit marks the end of the address list. SSID 12 as
    // the last address gives 0x60 | 0x18 | 1 = 0x79. Bit 7 stays clear here; addr_c sets it where
    // a test needs it.
    out.push_back(static_cast<std::uint8_t>(0x60 | (ssid << 1) | (last ? 1 : 0)));
    return out;
}

TEST(Ax25Decode, TableOfFrames) {
    const Bytes to_bbstat = addr("BBSTAT", 0, false);
    const Bytes from_bbs = addr("QQ9BBS", 12, true);
    // The explicit length 8 covers the seven characters and the NUL after them. Without it the
    // string would stop before the NUL and the row would not show that decode keeps it.
    const Bytes status =
        cat(cat(cat(to_bbstat, from_bbs), {0x03, 0xF0}), bytes(std::string("Open: A\0", 8)));
    // The source is not marked last, so the address list runs on to RELAY-1, which is. Control
    // 0x13 is UI, 0x03, with the poll bit 0x10 added.
    const Bytes via = cat(cat(cat(to_bbstat, addr("QQ9BBS", 12, false)), addr("RELAY", 1, true)),
                          {0x13, 0xF0, 'x'});
    // The SSIDs 0 to 10 tell the addresses apart, and the end mark stands on the last one alone,
    // so the frame is well formed except for its number of addresses.
    Bytes eleven;
    for (int i = 0; i < 11; ++i) eleven = cat(eleven, addr("QQ1ABC", i, i == 10));
    eleven = cat(eleven, {0x03, 0xF0});
    // The largest list that decode accepts: destination, source and eight digipeaters, which is
    // why the matching row expects 8.
    Bytes ten;
    for (int i = 0; i < 10; ++i) ten = cat(ten, addr("QQ1ABC", i, i == 9));
    ten = cat(ten, {0x03, 0xF0});
    // The byte is shifted correctly, so the case of the letter is all that is wrong. decode
    // refuses it, whereas parse_address takes "qq1abc" and turns it into upper case.
    Bytes lower = status;
    lower[0] = 'b' << 1;
    // Spaces may pad the end of a call, but here a character follows one, and that makes the
    // address bad.
    Bytes inner_space = cat(cat(addr("QQ 1", 0, false), from_bbs), {0x03, 0xF0});
    // The low bit is the end mark in the seventh byte of an address and must be clear in the six
    // before it. This turns the third character's 0xA6 into 0xA7.
    Bytes marked_char = status;
    marked_char[2] |= 1;

    // Each row gives the input and the fields expected from it. The info is a std::string so that
    // zero bytes take part in the comparison.
    struct Case {
        const char* name;
        Bytes in;
        std::string dest, source;
        std::size_t digis;
        std::uint8_t control;
        bool has_pid;
        std::string info;
    } table[] = {
        {"status_ui", status, "BBSTAT", "QQ9BBS-12", 0, 0x03, true, std::string("Open: A\0", 8)},
        {"via_a_digipeater_poll_bit", via, "BBSTAT", "QQ9BBS-12", 1, 0x13, true, "x"},
        {"i_frame", cat(cat(to_bbstat, from_bbs), {0x00, 0xF0, 1, 2}), "BBSTAT", "QQ9BBS-12", 0,
         0x00, true, "\x01\x02"},
        {"rr_has_no_pid", cat(cat(to_bbstat, from_bbs), {0x21}), "BBSTAT", "QQ9BBS-12", 0, 0x21,
         false, ""},
        {"ui_without_info", cat(cat(to_bbstat, from_bbs), {0x03, 0xF0}), "BBSTAT", "QQ9BBS-12", 0,
         0x03, true, ""},
        {"ten_addresses", ten, "QQ1ABC", "QQ1ABC-1", 8, 0x03, true, ""},
    };
    // A failed ASSERT leaves the whole test, so the rows after it do not run. It has to come
    // before the field checks, since those mean nothing unless decode filled the frame.
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        Frame f;
        ASSERT_EQ(decode(c.in.data(), c.in.size(), f), Error::ok);
        EXPECT_EQ(f.destination.text(), c.dest);
        EXPECT_EQ(f.source.text(), c.source);
        EXPECT_EQ(f.digipeaters.size(), c.digis);
        EXPECT_EQ(f.control, c.control);
        EXPECT_EQ(f.has_pid, c.has_pid);
        EXPECT_EQ(std::string(f.info.begin(), f.info.end()), c.info);
    }

    // Lengths matter in these rows, because a short frame is reported before its addresses are
    // looked at. The 14 bytes of addresses_only give too_short, while one_address is filled up to
    // 7 + 9 = 16 bytes so that it gets as far as the address error.
    struct Bad {
        const char* name;
        Bytes in;
        Error error;
    } bad[] = {
        {"empty", {}, Error::too_short},
        {"addresses_only", cat(to_bbstat, from_bbs), Error::too_short},
        {"one_address", cat(addr("QQ1ABC", 0, true), Bytes(9, 0x03)), Error::truncated_addresses},
        {"no_last_mark", cat(cat(to_bbstat, addr("QQ9BBS", 12, false)), {0x03, 0xF0}),
         Error::truncated_addresses},
        {"digipeater_cut", cat(cat(to_bbstat, addr("QQ9BBS", 0, false)), {0x86, 0x86, 0x03}),
         Error::truncated_addresses},
        {"eleven_addresses", eleven, Error::too_many_addresses},
        {"ui_without_pid", cat(cat(to_bbstat, from_bbs), {0x03}), Error::missing_pid},
        {"lower_case_call", lower, Error::bad_address},
        {"space_inside_call", inner_space, Error::bad_address},
        {"mark_in_a_character", marked_char, Error::bad_address},
        {"all_spaces", cat(cat(addr("", 0, false), from_bbs), {0x03, 0xF0}), Error::bad_address},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        Frame f;
        // A marker set beforehand, different from the control bytes in the rows, so that a decode
        // which writes to the frame before it fails shows up below.
        f.control = 0x77;
        const Error e = decode(c.in.data(), c.in.size(), f);
        EXPECT_EQ(e, c.error) << describe(e);
        EXPECT_EQ(f.control, 0x77);  // left as it was
    }
}

TEST(Ax25Status, OnlyUiFromTheServerToBbstat) {
    // The optional is dereferenced without a check, here and in the tests below, so the literal
    // has to be a call that parse_address accepts.
    const Address server = *parse_address("QQ9BBS-12");
    // Builds a valid UI frame, overwrites its control and PID, and decodes it again, so
    // status_text is given a frame whose fields all come from decode.
    auto frame = [](const std::string& to, const std::string& from, std::uint8_t control,
                    std::uint8_t pid, const std::string& info) {
        // encode_ui takes the source first and the destination second, the reverse of this
        // lambda's own order.
        Bytes b = encode_ui(*parse_address(from), *parse_address(to), bytes(info));
        // Two addresses of seven bytes fill offsets 0 to 13, so control is at 14 and PID at 15.
        // These offsets hold because the frame has no digipeaters.
        b[14] = control;
        b[15] = pid;
        Frame f;
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void and
        // this lambda returns the frame.
        EXPECT_EQ(decode(b.data(), b.size(), f), Error::ok);
        return f;
    };
    // The false rows each change one thing in an accepted frame. The SSID counts in the source,
    // where QQ9BBS without -12 is refused, but not in the destination, where BBSTAT-1 is accepted.
    // The first row's length 19 is 14 characters of text, the NUL and "junk", and the text must
    // end at the NUL.
    struct Case {
        const char* name;
        Frame f;
        bool is_status;
        std::string text;
    } table[] = {
        {"open", frame("BBSTAT", "QQ9BBS-12", 0x03, 0xF0, std::string("Open: A QQ1ABC\0junk", 19)),
         true, "Open: A QQ1ABC"},
        {"full_no_nul", frame("BBSTAT", "QQ9BBS-12", 0x03, 0xF0, "Full: A"), true, "Full: A"},
        {"poll_bit", frame("BBSTAT", "QQ9BBS-12", 0x13, 0xF0, "Open: A"), true, "Open: A"},
        {"bbstat_ssid", frame("BBSTAT-1", "QQ9BBS-12", 0x03, 0xF0, "Open: A"), true, "Open: A"},
        {"other_server", frame("BBSTAT", "QQ8BBS-12", 0x03, 0xF0, "Open: A"), false, ""},
        {"other_ssid", frame("BBSTAT", "QQ9BBS", 0x03, 0xF0, "Open: A"), false, ""},
        {"to_someone_else", frame("QQ1ABC", "QQ9BBS-12", 0x03, 0xF0, "Open: A"), false, ""},
        {"i_frame", frame("BBSTAT", "QQ9BBS-12", 0x00, 0xF0, "Open: A"), false, ""},
        {"other_pid", frame("BBSTAT", "QQ9BBS-12", 0x03, 0xCF, "Open: A"), false, ""},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const auto text = status_text(c.f, server);
        EXPECT_EQ(text.has_value(), c.is_status);
        // Guards the dereference when there is no text. A row whose is_status is false leaves its
        // text unused.
        if (text) {
            EXPECT_EQ(*text, c.text);
        }
    }
}

// The rows sit on the limits: one to six letters or digits, and an SSID from 0 to 15. SSID 0 is
// left out of the text, so "QQ1ABC-0" reads back as "QQ1ABC". A dash with nothing after it, or
// with more than a number, is refused.
TEST(Ax25Address, ParsesCallsAndSsids) {
    struct Case {
        const char* in;
        bool ok;
        std::string text;
    } table[] = {
        {"QQ9BBS-12", true, "QQ9BBS-12"},
        {"qq1abc", true, "QQ1ABC"},
        {"QQ1ABC-0", true, "QQ1ABC"},
        {"A-15", true, "A-15"},
        {"QQ1ABC-16", false, ""},
        {"QQ1ABCD", false, ""},
        {"", false, ""},
        {"-1", false, ""},
        {"QQ1ABC-", false, ""},
        {"QQ1ABC-1x", false, ""},
        {"QQ/ABC", false, ""},
        {"QQ1ABC-123", false, ""},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.in);
        const auto a = parse_address(c.in);
        EXPECT_EQ(a.has_value(), c.ok);
        if (a) {
            EXPECT_EQ(a->text(), c.text);
        }
    }
}

// An address with its C bit, as a sender of version 2 lays it out.
Bytes addr_c(const std::string& call, int ssid, bool c, bool last) {
    // The C bit is the top bit of the SSID byte. SSID 12 with C set and not last gives 0x78 | 0x80
    // = 0xF8.
    Bytes out = addr(call, ssid, last);
    if (c) out[6] |= 0x80;
    return out;
}

// The two addresses of our link, a command from QQ1ABC to QQ9BBS-12.
Bytes command() { return cat(addr_c("QQ9BBS", 12, true, false), addr_c("QQ1ABC", 0, false, true)); }
// The same two addresses as command(), with the C bit moved from the destination to the source.
// That alone makes decode report a response; with both bits clear it reports Role::older.
Bytes response() {
    return cat(addr_c("QQ9BBS", 12, false, false), addr_c("QQ1ABC", 0, true, true));
}

TEST(Ax25Control, TableOfControlFields) {
    const Modulus m8 = Modulus::eight, m128 = Modulus::one_two_eight;
    struct Case {
        const char* name;
        Bytes in;
        Modulus modulus;
        Type type;
        Role role;
        bool pf;
        int ns, nr;
        bool has_pid;
        std::size_t info;
    } table[] = {
        {"rr", cat(response(), {0x01}), m8, Type::RR, Role::response, false, 0, 0, false, 0},
        {"rnr_f_nr5", cat(response(), {0xB5}), m8, Type::RNR, Role::response, true, 0, 5, false, 0},
        {"rej_nr7", cat(command(), {0xE9}), m8, Type::REJ, Role::command, false, 0, 7, false, 0},
        {"srej", cat(response(), {0x0D}), m8, Type::SREJ, Role::response, false, 0, 0, false, 0},
        {"i_ns3_nr5_p", cat(command(), {0xB6, 0xF0, 'a', 'b'}), m8, Type::I, Role::command, true, 3,
         5, true, 2},
        {"i_ns7_nr0", cat(command(), {0x0E, 0xF0}), m8, Type::I, Role::command, false, 7, 0, true,
         0},
        {"sabme_p", cat(command(), {0x7F}), m8, Type::SABME, Role::command, true, 0, 0, false, 0},
        {"sabm", cat(command(), {0x2F}), m8, Type::SABM, Role::command, false, 0, 0, false, 0},
        {"disc_p", cat(command(), {0x53}), m8, Type::DISC, Role::command, true, 0, 0, false, 0},
        {"dm_f", cat(response(), {0x1F}), m8, Type::DM, Role::response, true, 0, 0, false, 0},
        {"ua_f", cat(response(), {0x73}), m8, Type::UA, Role::response, true, 0, 0, false, 0},
        {"frmr", cat(response(), {0x87, 1, 2, 3}), m8, Type::FRMR, Role::response, false, 0, 0,
         false, 3},
        {"xid", cat(command(), {0xAF}), m8, Type::XID, Role::command, false, 0, 0, false, 0},
        {"test", cat(command(), {0xE3, 'x'}), m8, Type::TEST, Role::command, false, 0, 0, false, 1},
        {"unknown_u", cat(command(), {0x27}), m8, Type::unknown, Role::command, false, 0, 0, false,
         0},
        {"older_version", cat(cat(addr("QQ9BBS", 12, false), addr("QQ1ABC", 0, true)), {0x01}), m8,
         Type::RR, Role::older, false, 0, 0, false, 0},
        // Modulo 128: two control bytes for I and S, one for U.
        {"i128_ns100_nr27_p", cat(command(), {0xC8, 0x37, 0xF0, 'z'}), m128, Type::I, Role::command,
         true, 100, 27, true, 1},
        {"i128_ns127_nr127", cat(command(), {0xFE, 0xFE, 0xF0}), m128, Type::I, Role::command,
         false, 127, 127, true, 0},
        {"rr128_nr64_f", cat(response(), {0x01, 0x81}), m128, Type::RR, Role::response, true, 0, 64,
         false, 0},
        {"rnr128", cat(response(), {0x05, 0x02}), m128, Type::RNR, Role::response, false, 0, 1,
         false, 0},
        {"rej128_nr126", cat(response(), {0x09, 0xFC}), m128, Type::REJ, Role::response, false, 0,
         126, false, 0},
        {"s128_with_bits_high", cat(response(), {0x21, 0x00}), m128, Type::unknown, Role::response,
         false, 0, 0, false, 0},
        // Each of the four high bits alone makes it no S-frame.
        {"s128_with_bit_4", cat(response(), {0x11, 0x00}), m128, Type::unknown, Role::response,
         false, 0, 0, false, 0},
        {"s128_with_bit_7", cat(response(), {0x81, 0x00}), m128, Type::unknown, Role::response,
         false, 0, 0, false, 0},
        {"s128_with_bit_6", cat(response(), {0x4D, 0x00}), m128, Type::unknown, Role::response,
         false, 0, 0, false, 0},
        {"srej128_nr5_f", cat(response(), {0x0D, 0x0B}), m128, Type::SREJ, Role::response, true, 0,
         5, false, 0},
        {"ua128_one_byte", cat(response(), {0x73}), m128, Type::UA, Role::response, true, 0, 0,
         false, 0},
        {"ui128_one_byte", cat(command(), {0x03, 0xF0, 'S'}), m128, Type::UI, Role::command, false,
         0, 0, true, 1},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        Frame f;
        ASSERT_EQ(decode(c.in.data(), c.in.size(), f, c.modulus), Error::ok);
        EXPECT_EQ(f.type, c.type) << type_name(f.type);
        EXPECT_EQ(f.role, c.role);
        EXPECT_EQ(f.pf, c.pf);
        EXPECT_EQ(f.ns, c.ns);
        EXPECT_EQ(f.nr, c.nr);
        EXPECT_EQ(f.has_pid, c.has_pid);
        EXPECT_EQ(f.info.size(), c.info);
        EXPECT_EQ(f.destination.text(), "QQ9BBS-12");
        EXPECT_EQ(f.source.text(), "QQ1ABC");
    }

    // Modulo 128 an I or S frame needs its second control byte.
    Frame f;
    EXPECT_EQ(decode(cat(command(), {0xC8}).data(), 15, f, m128), Error::too_short);
    EXPECT_EQ(decode(cat(response(), {0x01}).data(), 15, f, m128), Error::too_short);
    EXPECT_EQ(decode(cat(command(), {0xC8, 0x37}).data(), 16, f, m128), Error::missing_pid);
}

TEST(Ax25Encode, TheBytesOfOurLinksFrames) {
    Frame f;
    f.destination = *parse_address("QQ9BBS-12");
    f.source = *parse_address("QQ1ABC");
    auto with = [&](Type t, Role r, bool pf, int ns, int nr) {
        Frame g = f;
        g.type = t;
        g.role = r;
        g.pf = pf;
        g.ns = static_cast<std::uint8_t>(ns);
        g.nr = static_cast<std::uint8_t>(nr);
        g.pid = pid_none;
        return g;
    };
    const Modulus m8 = Modulus::eight, m128 = Modulus::one_two_eight;
    // The info stands beside the frame because encode_into takes it as a separate argument; the
    // frame's own info stays empty. The wanted bytes can be worked out by hand: rr_p_cmd is 2 << 5
    // for N(R), 0x10 for the poll and 0x01 for RR, together 0x51.
    struct Case {
        const char* name;
        Frame f;
        Modulus modulus;
        Bytes info;
        Bytes want;
    } table[] = {
        {"sabme_p", with(Type::SABME, Role::command, true, 0, 0), m8, {}, cat(command(), {0x7F})},
        {"sabm_p", with(Type::SABM, Role::command, true, 0, 0), m8, {}, cat(command(), {0x3F})},
        {"disc_p", with(Type::DISC, Role::command, true, 0, 0), m8, {}, cat(command(), {0x53})},
        {"ua_f", with(Type::UA, Role::response, true, 0, 0), m8, {}, cat(response(), {0x73})},
        {"dm", with(Type::DM, Role::response, false, 0, 0), m8, {}, cat(response(), {0x0F})},
        {"rr_nr5", with(Type::RR, Role::response, false, 0, 5), m8, {}, cat(response(), {0xA1})},
        {"rr_p_cmd", with(Type::RR, Role::command, true, 0, 2), m8, {}, cat(command(), {0x51})},
        {"rnr", with(Type::RNR, Role::response, false, 0, 0), m8, {}, cat(response(), {0x05})},
        {"rej_nr3", with(Type::REJ, Role::response, false, 0, 3), m8, {}, cat(response(), {0x69})},
        {"i_ns3_nr5",
         with(Type::I, Role::command, false, 3, 5),
         m8,
         {'a'},
         cat(command(), {0xA6, 0xF0, 'a'})},
        {"i128_ns100_nr27_p",
         with(Type::I, Role::command, true, 100, 27),
         m128,
         {'z'},
         cat(command(), {0xC8, 0x37, 0xF0, 'z'})},
        {"rr128_nr64_f",
         with(Type::RR, Role::response, true, 0, 64),
         m128,
         {},
         cat(response(), {0x01, 0x81})},
        {"rej128_nr126",
         with(Type::REJ, Role::response, false, 0, 126),
         m128,
         {},
         cat(response(), {0x09, 0xFC})},
        {"sabme_keeps_one_byte",
         with(Type::SABME, Role::command, true, 0, 0),
         m128,
         {},
         cat(command(), {0x7F})},
        {"ui",
         with(Type::UI, Role::command, false, 0, 0),
         m8,
         {'S'},
         cat(command(), {0x03, 0xF0, 'S'})},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        Bytes out;
        encode_into(out, c.f, c.info, c.modulus);
        // Comparing with fixed bytes comes first, because an encoder and a decoder with the same
        // mistake would still agree with each other in the checks below.
        EXPECT_EQ(out, c.want);
        Frame back;
        ASSERT_EQ(decode(out.data(), out.size(), back, c.modulus), Error::ok);
        EXPECT_EQ(back.type, c.f.type);
        EXPECT_EQ(back.role, c.f.role);
        EXPECT_EQ(back.pf, c.f.pf);
        // Types without an N(R) must read back 0. SREJ carries one too but has no row here; a row
        // for it with a number other than 0 would need it added to this condition.
        EXPECT_EQ(back.nr, c.f.type == Type::I || c.f.type == Type::RR || c.f.type == Type::RNR ||
                                   c.f.type == Type::REJ
                               ? c.f.nr
                               : 0);
        EXPECT_EQ(back.info, c.info);
    }
}

TEST(Ax25Encode, EveryNumberOfBothModuliReadsBack) {
    Frame f;
    f.destination = *parse_address("QQ9BBS-12");
    f.source = *parse_address("QQ1ABC");
    f.pid = pid_none;
    for (Modulus m : {Modulus::eight, Modulus::one_two_eight}) {
        // The enumerator's value is used as the count of sequence numbers, so n is also the upper
        // limit of both loops.
        const int n = static_cast<int>(m);
        for (Type t : {Type::I, Type::RR, Type::RNR, Type::REJ, Type::SREJ}) {
            // Modulo 8 tries each pair of numbers. Modulo 128 goes in steps to keep the run short:
            // N(S) 0, 7 and so on to 126, N(R) 0, 5 and so on to 125. The top value 127 is not
            // reached here, but the i128_ns127_nr127 row decodes it.
            for (int ns = 0; ns < n; ns += (n == 8 ? 1 : 7)) {
                for (int nr = 0; nr < n; nr += (n == 8 ? 1 : 5)) {
                    for (bool pf : {false, true}) {
                        // The frame is reused from round to round, so each field that varies has
                        // to be set again before encoding. The role keeps its default.
                        f.type = t;
                        f.ns = static_cast<std::uint8_t>(ns);
                        f.nr = static_cast<std::uint8_t>(nr);
                        f.pf = pf;
                        const Bytes b = encode(f, m);
                        Frame back;
                        ASSERT_EQ(decode(b.data(), b.size(), back, m), Error::ok);
                        EXPECT_EQ(back.type, t);
                        // ns is set for the supervisory types as well, so this also shows that the
                        // encoder does not let it leak into a frame that has no N(S).
                        EXPECT_EQ(back.ns, t == Type::I ? ns : 0);
                        EXPECT_EQ(back.nr, nr);
                        EXPECT_EQ(back.pf, pf);
                    }
                }
            }
        }
    }
}

TEST(Ax25Encode, DigipeatersAndTheLastMark) {
    Frame f;
    f.destination = *parse_address("BBSTAT");
    f.source = *parse_address("QQ9BBS-12");
    f.digipeaters = {*parse_address("RELAY-1"), *parse_address("WIDE2-2")};
    f.type = Type::UI;
    f.pid = pid_none;
    const Bytes b = encode(f);
    // Four addresses, one control byte and the PID, with no info. This is an ASSERT because the
    // loop below indexes into the buffer.
    ASSERT_EQ(b.size(), 4 * address_size + 2);
    // Looks at the seventh byte of each address. The mark must be on the second digipeater and no
    // longer on the source, or a receiver would stop reading addresses too early.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(b[i * address_size + 6] & 1, i == 3 ? 1 : 0) << "address " << i;
    Frame back;
    ASSERT_EQ(decode(b.data(), b.size(), back), Error::ok);
    // Has to stop the test on a wrong count, since the next line takes element 1.
    ASSERT_EQ(back.digipeaters.size(), 2u);
    EXPECT_EQ(back.digipeaters[1].text(), "WIDE2-2");
}

// A station reads frame after frame into one Frame: each comes out whole
// and alone, whatever the one before held (a longer field, digipeaters,
// a PID), and a frame refused leaves nothing of itself behind to be read.
TEST(Ax25Decode, OneFrameReadIntoAgainAndAgain) {
    Frame ui;
    ui.destination = *parse_address("QST-1");
    ui.source = *parse_address("QQ9BBS-11");
    ui.digipeaters = {*parse_address("RELAY-1")};
    ui.type = Type::UI;
    ui.pid = 0xBB;
    const Bytes long_info(200, 0x41), short_info = {1, 2, 3};
    Bytes first;
    encode_into(first, ui, long_info);
    Frame sabm;
    sabm.destination = *parse_address("QQ9BBS-12");
    sabm.source = *parse_address("QQ2DEF");
    sabm.type = Type::SABM;
    const Bytes second = encode(sabm);
    ui.digipeaters.clear();
    Bytes third;
    encode_into(third, ui, short_info);

    Frame f;
    ASSERT_EQ(decode(first.data(), first.size(), f), Error::ok);
    EXPECT_EQ(f.info, long_info);
    ASSERT_EQ(decode(second.data(), second.size(), f), Error::ok);
    EXPECT_TRUE(f.info.empty());
    EXPECT_TRUE(f.digipeaters.empty());
    EXPECT_FALSE(f.has_pid);
    EXPECT_EQ(decode(first.data(), 10, f), Error::too_short);
    ASSERT_EQ(decode(third.data(), third.size(), f), Error::ok);
    EXPECT_EQ(f.info, short_info);
    EXPECT_EQ(f.pid, 0xBB);
    EXPECT_EQ(f.source.text(), "QQ9BBS-11");
}

TEST(Ax25Trace, OneLineNamesTheFrame) {
    Frame f;
    f.destination = *parse_address("QQ9BBS-12");
    f.source = *parse_address("QQ1ABC");
    f.type = Type::I;
    f.ns = 3;
    f.nr = 5;
    f.pf = true;
    f.pid = pid_none;
    // The info is passed beside the frame, so the "120 bytes" in the line comes from this argument
    // and not from f.info.
    const Bytes info(120, 'x');
    // The role was never set, so "cmd" here also fixes the default of a new Frame. The PID is
    // printed in hexadecimal.
    EXPECT_EQ(trace_text(f, info), "QQ1ABC>QQ9BBS-12 I cmd P N(S)=3 N(R)=5 PID F0 120 bytes");
    // The frame still holds ns 3 and a PID from before, and the line must leave out both for an
    // RR. The same pf that was printed as P for a command becomes F once the role is a response.
    f.type = Type::RR;
    f.role = Role::response;
    EXPECT_EQ(trace_text(f), "QQ1ABC>QQ9BBS-12 RR res F N(R)=5");
    // For a type it cannot name, the line falls back to the raw control byte in hexadecimal. N(R)
    // is still 5 in the frame and must not be printed.
    f.type = Type::unknown;
    f.control = 0x27;
    f.pf = false;
    EXPECT_EQ(trace_text(f), "QQ1ABC>QQ9BBS-12 unknown res control 27");
}

}  // namespace
}  // namespace qorval::ax25
