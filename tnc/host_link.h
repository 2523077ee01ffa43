// SPDX-License-Identifier: MIT
// The host-mode controller on a serial line as the program's link: the
// serial kit, the frame writer, the byte receiver, and the set-up and
// restore of the controller behind the Link interface (core/link.h).
//
// open() opens the port (inzcom), before a qorval.don an earlier run left
// is sent back; start() sets the controller up (InitTnc);
// close_up() is CloseUp. connect() and disconnect() queue the CO and DI
// command frames, ask_free_count() the ZF frame; send_packet() is asputb,
// and a packet may be queued while more than 255 bytes of the transmit
// buffer are free. poll() takes at most one received byte (RcvHostByte).
#pragma once

#include "core/link.h"

namespace qorval {

class HostLink : public Link {
public:
    void open();
    void start() override;
    [[noreturn]] void close_up(const char* farewell) override;
    void connect() override;
    void disconnect() override;
    bool may_queue() override;
    std::size_t send_packet(std::span<const std::uint8_t> packet, ByteCount count) override;
    void ask_free_count() override;
    bool poll(Arrival& got) override;
    LineStatus status() override;
    void report() override;
    void idle(std::uint32_t max_ms) override;
    std::uint64_t bytes_queued() override;
};

}  // namespace qorval
