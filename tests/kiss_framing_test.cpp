// SPDX-License-Identifier: MIT
// KISS framing: what a frame becomes in bytes, and tables of byte streams
// and the frames (and drops) each yields, fed whole and a byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiss/framing.h"

namespace qorval::kiss {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Compares the whole output of encode, so a missing or extra FEND fails as surely as a wrong
// escape. The type byte goes through the same escaping as the data: type 0xC0 with data 7 becomes
// C0 DB DC 07 C0. TFEND and TFESC (0xDC, 0xDD) standing alone in the data pass unchanged, as
// "both_in_a_row" shows.
TEST(KissEncode, EscapesTheTwoSpecialBytesTypeIncluded) {
    struct Case {
        const char* name;
        std::uint8_t type;
        Bytes data;
        Bytes want;
    } table[] = {
        {"plain", 0x00, {1, 2, 3}, {0xC0, 0x00, 1, 2, 3, 0xC0}},
        {"fend", 0x00, {0xC0}, {0xC0, 0x00, 0xDB, 0xDC, 0xC0}},
        {"fesc", 0x00, {0xDB}, {0xC0, 0x00, 0xDB, 0xDD, 0xC0}},
        {"both_in_a_row",
         0x10,
         {0xDB, 0xC0, 0xDC, 0xDD},
         {0xC0, 0x10, 0xDB, 0xDD, 0xDB, 0xDC, 0xDC, 0xDD, 0xC0}},
        {"empty_data", 0x05, {}, {0xC0, 0x05, 0xC0}},
        {"type_that_is_fend", 0xC0, {7}, {0xC0, 0xDB, 0xDC, 7, 0xC0}},
        {"exit", exit_kiss, {}, {0xC0, 0xFF, 0xC0}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.type, c.data), c.want);
    }
    // The port fills the high four bits and the command the low four, so port 15 with command 5
    // gives 0xF5; 15 is the highest port that fits.
    EXPECT_EQ(type_byte(0, Command::data), 0x00);
    EXPECT_EQ(type_byte(1, Command::txdelay), 0x11);
    EXPECT_EQ(type_byte(15, Command::full_duplex), 0xF5);
    EXPECT_EQ(type_byte(2, Command::slot_time), 0x23);
    EXPECT_EQ(type_byte(0, Command::persistence), 0x02);
}

// The frame as the rule reads, a byte at a time.
Bytes escaped_one_by_one(std::uint8_t type, const Bytes& data) {
    Bytes out{fend};
    Bytes all{type};
    all.insert(all.end(), data.begin(), data.end());
    for (std::uint8_t b : all) {
        if (b == fend || b == fesc) {
            out.push_back(fesc);
            out.push_back(b == fend ? tfend : tfesc);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(fend);
    return out;
}

// The data is looked at eight bytes at a time: every byte value, at every
// place of a word and of the tail after the last whole word, alone among
// plain bytes and in a run of its own, is escaped as the rule says; what
// the buffer held before is kept.
TEST(KissEncode, EveryByteValueAtEveryPlace) {
    const Bytes before = {0xC0, 0x00, 0x41, 0xC0};
    for (std::size_t n = 1; n <= 19; ++n) {
        for (int v = 0; v < 256; ++v) {
            const auto b = static_cast<std::uint8_t>(v);
            Bytes run(n, b);
            ASSERT_EQ(encode(0x00, run), escaped_one_by_one(0x00, run)) << n << " of " << v;
            for (std::size_t at = 0; at < n; ++at) {
                Bytes data(n, 0x5A);
                data[at] = b;
                Bytes out = before;
                encode_into(out, 0x10, data);
                Bytes want = before;
                const Bytes frame = escaped_one_by_one(0x10, data);
                want.insert(want.end(), frame.begin(), frame.end());
                ASSERT_EQ(out, want) << "value " << v << " at " << at << " of " << n;
            }
        }
    }
}

std::string shown(std::uint8_t type, const Bytes& data) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "T:%02X", type);
    std::string s = buf;
    for (std::uint8_t b : data) {
        std::snprintf(buf, sizeof buf, " %02X", b);
        s += buf;
    }
    return s;
}

