// SPDX-License-Identifier: MIT
// The upload engine: the ul_state machine that the connection state machine
// runs once per pass in state_connected. It picks the next file (.pul before
// .out), asks the server with UPLOAD_CMD, sends DATA from the server's offset
// paced by the link's room (may_queue) and, on a link that has one (the
// host-mode controller), the controller's free-buffer count, ends with
// DATA_END and renames the file by the outcome.
//
// It speaks to the server through the link it is attached to (core/link.h)
// and never to a controller directly. Each step gets the pass's event and,
// with a response event, the response (HandleResponse's result); what the
// step asks of the main loop comes back as a StepOutcome. The free count
// (zfree) comes from the link's free_count arrivals through take_free_count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/files.h"
#include "core/link.h"
#include "core/states.h"
#include "ftl0/response.h"

namespace qorval {

// The engine's state, written only by the engine and read here by the main
// loop (F9, the statistics of a lost link), the status field and the tests:
// the upload state, which kind of file is sent (pul: 'P' a .pul continued,
// 'O' an .out, 'R' asked again after a refusal, ' ' none), the file and where
// where it stands (-1: none open), the controller's free count, when it is
// next asked for, the bytes sent of the file, when its statistics began and
// ended, and the transmit buffer u that packets are built in.
UlState upload_ul_state();
char upload_pul();
const SearchRecord& upload_c_file();
long upload_position();
std::int16_t upload_zfree();
std::int32_t upload_timeout_zf();
std::uint32_t upload_total_bytes();
std::int64_t upload_start();
std::int64_t upload_stop();
const std::uint8_t* upload_u();

// Tests only, to begin in the middle of an upload: the upload state (in
// ul_data and ul_end a file is being sent, from offset 0), the file with its
// open descriptor (the engine closes it), and the statistics.
void upload_test_set_state(UlState s);
void upload_test_file(const std::string& name, int descriptor);
void upload_test_statistics(std::int64_t start, std::uint32_t file_bytes_sent);

// What one step asks of the main loop.
struct StepOutcome {
    bool hang_up = false;                    // give up the link
    std::optional<std::int32_t> tx_timeout;  // the inactivity deadline, pushed forward
    // A file the server took cannot be given its name here: no further file
    // may go, the run ends in order.
    bool end_run = false;
};

void upload_attach(Link* link);
void upload_reset();
// The link is up: the engine waits for the server's login response.
void upload_link_up();
// The controller's free count as the link reported it.
void take_free_count(int count);
// Whether a file waits to be uploaded (.pul, then .out, searched into c_file).
bool files_waiting();
// When the engine must take its next step though nothing arrives: while
// the free count holds the data back and the link has room, the time its
// next question is due (a deadline on the program's clock); none otherwise.
std::optional<std::int32_t> upload_deadline();
int StartUpload();
StepOutcome UploadStep(const Response& pass);
// The statistics of the file: the bytes of it this link sent, once each,
// and their rate since the go response; in the log and on the screen.
void PrtNbrBytes();
// The file being sent breaks off (its link went down, or the run ends): its
// statistics, and what the server holds of it by what the link took. Once
// for each go response; nothing while no file is being sent.
void upload_break_off();
// Dumps a packet (the one in u, as the engine calls it) to the console and
// the trace (debug only).
void DmpRqst(std::span<const std::uint8_t, 256> packet);

// The continue number read from a name ("1A2B.PUL" is 0x1A2B); lower-case
// hex letters count as their upper-case values, and a numbered name
// ("1A2B-1.PUL") ends its number at the '-'.
std::uint32_t continue_number(const char* name);

}  // namespace qorval
