// SPDX-License-Identifier: MIT
// What the entries of the station's programs (qorval, qorval-dl) do alike
// around their own work: the answer to help and --version, the signals that
// end a run in order, and whether a failure is printed again where errors
// are looked for.
#pragma once

#include <cstdio>

namespace qorval {

// Asked for help (--help, and -h, -?, /?, which would otherwise be read as
// unknown switches), prints `usage`; asked for --version, "<program>
// <version>"; either to the start-up output, and the run ends there (exit 0).
// Anything else it leaves to the caller.
void answer_help_or_version(const char* arg, const char* program, const char* usage);

// Set from a signal handler to the signal's number (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT): the next pass of the run's loop shuts down as on Esc, and the
// log names the signal. A plain object because a handler may touch nothing
// else; the handler is installed at start-up, so the flag is shared with it.
extern volatile int shutdown_signal;

// SIGINT, SIGTERM, SIGHUP and SIGQUIT end the run in order, as Esc does (the
// next pass of the loop sees them); SIGPIPE is ignored.
void install_signal_handlers();
// The terminal of standard input hung up: the run ends as on SIGHUP (the
// kernel sends that too, but only to a terminal's session).
void terminal_hung_up();

// Whether two streams write to different files (standard error is then read
// apart from what the program printed).
bool apart(std::FILE* a, std::FILE* b);

}  // namespace qorval
