// SPDX-License-Identifier: MIT
// The host-mode receiver: one byte per call, from the controller's stream
// to frames, and what each completed frame was as an Arrival (core/link.h).
// Below the connected framing every frame is text ending at its ETB; with
// it, frames carry FTL0 packets and end by the length in their header (and
// an unescaped ETB always ends a frame). The connected framing begins with
// a CONNECTED text and ends with a DISCONNECTED text, or when the link
// disconnects (receiver_connected(false)); the rules of the new framing
// apply from the next byte on.
//
// The frame buffer holds at most 255 stored bytes. A frame that would store
// a 256th byte is dropped, and the bytes up to and including the next
// unescaped ETB are skipped; the byte after that ETB starts a new header.
#pragma once

#include <cstdint>

#include "core/config.h"
#include "core/link.h"

namespace qorval {

// What one byte did to the frame being assembled.
enum class RxOutcome {
    more,         // header or payload byte stored; the frame goes on
    prompt,       // "cmd:" or "XX" frame dropped at its fourth payload byte
    status,       // text frame ended (below the connected framing)
    free_count,   // free-count reply: a free_count arrival
    echo,         // command echo dropped
    link_status,  // CONNECTED or DISCONNECTED text in the connected framing
    packet,       // a packet arrival, valid until the next byte
    dropped,      // unescaped ETB before the packet's length (connected framing)
    overflow,     // the frame outgrew the buffer; skipping to the next unescaped ETB
    skipped,      // byte of an overlong frame, discarded
};

void receiver_reset();
void receiver_connected(bool on);
bool receiver_is_connected();
// Takes one byte from the serial kit if there is one, then receive_byte.
// Returns true when a byte was taken.
bool RcvHostByte(Arrival& got, const Calls& calls);
// One byte, as if just read from the line. A status broadcast counts only
// in a text that begins with calls.bbscall, and is read for calls.mycall.
RxOutcome receive_byte(std::uint8_t byte, Arrival& got, const Calls& calls);
// The frame being assembled: its stored bytes and the buffer behind them.
int receiver_count();
const std::uint8_t* receiver_buffer();

}  // namespace qorval
