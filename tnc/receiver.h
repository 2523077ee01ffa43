// The host-mode receiver: one byte per call, from the controller's stream
// to frames. Below state_connected every frame is text ending at its ETB;
// in state_connected frames carry FTL0 packets and end by the length in
// their header (and an unescaped ETB always ends a frame). Raises the status
// events, keeps zfree and hands complete packets to HandleResponse.
#pragma once

#include <cstdint>

namespace qorval {

extern int SatData_offset;
extern char host_stripped;
extern unsigned char SerialData;
extern int mystat;

void receiver_reset();
// Steps 1 and 2: takes one byte from the serial kit if there is one, then
// receive_byte. Returns true when a byte was taken.
bool RcvHostByte();
// Steps 3 on: one byte, as if just read from the line.
void receive_byte(std::uint8_t byte);

}  // namespace qorval
