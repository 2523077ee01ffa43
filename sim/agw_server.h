// SPDX-License-Identifier: MIT
// The simulated soundcard TNC served over TCP on 127.0.0.1, in real time,
// in front of the simulated satellite: what `qorval-sim --agw PORT` runs.
// One client at a time (a second one is told nothing and closed); when a
// client goes, the TNC forgets it and waits for the next.
#pragma once

#include <csignal>
#include <functional>
#include <string>

#include "sim/satellite.h"
#include "sim/soundcard_tnc.h"

namespace qorval::sim {

// `say(who, what)` gets every line of the log; the loop ends when `stop`
// becomes non-zero. Returns 0, or 1 when the port cannot be listened on.
int serve_agw(int port, SoundcardOptions tnc, ServerOptions server,
              const std::function<void(const std::string&, const std::string&)>& say,
              const volatile std::sig_atomic_t& stop);

}  // namespace qorval::sim
