// The main loop and the connection state machine. Each pass: refresh the
// inactivity deadline after an event, the inactivity shutdown, clear the
// event, the first connection attempt, the status field, one key, the CTS
// wait outside state_connected, at most one received byte, the status field
// again, and the state machine acting on the event of the pass. A pass with
// nothing to do waits briefly on the line and the keyboard, so the loop does
// not burn a core; and the end-of-work check reads the folder only when its
// answer can have changed (the link went down, a file was renamed here, or a
// second on, the folder's time moved), not on every idle pass.
//
// The loop owns the run's state: it takes what the link took in (one
// Arrival a pass), shows its text, and sets the pass's event, sat_heard and
// the free count from it; a packet goes through HandleResponse, and the
// upload engine's step gets the event and the response and says whether
// to hang up and how far the inactivity deadline moves.
#pragma once

#include <cstdint>
#include <string>

#include "core/link.h"
#include "core/states.h"

namespace qorval {

extern State state;
extern Event event;
extern std::uint16_t prev_event;
extern std::int32_t tx_timeout;
extern int sat_heard;
extern char first_time;
extern std::uint8_t KbData;

// Set from a signal handler (SIGINT, SIGTERM, SIGHUP, SIGQUIT): the next pass shuts
// down as on Esc.
extern volatile int shutdown_signal;

// The link the loop drives; attached once before the loop runs.
void mainloop_attach(Link* link);

// The one place where the connection state changes.
void enter_state(State next);
// Queues the disconnect command and waits for the link to go down.
void hang_up();

void mainloop_reset();
[[noreturn]] void MainLoop();
// One pass; the loop is `for (;;) MainPass();`. Exposed for tests.
void MainPass();
// The end of a run whose controller is gone (the line failed, or a command
// went unanswered): one line naming the device and `why`, on the screen and
// in the log, exit code 2. The controller cannot be given its settings back,
// so qorval.don stays for the next run and every file keeps its name.
[[noreturn]] void TncLost(const std::string& why);
void disconnect();

}  // namespace qorval
