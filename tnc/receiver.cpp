// STUB: to be replaced by the receiver work.
#include "tnc/receiver.h"
namespace qorval {
int SatData_offset = 0;
char host_stripped = 'N';
unsigned char SerialData = 0;
int mystat = 0;
void receiver_reset() {}
bool RcvHostByte() { return false; }
void receive_byte(std::uint8_t) {}
}  // namespace qorval