// Everything a stream yields: "T:xx d1 d2" for a frame, "drop:why" for a drop.
std::vector<std::string> results(Decoder& d, const Bytes& in, std::size_t piece) {
    std::vector<std::string> out;
    Received r;
    for (std::size_t at = 0; at < in.size();) {
        const std::size_t n = std::min(piece, in.size() - at);
        std::size_t offset = 0;
        while (offset < n) {
            std::size_t taken = 0;
            const auto res = d.feed(in.data() + at + offset, n - offset, taken, r);
            offset += taken;
            if (res == Decoder::Result::frame) {
                out.push_back(shown(r.type, r.data));
            } else if (res == Decoder::Result::dropped) {
                out.push_back("drop:" + d.why());
            }
        }
        at += n;
    }
    return out;
}

TEST(KissDecode, TableOfStreams) {
    // The type and 1100 data bytes pass the limit of 1024. The FEND that ends the dropped frame
    // also opens the next one, which must still arrive.
    Bytes huge = {0xC0, 0x00};
    huge.insert(huge.end(), 1100, 0x41);
    huge.insert(huge.end(), {0xC0, 0x00, 0x01, 0xC0});
    // The limit counts the type byte: the first 0x42 is read as the type and the other max_frame -
    // 1 as data.
    Bytes just_fits = {0xC0};
    just_fits.insert(just_fits.end(), max_frame, 0x42);
    just_fits.push_back(0xC0);
    // One byte too many, and that byte is an escape pair, so the limit has to hold for unescaped
    // bytes as well as plain ones.
    Bytes escaped_over = {0xC0};
    escaped_over.insert(escaped_over.end(), max_frame, 0x42);
    escaped_over.insert(escaped_over.end(), {0xDB, 0xDC, 0xC0, 0x00, 0x07, 0xC0});

    struct Case {
        const char* name;
        Bytes in;
        std::vector<std::string> want;
    } table[] = {
        {"one_frame", {0xC0, 0x00, 1, 2, 0xC0}, {"T:00 01 02"}},
        {"escapes", {0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, {"T:00 C0 DB"}},
        {"escaped_type", {0xC0, 0xDB, 0xDC, 0xC0}, {"T:C0"}},
        {"fends_in_a_row",
         {0xC0, 0xC0, 0xC0, 0x00, 9, 0xC0, 0xC0, 0x10, 8, 0xC0},
         {"T:00 09", "T:10 08"}},
        {"shared_fend", {0xC0, 0x00, 1, 0xC0, 0x00, 2, 0xC0}, {"T:00 01", "T:00 02"}},
        {"empty_frames_ignored", {0xC0, 0xC0, 0xC0}, {}},
        {"type_only", {0xC0, 0x06, 0xC0}, {"T:06"}},
        {"noise_before_first_fend", {'c', 'm', 'd', ':', 0xDB, 0xC0, 0x00, 5, 0xC0}, {"T:00 05"}},
        {"unfinished_frame_gives_nothing", {0xC0, 0x00, 1, 2, 3}, {}},
        {"bad_escape_drops_that_frame",
         {0xC0, 0x00, 1, 0xDB, 0x41, 2, 0xC0, 0x00, 3, 0xC0},
         {"drop:FESC before a byte other than TFEND or TFESC", "T:00 03"}},
        {"fesc_then_fend",
         {0xC0, 0x00, 1, 0xDB, 0xC0, 0x00, 4, 0xC0},
         {"drop:FESC before FEND", "T:00 04"}},
        {"too_long_dropped_next_taken", huge, {"drop:longer than 1024 bytes", "T:00 01"}},
        {"max_frame_fits",
         just_fits,
         {"T:42" +
          [] {
              std::string s;
              // Starts at 1 because the first 0x42 is already printed as the type.
              for (std::size_t i = 1; i < max_frame; ++i) s += " 42";
              return s;
          }()}},
        {"escaped_byte_beyond_max", escaped_over, {"drop:longer than 1024 bytes", "T:00 07"}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // One more than the size feeds the stream whole; pieces of one byte split every escape
        // pair, and pieces of three put the cuts at varying places in a frame.
        for (std::size_t piece : {c.in.size() + 1, std::size_t{1}, std::size_t{3}}) {
            SCOPED_TRACE(piece);
            // A decoder keeps its state between calls of feed, so each piece size starts with a
            // new one.
            Decoder d;
            EXPECT_EQ(results(d, c.in, piece), c.want);
        }
    }
}

// What a stream yields by the rule as it reads, a byte at a time.
std::vector<std::string> by_the_rule(const Bytes& in) {
    enum { hunting, in_frame, escaped, discarding } state = hunting;
    std::vector<std::string> out;
    Bytes frame;
    auto add = [&](std::uint8_t b) {
        if (frame.size() < max_frame) {
            frame.push_back(b);
            return;
        }
        out.push_back("drop:longer than 1024 bytes");
        frame.clear();
        state = discarding;
    };
    for (std::uint8_t b : in) {
        switch (state) {
            case hunting:
            case discarding:
                if (b == fend) state = in_frame;
                break;
            case in_frame:
                if (b == fesc) {
                    state = escaped;
                } else if (b != fend) {
                    add(b);
                } else if (!frame.empty()) {
                    out.push_back(shown(frame[0], Bytes(frame.begin() + 1, frame.end())));
                    frame.clear();
                }
                break;
            case escaped:
                state = in_frame;
                if (b == tfend || b == tfesc) {
                    add(b == tfend ? fend : fesc);
                } else {
                    out.push_back(b == fend ? "drop:FESC before FEND"
                                            : "drop:FESC before a byte other than TFEND or TFESC");
                    frame.clear();
                    if (b != fend) state = discarding;
                }
                break;
        }
    }
    return out;
}

// The decoder looks at the stream eight bytes at a time: every byte value,
// alone and after a FESC, at every place of a word and of the tail, in the
// noise before the first frame, inside a frame and between two, gives what
// the rule gives, fed whole and in pieces that split words.
TEST(KissDecode, EveryByteValueAtEveryPlace) {
    Bytes base(10, 0x5A);  // noise
    base.insert(base.end(), {fend, 0x00});
    base.insert(base.end(), 20, 0x41);
    base.insert(base.end(), {fend, 0x00, 0x07, fend});
    for (std::size_t at = 0; at < base.size(); ++at) {
        for (int v = 0; v < 256; ++v) {
            const auto b = static_cast<std::uint8_t>(v);
            for (bool after_fesc : {false, true}) {
                Bytes in = base;
                in[at] = b;
                if (after_fesc) in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), fesc);
                const auto want = by_the_rule(in);
                for (std::size_t piece :
                     {in.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
                    Decoder d;
                    ASSERT_EQ(results(d, in, piece), want)
                        << "value " << v << (after_fesc ? " after FESC" : "") << " at " << at
                        << " in pieces of " << piece;
                }
            }
        }
    }
}

// Runs copied whole stop at the longest frame exactly, whether the byte
// past it is plain or escaped, and the frame after is taken.
TEST(KissDecode, LengthsAroundTheLongestFrame) {
    for (std::size_t n = max_frame - 9; n <= max_frame + 9; ++n) {
        for (bool escaped_last : {false, true}) {
            Bytes in = {fend};
            in.insert(in.end(), n, 0x42);
            if (escaped_last) in.insert(in.end(), {fesc, tfesc});
            in.insert(in.end(), {fend, 0x00, 0x07, fend});
            for (std::size_t piece : {in.size(), std::size_t{5}}) {
                Decoder d;
                ASSERT_EQ(results(d, in, piece), by_the_rule(in))
                    << n << (escaped_last ? " and an escaped byte" : "") << " in pieces of "
                    << piece;
            }
        }
    }
}

// The data holds all 256 byte values, and two of the four types, 0xC0 and 0xDB, need escaping
// themselves. The frames stand back to back, so two FENDs meet between neighbours and must not
// count as a frame or a drop.
TEST(KissDecode, EncodedFramesOfEveryByteComeBackWhole) {
    Bytes all;
    // The counter is an int because a std::uint8_t would wrap to 0 and never reach 256.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    Bytes stream;
    for (int type : {0x00, 0x10, 0xC0, 0xDB})
        encode_into(stream, static_cast<std::uint8_t>(type), all);
    Decoder d;
    Received r;
    std::size_t at = 0, frames = 0;
    while (at < stream.size()) {
        std::size_t taken = 0;
        const auto res = d.feed(stream.data() + at, stream.size() - at, taken, r);
        at += taken;
        if (res == Decoder::Result::frame) {
            EXPECT_EQ(r.data, all);
            ++frames;
        }
    }
    EXPECT_EQ(frames, 4u);
    EXPECT_EQ(d.dropped(), 0u);
}

TEST(KissDecode, DropsAreCounted) {
    Decoder d;
    // DB 01 is a bad escape and spoils the first frame; the next C0 opens another, which DB C0
    // spoils in turn. That makes two drops and no frame.
    const Bytes in = {0xC0, 0x00, 0xDB, 0x01, 0xC0, 0x00, 0xDB, 0xC0};
    EXPECT_EQ(results(d, in, in.size()).size(), 2u);
    EXPECT_EQ(d.dropped(), 2u);
}

}  // namespace
}  // namespace qorval::kiss
