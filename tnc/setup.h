// Controller set-up and restore. InitTnc brings the controller to command
// mode, sends the fixed parameters, QORVAL.TNC and the calls, records the
// values it replaced in qorval.don and enters host mode. CloseUp leaves host
// mode, sends qorval.don back, deletes it, waits for silence, closes the
// port and ends the program with exit code 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qorval {

void InitTnc();
// Sends `file` line by line; each line waits at most room_wait_ms for room
// in the transmit buffer.
void sndfile(const char* file, std::uint32_t room_wait_ms = 120000);
[[noreturn]] void CloseUp(const char* s);

// One line of the settings capture, as read (LF not stored): the text to
// record in qorval.don, or nothing.
std::optional<std::string> examine_capture_line(std::string line);

}  // namespace qorval
