// SPDX-License-Identifier: MIT
#include "tnc/receiver.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "console/screen.h"
#include "core/config.h"
#include "core/exit.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/status.h"
#include "tnc/frames.h"
#include "tnc/serial.h"

namespace qorval {

namespace {

// The frame being assembled: its bytes with a NUL behind the last stored
// one, so that it can always be read as a text.
std::uint8_t d[256];
int SatData_offset = 0;
char host_stripped = 'N';
unsigned char SerialData = 0;
int mystat = 0;
// Connected framing: frames carry FTL0 packets.
bool connected = false;

// Stored bytes d can hold; the NUL behind them takes the last place.
constexpr int d_room = sizeof d - 1;

// The last stored byte is a DLE that came as an escape byte.
bool escape_mark = false;
// An overlong frame is being skipped, and whether the last skipped byte was
// a DLE that escapes the next one.
bool skipping = false;
bool skip_escape = false;

// Kind bytes that announce a port byte in the header.
bool port_kind(std::uint8_t b) { return b == '.' || b == '>' || b == 'N' || b == '^'; }

const char* text_of_d() { return reinterpret_cast<const char*>(d); }

bool begins_ci(const char* prefix) {
    return strncasecmp(text_of_d(), prefix, std::strlen(prefix)) == 0;
}

bool holds(const char* text, const char* word) { return std::strstr(text, word) != nullptr; }

void end_frame() {
    SatData_offset = 0;
    host_stripped = 'N';
    escape_mark = false;
}

void store(std::uint8_t b) {
    d[SatData_offset++] = b;
    d[SatData_offset] = 0;
}

void trace_byte(std::uint8_t b) {
    if (!tracing()) return;
    if (debug_stream) debug_stream->printf("SerialData : ");
    textcolor(9);
    dump_byte(b);
    textcolor(7);
    if (debug_stream) {
        debug_stream->printf("\n");
        debug_stream->flush();
    }
}

void trace_note(const char* line) {
    if (!tracing()) return;
    debug_stream->printf("%s\n", line);
    debug_stream->flush();
}

// A byte of an overlong frame; an unescaped ETB is the frame's end.
void skip_byte(std::uint8_t b, bool escaped) {
    if (escaped || skip_escape) {
        skip_escape = false;
    } else if (b == DLE) {
        skip_escape = true;
    } else if (b == ETB) {
        skipping = false;
    }
}

RxOutcome overflow(std::uint8_t b, bool escaped) {
    end_frame();
    skipping = true;
    skip_escape = false;
    trace_byte(b);
    trace_note("Frame dropped : longer than 255 bytes");
    skip_byte(b, escaped);
    return RxOutcome::overflow;
}

// The count of a free-count reply, truncated to 16 bits as the controller's
// count always was.
int free_count_of_d() {
    return static_cast<std::int16_t>(std::strtol(text_of_d() + 2, nullptr, 10));
}

// A text frame below the connected framing, its ETB already the last stored
// byte: the text to show, and what it says.
void status_frame(Arrival& got, const Calls& calls) {
    char* text = reinterpret_cast<char*>(d);
    d[SatData_offset - 1] = 0;

    const bool answer = strncasecmp(text, "?What?", 6) == 0 || begins_ci("ZF") ||
                        std::strcmp(text, "CO") == 0 || std::strcmp(text, "DI") == 0;
    if (answer) command_answered();
    const bool quiet = answer || begins_ci("XX");
    if (!quiet) {
        got.text = text;
        // Today's servers end their status with a NUL and no line end; the
        // text ends there, and the next one must not run into it.
        const std::size_t length = std::strlen(text);
        const bool ended_by_nul = static_cast<int>(length) < SatData_offset - 1;
        if (ended_by_nul && length > 0 && text[length - 1] != '\n') got.text += "\r\n";
    }

    char* marker = std::strstr(text, "*>BBSTAT");
    if (!marker) marker = std::strstr(text, ">BBSTAT");
    const std::string& bbscall = calls.bbscall;
    if (marker && strncasecmp(text, bbscall.c_str(), bbscall.size()) == 0) {
        *marker = '\0';
        got.kind = Arrival::Kind::status;
        got.status = read_status(marker + 1, calls.mycall);
    }

    // The link status texts say more than any status broadcast they hold.
    if (holds(text, "DISCONNECTED")) {
        got.kind = Arrival::Kind::link_down;
    } else if (holds(text, "CONNECTED")) {
        got.kind = Arrival::Kind::link_up;
        connected = true;
    }
}

}  // namespace

void receiver_reset() {
    end_frame();
    skipping = false;
    skip_escape = false;
    SerialData = 0;
    mystat = 0;
    answers_reset();
    connected = false;
}

void receiver_connected(bool on) { connected = on; }
bool receiver_is_connected() { return connected; }
int receiver_count() { return SatData_offset; }
const std::uint8_t* receiver_buffer() { return d; }

bool RcvHostByte(Arrival& got, const Calls& calls) {
    got.kind = Arrival::Kind::none;
    got.text.clear();
    check_answers();
    if (_iswhat(serial_port(), 2)) return false;
    mystat = asigetb(serial_port(), &SerialData, 1);
    if (mystat != 1) AssertFailed("mystat == 1", 702);
    receive_byte(SerialData, got, calls);
    return true;
}

RxOutcome receive_byte(std::uint8_t byte, Arrival& got, const Calls& calls) {
    got.kind = Arrival::Kind::none;
    got.text.clear();
    SerialData = byte;
    if (skipping) {
        trace_byte(byte);
        skip_byte(byte, false);
        return RxOutcome::skipped;
    }

    bool unescaped = false;
    if (SatData_offset > 0 && needs_escape(byte) && escape_mark) {
        d[--SatData_offset] = 0;
        unescaped = true;
    }

    if (!connected && SatData_offset > 0 && byte != 0x0A && d[SatData_offset - 1] == 0x0D) {
        if (SatData_offset >= d_room) return overflow(byte, unescaped);
        store(0x0A);
    }

    if (host_stripped == 'N') {
        if (SatData_offset == 2 && !port_kind(d[1])) {
            host_stripped = 'Y';
            SatData_offset = 0;
        } else if (SatData_offset == 3) {
            host_stripped = 'Y';
            SatData_offset = 0;
        }
    }

    if (SatData_offset >= d_room) return overflow(byte, unescaped);
    store(byte);
    escape_mark = byte == DLE && !unescaped;
    trace_byte(byte);

    const int n = SatData_offset;
    const std::uint8_t last = d[n - 1];
    if (n == 4 && (begins_ci("cmd:") || begins_ci("XX"))) {
        end_frame();
        return RxOutcome::prompt;
    }
    if (!connected && last == ETB) {
        status_frame(got, calls);
        end_frame();
        return RxOutcome::status;
    }
    if ((((n == 4 || n == 5) && last == ETB) || n == 6) && begins_ci("ZF")) {
        got.kind = Arrival::Kind::free_count;
        got.free_count = free_count_of_d();
        command_answered();
        end_frame();
        return RxOutcome::free_count;
    }
    if (n == 4 && d[3] == ETB && (begins_ci("CO") || begins_ci("DI"))) {
        command_answered();
        end_frame();
        return RxOutcome::echo;
    }
    if (!connected) return RxOutcome::more;

    if (last == ETB) {
        if (holds(text_of_d(), "DISCONNECTED")) {
            got.kind = Arrival::Kind::link_down;
            connected = false;
            end_frame();
            return RxOutcome::link_status;
        }
        if (holds(text_of_d(), "CONNECTED")) {
            got.kind = Arrival::Kind::link_up;
            end_frame();
            return RxOutcome::link_status;
        }
    }
    if (n >= 2 && static_cast<unsigned>(n) == ftl0_length(d) + 3) {
        got.kind = Arrival::Kind::packet;
        // The frame's closing byte is no part of the packet.
        got.packet = std::span<const std::uint8_t>(d, static_cast<std::size_t>(n - 1));
        end_frame();
        return RxOutcome::packet;
    }
    // Every ETB inside a payload comes escaped, so an unescaped one that
    // completes nothing above is the end of a frame that cannot be a packet.
    if (byte == ETB && !unescaped) {
        trace_note("Frame dropped : ETB before the end of the packet");
        end_frame();
        return RxOutcome::dropped;
    }
    return RxOutcome::more;
}

}  // namespace qorval
