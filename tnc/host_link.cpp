// SPDX-License-Identifier: MIT
#include "tnc/host_link.h"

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
}  // namespace

void HostLink::open() {
    on_exit_cleanup(serial_release);
    inzcom();
}

void HostLink::start() { InitTnc(); }

void HostLink::close_up(const char* farewell) { CloseUp(farewell); }

void HostLink::connect() {
    build_connect();
    send_command(qorval::connect());
}

void HostLink::disconnect() {
    send_command(di());
    receiver_connected(false);
}

bool HostLink::may_queue() { return gettxfree(port) > txfree_needed; }

std::size_t HostLink::send_packet(std::span<const std::uint8_t> packet, ByteCount count) {
    return static_cast<std::size_t>(
        asputb(port, packet.data(), static_cast<unsigned>(packet.size()), count));
}

void HostLink::ask_free_count() { send_command(zf()); }

bool HostLink::poll(Arrival& got) { return RcvHostByte(got); }

LineStatus HostLink::status() {
    return {_isstat(port, 0, 5) != 0, _isstat(port, 0, 6) != 0, _isstat(port, 0, 7) != 0};
}

void HostLink::report() { PrtComSts(); }

void HostLink::idle(std::uint32_t max_ms) { serial_idle(max_ms); }

std::uint64_t HostLink::bytes_queued() { return serial_queued(); }

}  // namespace qorval
