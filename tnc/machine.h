// SPDX-License-Identifier: MIT
// The machine a program of the station runs on, as its main wires it: the
// signals that end a run in order, the real clock (a hang-up of the
// terminal it watches ends the run as SIGHUP does) and the console on
// standard output, the screen on a terminal and plain lines otherwise.
#pragma once

#include <memory>

#include "console/console.h"
#include "tnc/serial_posix.h"

namespace qorval {

struct Machine {
    Machine();
    RealClock clock;
    std::unique_ptr<Console> console;
};

}  // namespace qorval
