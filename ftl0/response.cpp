// SPDX-License-Identifier: MIT
#include "ftl0/response.h"

#include <ctime>
#include <string>

#include "console/console.h"
#include "console/sound.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/log.h"
#include "ftl0/packets.h"

namespace qorval {

namespace {

// Checks one FTL0 packet for length, prints and logs what it says, and returns its fields in a
// Response for the upload engine. HandleResponse rejects packets too short for their type, then
// hands the rest to one handler per type, which fills the same Response. The error and NAK
// handlers also pass their code to PrintError, which looks up its words in the table below. The
// table is ordered by error code starting at 1, so inserting or reordering entries changes what
// the codes mean.
const char* const known_errors[] = {
    "Ill Formed Command",
    "Bad Continue",
    "Server File System",
    "No such File Number",
    "Selection Empty ( 5 )",
    "Mandatory Field Missing",
    "No PFH",
    "Poorly Formed Selection",
    "Already Locked",
    "No such destination",
    "Selection Empty ( 11 )",
    "File Already Uploaded. Congratulations.",
    "No Room",
    "Bad Header",
    "Header Check",
    "Body Check",
};
constexpr unsigned known_error_count = sizeof known_errors / sizeof known_errors[0];

bool known_error(std::uint8_t code) { return code >= 1 && code <= known_error_count; }

void login_response(const std::uint8_t* d, Response& r) {
    std::string when = calendar_text(login_resp::login_time(d));
    // Without a newline, find returns npos and substr keeps the whole text.
    log_entry("Logged in on " + when.substr(0, when.find('\n')));  // without its newline
    cprintf("Logged in on %s", when.c_str());
    cprintf("\r\n");
    if (login_resp::SelectionActive(d)) cprintf("Selection List is active !\r\n");
    if (login_resp::HeaderPFH(d)) cprintf("PACSAT File Headers required.\r\n");
    cprintf("FTL0 Protocol Version %u.\r\n", login_resp::Version(d));
    r.event = event_login_resp;
}

void go_response(const std::uint8_t* d, Response& r) {
    unsigned long file_no = ul_go_resp::server_file_no(d);
    unsigned long offset = ul_go_resp::byte_offset(d);
    char line[80];
    // Even with both numbers at their 32-bit maximum the text takes 53 characters, so it fits in
    // the 80.
    format_into(line, sizeof line, "Uploading file %lX starting at offset %lu", file_no, offset);
    log_entry(line);
    cprintf("%s\r\n", line);
    r.event = event_ul_go_resp;
    r.server_file_no = ul_go_resp::server_file_no(d);
    r.byte_offset = ul_go_resp::byte_offset(d);
}

void error_response(const std::uint8_t* d, Response& r) {
    textcolor(4);
    log_entry("Upload not accepted by server");
    cprintf("Upload not accepted by server\r\n");
    r.event = event_ul_error_resp;
    r.code = ul_error_resp::err_code(d);
    PrintError(r.code);
}

// Takes no packet pointer because an acknowledgement has no fields to read.
void ack_response(Response& r) {
    textcolor(10);
    log_entry("File uploaded.");
    cprintf("File uploaded.\r\n");
    zone(1);
    r.event = event_ul_ack_resp;
}

void nak_response(const std::uint8_t* d, Response& r) {
    textcolor(4);
    log_entry("Received NAK");
    cprintf("Received NAK\r\n");
    r.event = event_ul_nak_resp;
    // The first body byte, right after the two-byte header.
    r.code = d[2];
    PrintError(r.code);
}

}  // namespace

const char* error_text(std::uint8_t code) {
    // Code 1 is entry 0 and code 16 the last, "Body Check"; 0 and 17 upwards are unknown.
    return known_error(code) ? known_errors[code - 1] : "Unknown Error :";
}

void PrintError(std::uint8_t ErrorCode) {
    // The log line follows the caller's own line, so it has no time prefix.
    // Unknown codes carry a trailing blank in the log only.
    const char* text = error_text(ErrorCode);
    log_stream->printf("%s%s (%d)\n", text, known_error(ErrorCode) ? "" : " ", ErrorCode);
    cprintf("%s (%d)\r\n", text, ErrorCode);
    log_stream->flush();
}

namespace {

// The body bytes each response's fields take. A shorter response would be
// read from the bytes the previous frame left in the buffer.
unsigned fields_length(unsigned type) {
    switch (type) {
        case LOGIN_RESP: return 5;
        case UL_GO_RESP: return 8;
        case UL_ERROR_RESP:
        case UL_NAK_RESP: return 1;
        // Zero lets acknowledgements and unknown types through on the header alone.
        default: return 0;
    }
}

}  // namespace

Response HandleResponse(std::span<const std::uint8_t> packet) {
    Response r;
    const std::uint8_t* d = packet.data();
    // The order matters: the type can be read only once the header is known to be there. Both the
    // bytes received and the length the header declares must cover the fields, so a go response
    // needs 10 bytes in all and a declared length of at least 8.
    if (packet.size() < SIZE_OF_PREFIX ||
        packet.size() < SIZE_OF_PREFIX + fields_length(ftl0_type(d)) ||
        ftl0_length(d) < fields_length(ftl0_type(d))) {
        if (tracing()) {
            debug_stream->printf("Response dropped : shorter than its fields\n");
            debug_stream->flush();
        }
        // Still event_none, so the engine sees no response, and the text colour is untouched.
        return r;
    }
    textcolor(14);
    switch (ftl0_type(d)) {
        case LOGIN_RESP: login_response(d, r); break;
        case UL_GO_RESP: go_response(d, r); break;
        case UL_ERROR_RESP: error_response(d, r); break;
        case UL_ACK_RESP: ack_response(r); break;
        case UL_NAK_RESP: nak_response(d, r); break;
        default: break;  // packets the program does not read are consumed silently
    }
    // Undoes the colour set above or by a handler, so later text is not tinted.
    textcolor(7);
    return r;
}

}  // namespace qorval
