// SPDX-License-Identifier: MIT
// The simulated KISS TNC served over TCP on 127.0.0.1, in real time, its
// air joined to the simulated satellite: what `qorval-sim --kiss PORT`
// runs. One client at a time. SIGUSR1 mutes the air, SIGUSR2 gives it
// back (the flag `mute` the signal handlers set); the air can also be
// muted for mute_for_ms from mute_at_ms on.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/kiss_tnc.h"
#include "sim/satellite.h"

namespace qorval::sim {

struct KissServeOptions {
    std::uint64_t mute_at_ms = 0;  // 0: never
    std::uint64_t mute_for_ms = 0;
};

// `say(who, what)` gets every line of the log; the loop ends when `stop`
// becomes non-zero. Returns 0, or 1 when the port cannot be listened on.
int serve_kiss(int port, KissTncOptions tnc, KissServeOptions faults, ServerOptions server,
               const std::function<void(const std::string&, const std::string&)>& say,
               const volatile std::sig_atomic_t& mute, const volatile std::sig_atomic_t& stop);

}  // namespace qorval::sim
