// Controller set-up and restore. InitTnc brings the controller to command
// mode, sends the fixed parameters, QORVAL.TNC and the calls, records the
// values it replaced in qorval.don and enters host mode. CloseUp leaves host
// mode, sends qorval.don back, deletes it, waits for silence, closes the
// port and ends the program with exit code 0.
#pragma once

#include <optional>
#include <string>

namespace qorval {

void InitTnc();
void sndfile(const char* file);
[[noreturn]] void CloseUp(const char* s);

// One line of the settings capture, as read (LF not stored): the text to
// record in qorval.don, or nothing.
std::optional<std::string> examine_capture_line(std::string line);

}  // namespace qorval
