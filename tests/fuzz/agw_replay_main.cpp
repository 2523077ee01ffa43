// SPDX-License-Identifier: MIT
// The AGW fuzz target without libFuzzer: a fixed number of inputs made from
// a fixed seed out of AGW-frame-like pieces (every kind, the server's and
// other calls, raw status frames true and bruised, FTL0 packets with true
// and false lengths, counts, absurd lengths, stray bytes), so a plain test
// run is a short fuzz run that gives the same result every time.
//
//   fuzz_agw_replay [--count N] [--seed S]
//
// An input that fails a check aborts the program; the abort handler leaves
// the input in fuzz-agw-failure.bin in the folder the program was started in.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agw/frame.h"
#include "ax25/frame.h"
#include "core/packet.h"
#include "replay_kit.h"

namespace {

class Maker : replay::Dice {
public:
    using Dice::Dice;

    std::vector<std::uint8_t> input() {
        return pieces(out_, 16, [this] { piece(); });
    }

private:
    std::string call() {
        static const char* const calls[] = {"QQ9BBS-12", "QQ1ABC", "qq9bbs-12", "QQ8XYZ",
                                            "",          "BBSTAT", "QQ1ABC-3",  "ABCDEFGHIJKL"};
        return pick(calls);
    }

    void frame(char kind, std::vector<std::uint8_t> data) {
        qorval::agw::Frame f;
        f.port = below(6) ? 0 : static_cast<std::uint8_t>(below(3));
        f.kind = kind;
        f.pid = below(2) ? 0xF0 : 0;
        f.call_from = call();
        f.call_to = call();
        f.data = std::move(data);
        std::vector<std::uint8_t> b = qorval::agw::encode(f);
        switch (below(12)) {
            case 0: b[28] = byte(); break;  // a length that is not the data's
            case 1:
                b[30] = byte();  // likely absurd
                break;
            default: break;
        }
        out_.insert(out_.end(), b.begin(), b.end());
    }

    std::vector<std::uint8_t> text(const std::string& s) {
        std::vector<std::uint8_t> d(s.begin(), s.end());
        if (below(2)) d.push_back(0);
        return d;
    }

    std::vector<std::uint8_t> status() {
        static const char* const words[] = {"Open: A QQ7DEF", "Open: A QQ1ABC", "Full: A",
                                            "Open ",          "\x1b[2J\a",      ""};
        static const char* const froms[] = {"QQ9BBS-12", "QQ9BBS", "QQ8BBS-12"};
        static const char* const tos[] = {"BBSTAT", "BBSTAT-1", "QQ1ABC"};
        const std::string info = pick(words);
        std::vector<std::uint8_t> d{0};
        std::vector<std::uint8_t> ax = qorval::ax25::encode_ui(
            *qorval::ax25::parse_address(pick(froms)), *qorval::ax25::parse_address(pick(tos)),
            std::vector<std::uint8_t>(info.begin(), info.end()));
        if (below(4) == 0) ax[14] = byte();                  // another control byte
        if (below(6) == 0) ax.resize(below(ax.size() + 1));  // cut short
        if (below(8) == 0) ax[13] &= 0xFE;                   // no last-address mark
        d.insert(d.end(), ax.begin(), ax.end());
        return d;
    }

    std::vector<std::uint8_t> packet() {
        const unsigned type = below(4) ? 2 + below(6) : below(32);
        const unsigned body = below(3) ? below(12) : below(300);
        unsigned length = body;
        if (below(4) == 0) length = below(2048);
        std::vector<std::uint8_t> p(2 + body);
        qorval::ftl0_header(p.data(), type, length & 0x7FF);
        for (unsigned i = 0; i < body; ++i) p[2 + i] = byte();
        return p;
    }

    void piece() {
        switch (below(14)) {
            case 0:
            case 1: frame('K', status()); break;
            case 2:
            case 3:
            case 4: frame('D', packet()); break;
            case 5:
                frame('Y', below(4) ? qorval::agw::u32_data(below(12))
                                    : std::vector<std::uint8_t>{byte()});
                break;
            case 6: frame('C', text("*** CONNECTED With Station QQ9BBS-12\r")); break;
            case 7: frame('d', text("*** DISCONNECTED From Station QQ9BBS-12\r")); break;
            case 8:
                frame(pick({"R", "X", "G", "y", "U", "x", "?", "\x01"})[0], {byte(), byte()});
                break;
            case 9: frame('K', std::vector<std::uint8_t>(below(40), byte())); break;
            case 10: {
                for (unsigned k = below(40) + 1; k > 0; --k) out_.push_back(byte());
                break;
            }
            default: frame('D', std::vector<std::uint8_t>(below(3), byte())); break;
        }
    }

    std::vector<std::uint8_t> out_;
};

}  // namespace

int main(int argc, char** argv) {
    return replay::generated_inputs_main<Maker>(argc, argv, "fuzz_agw_replay", 5000,
                                                "fuzz-agw-failure.bin");
}
