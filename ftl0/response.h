// SPDX-License-Identifier: MIT
// The server's responses: HandleResponse turns one complete packet into
// screen text, log lines and what the upload engine needs of it (the
// response's event and fields); PrintError reports an FTL0 error code in
// words. A new response type is a case here, an event in core/states and a
// step of the engine.
#pragma once

#include <cstdint>
#include <span>

#include "core/states.h"

namespace qorval {

struct Response {
    Event event = event_none;          // event_none: a packet the program does not read
    std::uint32_t server_file_no = 0;  // UL_GO_RESP
    std::uint32_t byte_offset = 0;     // UL_GO_RESP
    std::uint8_t code = 0;             // UL_ERROR_RESP and UL_NAK_RESP: the error code
};

// `packet`: header and body.
Response HandleResponse(std::span<const std::uint8_t> packet);
void PrintError(std::uint8_t ErrorCode);

// The error table: the screen text of a code (the log text differs only for
// unknown codes, which get a trailing blank there).
const char* error_text(std::uint8_t code);

}  // namespace qorval
