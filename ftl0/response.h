// The server's responses: HandleResponse turns the complete packet in d into
// screen text, log lines and one event for the upload engine; PrintError
// reports an FTL0 error code in words.
#pragma once

#include <cstdint>

namespace qorval {

void HandleResponse();
void PrintError(std::uint8_t ErrorCode);

// The error table: the screen text of a code (the log text differs only for
// unknown codes, which get a trailing blank there).
const char* error_text(std::uint8_t code);

}  // namespace qorval
