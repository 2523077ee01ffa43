// SPDX-License-Identifier: MIT
// Fuzz target for what a KISS TNC can send: the KISS decoder, the AX.25
// frame decoder over it, and the data link that takes the frames, with
// timers going off between them.
//
// The first input byte picks the starting point:
//   bit 0     the link comes up by SABME (modulo 128, window 32) or by SABM
//             after a DM (modulo 8, window 7)
//   bits 1-3  how the bytes arrive: in pieces of 1, 2, 3, 7, 36, 37, 100 or
//             all at once
//   bits 4-6  how much time passes after each piece: 1, 10, 100, 1000,
//             3000, 10000, 30000 or 100000 ms
// The other bytes are what the TNC sends. While the link is up a packet is
// queued whenever it may be.
//
// Checked for every frame: it is never longer than the decoder's limit;
// sent again through the encoder it comes back as it was; an AX.25 frame
// that decodes has sequence numbers within its modulus and, built again
// from its fields, reads back the same. Checked of the link after every
// step: V(S), V(A), V(R) within the modulus, no more than k frames
// outstanding, every I-frame it sends numbered within its window and
// carrying V(R), no packet handed up longer than an I-frame may be, and a
// bounded number of frames sent for each thing that happened.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ax25/frame.h"
#include "ax25/link.h"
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

void check_ax25(const ax25::Frame& f, ax25::Modulus m) {
    const unsigned modulus = static_cast<unsigned>(m);
    if (f.ns >= modulus || f.nr >= modulus) finding("a sequence number beyond the modulus");
    if (f.type == ax25::Type::unknown) return;  // sent again only as its first byte
    const std::vector<std::uint8_t> again = ax25::encode(f, m);
    ax25::Frame back;
    if (ax25::decode(again.data(), again.size(), back, m) != ax25::Error::ok || !same(f, back))
        finding("an AX.25 frame built from its fields reads back otherwise");
    (void)ax25::trace_text(f);
}

// The link's end: what it sends is checked against its own variables.
class Checker : public ax25::LinkOutput {
public:
    ax25::DataLink* link = nullptr;
    unsigned sent_since_step = 0;

    void transmit(const ax25::Frame& f, std::span<const std::uint8_t> info) override {
        ++sent_since_step;
        const unsigned m = static_cast<unsigned>(link->modulus());
        if (f.nr != link->vr()) finding("a frame sent without V(R) as its N(R)");
        if (f.type == ax25::Type::I) {
            if (((f.ns - link->va()) & (m - 1)) >= link->window())
                finding("an I-frame sent outside the window");
            if (info.size() > ax25::max_info) finding("an I-frame longer than N1");
        }
        std::vector<std::uint8_t> bytes;
        ax25::encode_into(bytes, f, info, link->modulus());
        ax25::Frame back;
        if (ax25::decode(bytes.data(), bytes.size(), back, link->modulus()) != ax25::Error::ok)
            finding("the link sent a frame that does not decode");
    }
    void event(const ax25::LinkEvent& e) override {
        if (e.kind == ax25::LinkEvent::Kind::packet && e.data.size() > ax25::max_info)
            finding("a packet handed up longer than an I-frame may carry");
    }
};

void check_link(const ax25::DataLink& link, Checker& out) {
    const unsigned m = static_cast<unsigned>(link.modulus());
    if (link.vs() >= m || link.va() >= m || link.vr() >= m)
        finding("a state variable beyond the modulus");
    if (link.outstanding() > link.window()) finding("more frames outstanding than the window");
    if (link.window() >= m) finding("a window as large as the modulus");
    // A frame heard or a timer gives at most a window of frames again and
    // an answer or two.
    if (out.sent_since_step > link.window() + 3) finding("too many frames sent for one step");
    out.sent_since_step = 0;
}

ax25::Frame server_frame(ax25::Type type, bool pf) {
    ax25::Frame f;
    f.destination = *ax25::parse_address("QQ1ABC");
    f.source = *ax25::parse_address("QQ9BBS-12");
    f.type = type;
    f.role = ax25::Role::response;
    f.pf = pf;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::size_t pieces[] = {1, 2, 3, 7, 36, 37, 100, SIZE_MAX};
    static const std::uint32_t steps[] = {1, 10, 100, 1000, 3000, 10000, 30000, 100000};
    const std::size_t piece = pieces[(data[0] >> 1) & 7];
    const std::uint32_t step = steps[(data[0] >> 4) & 7];

    ax25::LinkSettings s;
    s.me = *ax25::parse_address("QQ1ABC");
    s.peer = *ax25::parse_address("QQ9BBS-12");
    s.window = 32;
    s.retries = 4;
    Checker out;
    ax25::DataLink link(s, out);
    out.link = &link;
    std::uint32_t now = 0;
    link.connect(now);
    if (data[0] & 1) link.received(server_frame(ax25::Type::DM, true), now);
    link.received(server_frame(ax25::Type::UA, true), now);
    check_link(link, out);

    const std::vector<std::uint8_t> packet(128, 0x55);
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
            if (r.command() != 0) continue;
            ax25::Frame f;
            if (ax25::decode(r.data.data(), r.data.size(), f, link.modulus()) != ax25::Error::ok)
                continue;
            check_ax25(f, link.modulus());
            link.received(f, now);
            check_link(link, out);
            while (link.may_queue()) {
                link.send(packet, now);
                check_link(link, out);
            }
        }
        at += n;
        now += step;
        link.tick(now);
        check_link(link, out);
    }
    return 0;
}
