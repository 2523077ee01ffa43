// SPDX-License-Identifier: MIT
#include "tnc/machine.h"

#include <unistd.h>

#include <cstdio>

#include "console/plain_console.h"
#include "console/terminal_console.h"
#include "core/entry.h"

namespace qorval {

Machine::Machine() {
    install_signal_handlers();
    clock.on_terminal_hang_up(terminal_hung_up);
    if (isatty(STDOUT_FILENO))
        console = std::make_unique<TerminalConsole>(stdout);
    else
        console = std::make_unique<PlainConsole>(stdout);
}

}  // namespace qorval
