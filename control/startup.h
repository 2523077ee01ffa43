// SPDX-License-Identifier: MIT
// The entry of the program. qorval_main runs the start-up in its order and
// then the main loop; every exit comes back here as ProgramExit, where the
// terminal, the serial port and the files are given back.
#pragma once

#include <cstdio>

namespace qorval {

class SerialDevice;
class Clock;
class Console;
class Speaker;
class Link;
namespace agw {
class Dialer;
}
namespace kiss {
class Line;
}

struct Platform {
    // The line to the controller; null: the serial device the configuration
    // names (DEVICE, or PORT), opened once the configuration is read.
    SerialDevice* serial;
    Clock* clock;
    Console* console;  // opened at the banner step
    Speaker* speaker;  // may be null
    std::FILE* out;    // start-up messages before the screen is set up
    // The way to a soundcard TNC (AGW in QORVAL.CFG); null: TCP.
    agw::Dialer* dialer = nullptr;
    // The way to a KISS TNC (KISS in QORVAL.CFG); null: its serial device
    // (the one above, if any) or TCP.
    kiss::Line* kiss_line = nullptr;
    // Standard error; null: stderr. A failure printed as plain lines (not
    // on a screen) goes here as well.
    std::FILE* err = nullptr;
};

int qorval_main(int argc, char** argv, Platform& platform);

// Wires `link` to the main loop, the upload engine and the status field
// (null: unwired).
void attach_link(Link* link);

}  // namespace qorval
