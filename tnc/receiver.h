// The host-mode receiver: one byte per call, from the controller's stream
// to frames. Below state_connected every frame is text ending at its ETB;
// in state_connected frames carry FTL0 packets and end by the length in
// their header (and an unescaped ETB always ends a frame). Raises the status
// events, keeps zfree and hands complete packets to HandleResponse.
//
// The buffer d holds at most 255 stored bytes. A frame that would store a
// 256th byte is dropped, and the bytes up to and including the next
// unescaped ETB are skipped; the byte after that ETB starts a new header.
#pragma once

#include <cstdint>

namespace qorval {

extern int SatData_offset;
extern char host_stripped;
extern unsigned char SerialData;
extern int mystat;

// What one byte did to the frame being assembled.
enum class RxOutcome {
    more,         // header or payload byte stored; the frame goes on
    prompt,       // "cmd:" or "XX" frame dropped at its fourth payload byte
    status,       // status frame ended (below state_connected)
    free_count,   // free-count reply: zfree set
    echo,         // command echo dropped
    link_status,  // CONNECTED or DISCONNECTED text in state_connected
    packet,       // handed to HandleResponse; d still holds the packet
    dropped,      // unescaped ETB before the packet's length (state_connected)
    overflow,     // the frame outgrew d; skipping to the next unescaped ETB
    skipped,      // byte of an overlong frame, discarded
};

void receiver_reset();
// Takes one byte from the serial kit if there is one, then receive_byte.
// Returns true when a byte was taken.
bool RcvHostByte();
// One byte, as if just read from the line.
RxOutcome receive_byte(std::uint8_t byte);

}  // namespace qorval
