// SPDX-License-Identifier: MIT
// Controller set-up and restore. InitTnc brings the controller to command
// mode and sends the fixed parameters, QORVAL.TNC, the calls and RESTART
// one command at a time: each command's answer is read up to the next
// prompt, its "NAME was OLD" report stored in qorval.don (synced) before
// the next command goes, and any other report told as an error of that
// line. Then it enters host mode. A controller that answers nothing ends
// the start-up before host mode. CloseUp tells the run's summary
// (core/exit.h), lets the frames still queued leave whole (so that its one
// HON starts on a frame boundary), leaves host mode, sends qorval.don back,
// waits for the controller's prompt after each
// line, deletes it, waits for silence, closes the port and ends the program
// with exit code 0. A controller that gives no prompts ends the run as a lost
// one (exit 2) with qorval.don kept for the next run's start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/config.h"

namespace qorval {

// The calls go to the controller as MYCALL and MFROM for radio port
// `dspport`.
void InitTnc(const Calls& calls, int dspport);
// Sends `file` line by line; each line waits at most room_wait_ms for room
// in the transmit buffer. Returns how many lines went out.
std::size_t sndfile(const char* file, std::uint32_t room_wait_ms = 120000);
[[noreturn]] void CloseUp(const char* s);

// Whether an earlier run left qorval.don (its settings never given back).
bool settings_left();
// Gives those settings back to the controller and deletes qorval.don, as
// the orderly end does; the start-up calls it before anything else reaches
// the controller, whatever the run finds afterwards.
void restore_left_settings();

// One line of the settings capture, as read (LF not stored): the text to
// record in qorval.don, or nothing.
std::optional<std::string> examine_capture_line(std::string line);

}  // namespace qorval
