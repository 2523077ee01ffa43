// The upload engine: the ul_state machine that the connection state machine
// runs once per pass in state_connected. It picks the next file (.pul before
// .out), asks the server with UPLOAD_CMD, sends DATA from the server's offset
// paced by the transmit buffer and the controller's free-buffer count, ends
// with DATA_END and renames the file by the outcome.
//
// It speaks to the server through the link it is attached to (core/link.h)
// and never to a controller directly. Each step gets the pass's event and,
// with a response event, the response (HandleResponse's result); what the
// step asks of the main loop comes back as a StepOutcome. The free count
// (zfree) comes from the link's free_count arrivals through take_free_count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "core/files.h"
#include "core/link.h"
#include "core/states.h"
#include "ftl0/response.h"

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

// What one step asks of the main loop.
struct StepOutcome {
    bool hang_up = false;                    // give up the link
    std::optional<std::int32_t> tx_timeout;  // the inactivity deadline, pushed forward
};

void upload_attach(Link* link);
void upload_reset();
// The controller's free count as the link reported it.
void take_free_count(int count);
// Whether a file waits to be uploaded (.pul, then .out, searched into c_file).
bool files_waiting();
int StartUpload();
StepOutcome UploadStep(const Response& pass);
void PrtNbrBytes();
// Dumps the packet in u to the console and the trace (debug only).
void DmpRqst();

// The continue number read from a name ("1A2B.PUL" is 0x1A2B); lower-case
// hex letters count as their upper-case values, and a numbered name
// ("1A2B-1.PUL") ends its number at the '-'.
std::uint32_t continue_number(const char* name);

}  // namespace qorval
