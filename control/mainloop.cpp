// STUB: to be replaced by the main loop work.
#include "control/mainloop.h"
#include "control/exit.h"
namespace qorval {
State state = state_disconnected;
Event event = event_none;
std::uint16_t prev_event = 0;
std::int32_t tx_timeout = 0;
int sat_heard = 0;
char first_time = 'Y';
std::uint8_t KbData = 0;
volatile int shutdown_signal = 0;
void mainloop_reset() {}
void MainLoop() { for (;;) MainPass(); }
void MainPass() { Exit(0); }
void ChkTimeOut(std::int32_t, const char*) {}
void disconnect() {}
}  // namespace qorval
