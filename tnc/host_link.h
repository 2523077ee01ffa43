// SPDX-License-Identifier: MIT
// The host-mode controller on a serial line as the program's link: the
// serial kit, the frame writer, the byte receiver, and the set-up and
// restore of the controller behind the Link interface (core/link.h).
//
// The link is made with its own settings: the serial line, the calls and
// the radio port. open() opens the port (inzcom), before a qorval.don an earlier run left
// is sent back; start() sets the controller up (InitTnc);
// close_up() is CloseUp. connect() and disconnect() queue the CO and DI
// command frames, ask_free_count() the ZF frame; send_packet() is asputb,
// and a packet may be queued while more than 255 bytes of the transmit
// buffer are free. poll() takes at most one received byte (RcvHostByte).
//
// A packet counts as taken once its last byte has left the serial line
// while the link was up: the controller has it then, and nothing later
// tells more. The link ended, as far as the line can tell, when the first
// byte of the controller's DISCONNECTED text was read (the receiver takes
// one byte a pass, while packets go on leaving the line). Where each packet
// ends in the bytes queued is kept until then, so the list is as long as
// the packets still in the transmit buffer and the device.
//
// idle() rests on the line (serial_idle) until the loop's deadline or an
// answer the controller owes falls overdue; on a line whose modem lines can
// change it looks at them every second and ends the rest when they did.
#pragma once

#include <cstdint>
#include <deque>

#include "core/config.h"
#include "core/link.h"

namespace qorval {

struct HostSettings {
    SerialSettings serial;
    Calls calls;
    int dspport = 1;  // the controller's radio port, 1 or 2
};

class HostLink : public Link {
public:
    explicit HostLink(HostSettings settings = {}) : settings_(std::move(settings)) {}

    void open();
    void start() override;
    [[noreturn]] void close_up(const char* farewell) override;
    void connect() override;
    void disconnect() override;
    bool may_queue() override;
    std::size_t send_packet(std::span<const std::uint8_t> packet, ByteCount count) override;
    bool has_free_count() const override { return true; }
    void ask_free_count() override;
    std::uint64_t packets_taken() override;
    bool poll(Arrival& got) override;
    LineStatus status() override;
    void report() override;
    void idle(std::uint32_t max_ms) override;
    std::uint64_t bytes_queued() override;

private:
    // Moves the packets whose last byte has left the line (by `left`, or
    // before whatever the controller said since) to the count.
    void take_sent(std::uint64_t left);
    void take_sent();

    HostSettings settings_;
    bool up_ = false;
    std::uint64_t left_at_frame_ = 0;  // serial_left() at the first byte of the last frame read
    std::deque<std::uint64_t> ends_;   // serial_queued() after each packet not yet taken
    std::uint64_t taken_ = 0;
};

}  // namespace qorval
