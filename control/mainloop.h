// SPDX-License-Identifier: MIT
// The main loop and the connection state machine. Each pass: refresh the
// inactivity deadline after an event, the inactivity shutdown, clear the
// event, the first connection attempt, the status field, one key, the CTS
// wait outside state_connected, at most one received byte, the status field
// again, and the state machine acting on the event of the pass. After a
// pass with nothing to do the loop rests until the next of its deadlines:
// the inactivity limit once the server was heard, the engine's next
// free-count question, the screen's held output, without a folder watch the
// next look at the folder's stamp (in state_disconnected, where the
// end-of-work check runs), and at most a minute; the link ends the rest
// earlier for its own (see core/link.h), and any input, key, signal or
// change of the folder ends it at once. There is no tick: waiting for a
// satellite costs a wake a minute. The end-of-work check asks the list of
// waiting files that core/files keeps, so no pass reads the folder.
//
// Three habits keep every run moving towards its end: a status withdraws a
// pending connection attempt at most twice in a row (the third runs until
// the controller says whether the link came up); a link that came up
// counts as the server heard, so the inactivity limits hold from then on;
// and only the server refreshes those limits, never a link going up or
// down: three links in a row without progress (no file judged, no data of
// one acknowledged) or ended by the server's error end the run in order,
// as the limit does.
//
// The loop owns the run's state: it takes what the link took in (one
// Arrival a pass), shows its text, and sets the pass's event, sat_heard and
// the free count from it; a packet goes through HandleResponse, and the
// upload engine's step gets the event and the response and says whether
// to hang up and how far the inactivity deadline moves.
#pragma once

#include <cstdint>
#include <string>

#include "core/entry.h"  // shutdown_signal, which the loop reads each pass
#include "core/link.h"
#include "core/states.h"

namespace qorval {

// The loop's state, written only by the loop and read here by the tests and
// the fuzz target: the connection state, the pass's event, the event of the
// last pass that had one (prev_event), the inactivity deadline (tx_timeout),
// and whether the server has been heard (sat_heard).
State loop_state();
Event loop_event();
std::uint16_t loop_prev_event();
std::int32_t loop_tx_timeout();
bool loop_sat_heard();
// Whether the pass just run leaves the loop free to rest: it took nothing
// in, had no event and queued nothing.
bool loop_may_rest();

// Tests only, to begin in the middle of a run: the connection state as it
// would be, whether the first pass still makes its connection attempt, and
// whether the server was heard, with the inactivity deadline.
void loop_test_set_state(State s);
void loop_test_first_attempt(bool due);
void loop_test_inactivity(bool heard, std::int32_t deadline);

// The link the loop drives; attached once before the loop runs.
void mainloop_attach(Link* link);

// The one place where the connection state changes.
void enter_state(State next);
// Queues the disconnect command and waits for the link to go down.
void hang_up();

void mainloop_reset();
[[noreturn]] void MainLoop();
// One pass; the loop is `for (;;) MainPass();` with a rest of
// loop_rest_ms() after each pass that had nothing to do. Exposed for tests.
void MainPass();
std::uint32_t loop_rest_ms();
// The end of a run whose controller is gone (the line failed, or a command
// went unanswered): one line naming the device and `why`, on the screen and
// in the log, exit code 2. The controller cannot be given its settings back,
// so qorval.don stays for the next run and every file keeps its name.
[[noreturn]] void TncLost(const std::string& why);
void disconnect();

}  // namespace qorval
