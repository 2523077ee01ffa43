// SPDX-License-Identifier: MIT
// qorval: uploads files to a PACSAT file server through a TNC in host mode.
// main wires the real platform (serial line, clock, screen, sound) to the
// program and hands over to the start-up.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "console/plain_console.h"
#include "console/speaker_alsa.h"
#include "console/terminal_console.h"
#include "control/startup.h"
#include "tnc/serial_posix.h"

namespace {

std::unique_ptr<qorval::Console> make_console() {
    if (isatty(STDOUT_FILENO)) return std::make_unique<qorval::TerminalConsole>(stdout);
    return std::make_unique<qorval::PlainConsole>(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    qorval::install_signal_handlers();
    qorval::RealClock clock;
    clock.on_terminal_hang_up(qorval::terminal_hung_up);
    std::unique_ptr<qorval::Console> console = make_console();
    std::unique_ptr<qorval::Speaker> speaker = qorval::open_sound_device();
    // The serial device is opened by the start-up, from the configuration.
    qorval::Platform platform{nullptr, &clock, console.get(), speaker.get(), stdout};
    return qorval::qorval_main(argc, argv, platform);
}
