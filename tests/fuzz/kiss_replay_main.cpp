// SPDX-License-Identifier: MIT
// The KISS fuzz target without libFuzzer: a fixed number of inputs made from
// a fixed seed out of KISS-frame-like pieces (AX.25 frames of every kind and
// both moduli, mostly the server's to us with sequence numbers near the
// window, and between other calls; status broadcasts, commands of other
// ports, escapes true and false, frames too long, stray FENDs and noise),
// so a plain test run is a short fuzz run that gives the same result every
// time.
//
//   fuzz_kiss_replay [--count N] [--seed S]
//
// An input that fails a check aborts the program; the abort handler leaves
// the input in fuzz-kiss-failure.bin in the folder the program was started in.

#include <cstdint>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "kiss/framing.h"
#include "replay_kit.h"

namespace {

using namespace qorval;

class Maker : replay::Dice {
public:
    using Dice::Dice;

    std::vector<std::uint8_t> input() {
        return pieces(out_, 24, [this] { piece(); });
    }

private:
    ax25::Address address() {
        static const char* const calls[] = {"QQ9BBS-12", "QQ1ABC", "QQ8XYZ", "BBSTAT", "A-15"};
        return *ax25::parse_address(pick(calls));
    }

    // Mostly a number near the window's, now and then any.
    std::uint8_t number() { return static_cast<std::uint8_t>(below(4) ? below(40) : byte()); }

    std::vector<std::uint8_t> ax25_frame() {
        static const ax25::Type types[] = {
            ax25::Type::I,    ax25::Type::RR, ax25::Type::RNR,  ax25::Type::REJ,  ax25::Type::SREJ,
            ax25::Type::UA,   ax25::Type::DM, ax25::Type::DISC, ax25::Type::SABM, ax25::Type::SABME,
            ax25::Type::FRMR, ax25::Type::UI, ax25::Type::XID,  ax25::Type::TEST};
        ax25::Frame f;
        // Mostly the server's frames to us, which the link takes.
        const bool ours = below(4) != 0;
        f.destination = ours ? *ax25::parse_address("QQ1ABC") : address();
        f.source = ours ? *ax25::parse_address("QQ9BBS-12") : address();
        for (unsigned k = below(8) == 0 ? below(3) : 0; k > 0; --k)
            f.digipeaters.push_back(address());
        f.type = types[below(sizeof types / sizeof types[0])];
        f.role = static_cast<ax25::Role>(below(3));
        f.pf = below(2);
        f.ns = number();
        f.nr = number();
        f.pid = below(4) ? ax25::pid_none : byte();
        std::vector<std::uint8_t> info(below(3) ? below(20) : below(300), byte());
        std::vector<std::uint8_t> b;
        ax25::encode_into(b, f, info,
                          below(2) ? ax25::Modulus::eight : ax25::Modulus::one_two_eight);
        if (below(6) == 0) b[b.size() > 14 ? 14 : 0] = byte();  // another control byte
        if (below(8) == 0) b.resize(below(static_cast<unsigned>(b.size()) + 1));
        return b;
    }

    void kiss_frame(std::uint8_t type, const std::vector<std::uint8_t>& data) {
        kiss::encode_into(out_, type, data);
        switch (below(16)) {
            case 0: out_.pop_back(); break;  // no closing FEND
            case 1: out_.push_back(kiss::fend); break;
            case 2:
                out_.insert(out_.end() - 1, {kiss::fesc, byte()});  // an escape gone wrong
                break;
            default: break;
        }
    }

    void piece() {
        switch (below(12)) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
                kiss_frame(kiss::type_byte(below(8) ? 0 : below(16), kiss::Command::data),
                           ax25_frame());
                break;
            case 5:
                kiss_frame(static_cast<std::uint8_t>(below(8) == 0 ? byte() : 1 + below(6)),
                           {byte()});
                break;
            case 6: {
                std::vector<std::uint8_t> d(below(2000), byte());
                kiss_frame(0, d);
                break;
            }
            case 7:
                for (unsigned k = below(40) + 1; k > 0; --k) out_.push_back(byte());
                break;
            case 8:
                for (unsigned k = below(4) + 1; k > 0; --k) out_.push_back(kiss::fend);
                break;
            case 9: out_.insert(out_.end(), {kiss::fesc, byte()}); break;
            default: {
                const std::string status = below(2) ? "Open: A QQ1ABC" : "Full: A";
                kiss_frame(0, ax25::encode_ui(
                                  *ax25::parse_address("QQ9BBS-12"), *ax25::parse_address("BBSTAT"),
                                  std::vector<std::uint8_t>(status.begin(), status.end())));
                break;
            }
        }
    }

    std::vector<std::uint8_t> out_;
};

}  // namespace

int main(int argc, char** argv) {
    return replay::generated_inputs_main<Maker>(argc, argv, "fuzz_kiss_replay", 5000,
                                                "fuzz-kiss-failure.bin");
}
