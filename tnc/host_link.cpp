// SPDX-License-Identifier: MIT
#include "tnc/host_link.h"

#include <algorithm>

#include "core/clock.h"
#include "core/config.h"
#include "core/exit.h"
#include "tnc/frames.h"
#include "tnc/receiver.h"
#include "tnc/serial.h"
#include "tnc/setup.h"

namespace qorval {

namespace {
// A DATA packet is prepared only while the transmit buffer has more room
// than this, so a whole frame goes in without waiting.
constexpr int txfree_needed = 255;
// Packets sent between two looks at what has left the line.
constexpr std::size_t look_every = 32;
// Lines that can change are looked at this often while the loop rests, so
// the status field and the wait for CTS see a change within it.
constexpr std::uint32_t line_look_ms = 1000;
}  // namespace

void HostLink::open() {
    set_port_byte(settings_.dspport);
    on_exit_cleanup(serial_release);
    inzcom(settings_.serial, settings_.dspport);
}

void HostLink::start() { InitTnc(settings_.calls, settings_.dspport); }

void HostLink::close_up(const char* farewell) { CloseUp(farewell); }

void HostLink::connect() {
    build_connect(settings_.calls.bbscall);
    send_command(qorval::connect());
}

void HostLink::disconnect() {
    send_command(di());
    receiver_connected(false);
}

bool HostLink::may_queue() { return gettxfree(settings_.serial.port) > txfree_needed; }

std::size_t HostLink::send_packet(std::span<const std::uint8_t> packet, ByteCount count) {
    const int sent =
        asputb(settings_.serial.port, packet.data(), static_cast<unsigned>(packet.size()), count);
    ends_.push_back(serial_queued());
    // Looked at now and then, so the list stays short on a long file.
    if (ends_.size() >= look_every) take_sent();
    return static_cast<std::size_t>(sent);
}

void HostLink::ask_free_count() { send_command(zf()); }

void HostLink::take_sent() {
    // A frame being read, or the next byte waiting, may be the report that
    // the link had ended before: only what left the line before it counts.
    take_sent(receiver_count() > 0 ? left_at_frame_ : serial_left_before_unread());
}

void HostLink::take_sent(std::uint64_t left) {
    if (!up_) return;
    while (!ends_.empty() && ends_.front() <= left) {
        ends_.pop_front();
        ++taken_;
    }
}

std::uint64_t HostLink::packets_taken() {
    take_sent();
    return taken_;
}

bool HostLink::poll(Arrival& got) {
    // A frame's first byte: what had left the line when it came in went
    // before whatever the frame reports.
    const bool between_frames = receiver_count() == 0;
    const bool took = RcvHostByte(got, settings_.calls);
    if (took && between_frames) left_at_frame_ = serial_left_when_read_came();
    switch (got.kind) {
        case Arrival::Kind::link_up:
            up_ = true;
            ends_.clear();
            taken_ = 0;
            break;
        case Arrival::Kind::link_down:
            // The link had ended when the controller began to say so; what
            // left the line after that reached no server.
            take_sent(left_at_frame_);
            up_ = false;
            break;
        default: break;
    }
    return took;
}

LineStatus HostLink::status() {
    const unsigned lines = serial_lines();
    return {(lines & modem_cts) != 0, (lines & modem_dsr) != 0, (lines & modem_dcd) != 0};
}

void HostLink::report() { PrtComSts(); }

void HostLink::idle(std::uint32_t max_ms) {
    // The receiver learns of an overdue answer only in a pass.
    std::uint32_t ms = max_ms;
    if (const auto due = answer_due()) ms = std::min(ms, ms_until_passed(ElapsedTime(), *due));
    if (!serial_lines_can_change()) return serial_idle(ms);
    // Modem lines change without a byte to end the wait: they are looked
    // at every second of the rest, which ends when they changed, and early
    // for whatever ended a wait early (input, a key, a signal, room).
    const unsigned lines = serial_lines();
    const std::uint32_t start = ElapsedTime();
    for (std::uint32_t gone = 0; gone < ms; gone = ElapsedTime() - start) {
        const std::uint32_t step = std::min(ms - gone, line_look_ms);
        const std::uint32_t before = ElapsedTime();
        serial_idle(step);
        if (ElapsedTime() - before < step || serial_lines() != lines) return;
    }
}

std::uint64_t HostLink::bytes_queued() { return serial_queued(); }

}  // namespace qorval
