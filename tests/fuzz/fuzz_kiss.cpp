// SPDX-License-Identifier: MIT
// Fuzz target for what a KISS TNC can send: the KISS decoder and the AX.25
// frame decoder over it.
//
// The first input byte picks the starting point:
//   bit 0     the modulus the frames are read with: 8 or 128
//   bits 1-3  how the bytes arrive: in pieces of 1, 2, 3, 7, 36, 37, 100 or
//             all at once
// The other bytes are what the TNC sends.
//
// Checked for every frame: it is never longer than the decoder's limit; sent
// again through the encoder it comes back as it was; an AX.25 frame that
// decodes has sequence numbers within its modulus and, built again from its
// fields, reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ax25/frame.h"
#include "kiss/framing.h"

namespace {

using namespace qorval;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_kiss: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

void check_kiss(const kiss::Received& r) {
    if (r.data.size() + 1 > kiss::max_frame) finding("a frame longer than the limit");
    const std::vector<std::uint8_t> again = kiss::encode(r.type, r.data);
    kiss::Decoder d;
    kiss::Received back;
    std::size_t taken = 0;
    if (d.feed(again.data(), again.size(), taken, back) != kiss::Decoder::Result::frame ||
        taken != again.size() || back.type != r.type || back.data != r.data)
        finding("a frame encoded again does not come back as it was");
}

bool same(const ax25::Frame& a, const ax25::Frame& b) {
    return a.destination == b.destination && a.source == b.source &&
           a.digipeaters == b.digipeaters && a.role == b.role && a.type == b.type && a.pf == b.pf &&
           a.ns == b.ns && a.nr == b.nr && a.has_pid == b.has_pid &&
           (!a.has_pid || a.pid == b.pid) && a.info == b.info;
}

void check_ax25(const std::vector<std::uint8_t>& data, ax25::Modulus m) {
    ax25::Frame f;
    if (ax25::decode(data.data(), data.size(), f, m) != ax25::Error::ok) return;
    const unsigned modulus = static_cast<unsigned>(m);
    if (f.ns >= modulus || f.nr >= modulus) finding("a sequence number beyond the modulus");
    if (f.type == ax25::Type::unknown) return;  // sent again only as its first byte
    const std::vector<std::uint8_t> again = ax25::encode(f, m);
    ax25::Frame back;
    if (ax25::decode(again.data(), again.size(), back, m) != ax25::Error::ok || !same(f, back))
        finding("an AX.25 frame built from its fields reads back otherwise");
    (void)ax25::trace_text(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::size_t pieces[] = {1, 2, 3, 7, 36, 37, 100, SIZE_MAX};
    const ax25::Modulus m = (data[0] & 1) ? ax25::Modulus::one_two_eight : ax25::Modulus::eight;
    const std::size_t piece = pieces[(data[0] >> 1) & 7];
    kiss::Decoder decoder;
    kiss::Received r;
    for (std::size_t at = 1; at < size;) {
        const std::size_t n = std::min(piece, size - at);
        for (std::size_t used = 0; used < n;) {
            std::size_t taken = 0;
            const auto result = decoder.feed(data + at + used, n - used, taken, r);
            used += taken;
            if (result != kiss::Decoder::Result::frame) continue;
            check_kiss(r);
            if (r.command() == 0) check_ax25(r.data, m);
        }
        at += n;
    }
    return 0;
}
