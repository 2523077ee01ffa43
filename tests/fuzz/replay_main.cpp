// SPDX-License-Identifier: MIT
// The fuzz target without libFuzzer: replays every file of the folders named
// on the command line, then a fixed number of inputs made from a fixed seed
// out of frame-like pieces (status texts, link texts, free-count replies,
// FTL0 packets with true and false length fields, stray framing bytes), so a
// plain test run is a short fuzz run that gives the same result every time.
//
//   fuzz_receiver_replay [--count N] [--seed S] folder...
//
// An input that fails a check aborts the program; the abort handler leaves
// the input in fuzz-failure.bin in the folder the program was started in.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ftl0/packets.h"
#include "replay_kit.h"
#include "tnc/frames.h"

namespace {

using qorval::DLE;
using qorval::ETB;
using qorval::SOH;

// The random inputs.
class Maker : replay::Dice {
public:
    using Dice::Dice;

    std::vector<std::uint8_t> input() {
        return pieces(out_, 12, [this] { piece(); });
    }

private:
    void text(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }

    // A text frame as the controller sends it: SOH, a kind byte (with a port
    // byte for the kinds that have one), the text, ETB.
    void text_frame(const std::string& payload) {
        static const char kinds[] = "OSI.>N^E";
        const char kind = kinds[below(sizeof kinds - 1)];
        out_.push_back(SOH);
        out_.push_back(static_cast<std::uint8_t>(kind));
        if (kind == '.' || kind == '>' || kind == 'N' || kind == '^')
            out_.push_back(below(2) ? '0' : 'A');
        text(payload);
        if (below(10) != 0) out_.push_back(ETB);
    }

    void status() {
        static const char* const calls[] = {"QQ9BBS-12", "qq9bbs-12", "QQ9BBS", "QQ7XYZ-1"};
        static const char* const marks[] = {">BBSTAT:", "*>BBSTAT:", ">BBSTAT", ">BBS"};
        static const char* const words[] = {
            "Open: A QQ2DEF", "Open: A QQ1ABC", "Open ",      "Full: QQ1ABC",
            "Full ",          "Shut",           "Open:Full:", ""};
        text_frame(std::string(pick(calls)) + pick(marks) + pick(words));
    }

    void link_text() {
        static const char* const texts[] = {"*** CONNECTED to QQ9BBS-12",
                                            "*** DISCONNECTED",
                                            "*** CONNECTED to QQ9BBS-12\r",
                                            "*** connected",
                                            "CONNECTED\r\nDISCONNECTED",
                                            "cmd:",
                                            "XX",
                                            "?What?",
                                            "CO",
                                            "DI",
                                            "Link state is: CONNECTED"};
        text_frame(pick(texts));
    }

    void free_count() {
        static const char* const replies[] = {"ZF512", "ZF0",   "ZF9999",     "ZF-999", "ZF",
                                              "ZF 12", "zf600", "ZF12345678", "ZF\r"};
        text_frame(pick(replies));
    }

    // An FTL0 packet in a data frame: mostly the response types, with a
    // length field that is true, a little off, or anything at all.
    void packet() {
        const unsigned type = below(4) ? 2 + below(6) : below(32);
        const unsigned body = below(3) ? below(12) : below(260);
        unsigned length = body;
        switch (below(4)) {
            case 0: length = below(2048); break;
            case 1: length = body + below(5) - 2; break;
            default: break;
        }
        std::vector<std::uint8_t> p(2 + body);
        qorval::ftl0_header(p.data(), type, length & 0x7FF);
        for (unsigned i = 0; i < body; ++i) {
            const unsigned k = below(6);
            p[2 + i] = k == 0 ? SOH : k == 1 ? DLE : k == 2 ? ETB : byte();
        }
        const auto frame = qorval::encode_data_frame(below(2) ? '0' : 'A', p.data(), p.size());
        out_.insert(out_.end(), frame.begin(), frame.end());
        // Sometimes the ETB goes missing, or an escape is left dangling.
        if (below(8) == 0) out_.pop_back();
        if (below(16) == 0) out_.push_back(DLE);
    }

    void stray() {
        static const std::uint8_t bytes[] = {SOH, DLE, ETB, '\r', '\n', 0, 0x7F, 0x1B, 0xFF};
        for (unsigned k = below(4) + 1; k > 0; --k)
            out_.push_back(below(3) ? bytes[below(sizeof bytes)] : byte());
    }

    void long_frame() {
        out_.push_back(SOH);
        out_.push_back(below(2) ? '.' : 'O');
        for (unsigned k = 240 + below(40); k > 0; --k) out_.push_back(below(20) ? 'x' : DLE);
        out_.push_back(ETB);
    }

    void piece() {
        switch (below(12)) {
            case 0:
            case 1: status(); break;
            case 2:
            case 3: link_text(); break;
            case 4: free_count(); break;
            case 5:
            case 6:
            case 7:
            case 8: packet(); break;
            case 9:
            case 10: stray(); break;
            default: long_frame(); break;
        }
    }

    std::vector<std::uint8_t> out_;
};

}  // namespace

int main(int argc, char** argv) {
    return replay::corpus_main<Maker>(argc, argv, "fuzz_receiver_replay", 20240611,
                                      "fuzz-failure.bin");
}
