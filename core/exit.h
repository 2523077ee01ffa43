// SPDX-License-Identifier: MIT
// Every end of the program goes through Exit(). It throws ProgramExit, which
// the entry (qorval_main) catches: there the terminal is given back, the
// serial port released and the files closed, and the code is returned to the
// operating system. Tests run whole scenarios in-process and read the code
// from the same exception, or in a child process through the real main().
//
// Exit codes: 0 orderly end (CloseUp), 1 start-up failure, 2 a wait on the
// controller passed its deadline (ChkTimeOut), 3 a failed consistency check.
#pragma once

#include <cstdio>
#include <string>

namespace qorval {

using CleanupFn = void (*)();

struct ProgramExit {
    int code;
};

// Text shown again on the plain terminal after the screen has been given
// back, so the operator still reads why the program ended: the closing
// message of an orderly end, or the line of a failure. The entry writes a
// failure's last words to the log as its last entry, unless they are there
// already (log_reason). Global because a failure in any layer sets them
// just before Exit, and the entry reads them once the stack has unwound.
extern std::string last_words;

// What became of the run's files is told once, before the run's last words:
// in the window ahead of the close-up and of a failure's line, in the log
// ahead of its last entry. The entry sets what tells it. An orderly end
// names its reason first (summary_reason); the close-up tells the summary
// once the link has let go of the data (what it took is known then), and
// the reason follows it in the log. A failure tells the summary before its
// own words; the entry calls tell_summary() once more for an end that had
// nothing to tell (it then does nothing).
void on_summary(CleanupFn fn);
void summary_reason(const std::string& why);
// The orderly end's reason ("" for a failure), kept once told: the terminal
// shows it before the closing message.
const std::string& ending_reason();
void tell_summary();

// The messages written before the screen is up go here (standard output,
// or what the entry was given). Global because a start-up failure in any
// layer prints here before the console is up.
extern std::FILE* startup_out;

[[noreturn]] void Exit(int code);

// The consistency check of the Conventions: gives back the terminal first,
// then "Assertion failed: <expr>, file qorval, line <line>" and "Abnormal
// program termination" on standard error, exit code 3.
[[noreturn]] void AssertFailed(const char* expr, int line);
// What gives the terminal back, set once the screen is up.
void on_assert_restore(CleanupFn fn);

// Runs at every exit, in reverse order of registration: the console, the
// serial port and the files register what gives their resources back.
void on_exit_cleanup(CleanupFn fn);
void run_exit_cleanup();

}  // namespace qorval
