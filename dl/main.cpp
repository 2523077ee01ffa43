// SPDX-License-Identifier: MIT
// qorval-dl: the download station beside qorval. main wires the real
// platform (clock, screen) to the program.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "console/plain_console.h"
#include "console/terminal_console.h"
#include "control/startup.h"
#include "dl/program.h"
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
    qorval::dl::Platform platform{&clock, console.get(), stdout};
    return qorval::dl::dl_main(argc, argv, platform);
}
