// The upload engine: the ul_state machine that the connection state machine
// runs once per pass in state_connected. It picks the next file (.pul before
// .out), asks the server with UPLOAD_CMD, sends DATA from the server's offset
// paced by the transmit buffer and the controller's free-buffer count, ends
// with DATA_END and renames the file by the outcome.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/files.h"
#include "core/states.h"

namespace qorval {

extern UlState ul_state;
extern char pul;
extern SearchRecord c_file;
extern std::FILE* stream;
extern std::int16_t zfree;
extern std::int32_t timeout_zf;
extern std::uint32_t total_bytes;
extern std::int64_t start;
extern std::int64_t stop;

void upload_reset();
int StartUpload();
void UploadStep();
void PrtNbrBytes();

// The continue number read from a name ("1A2B.PUL" is 0x1A2B); lower-case
// hex letters count as their upper-case values, and a numbered name
// ("1A2B-1.PUL") ends its number at the '-'.
std::uint32_t continue_number(const char* name);

}  // namespace qorval
