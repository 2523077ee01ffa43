// SPDX-License-Identifier: MIT
#include "console/screen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"
#include "core/clock.h"
#include "core/exit.h"
#include "core/log.h"
#include "core/states.h"

namespace qorval {

namespace {

ComStatus (*com_status)() = nullptr;

// The fields stand right of the columns that text may fill.
constexpr int field_column = static_cast<int>(text_columns) + 1;
constexpr int last_column = 80;
// A row of progress marks is wiped when the cursor gets here.
constexpr int wipe_column = 79;
constexpr int delay_steps = 79;

void wipe_row() {
    con->cputs("\r");
    con->clreol();
}

// A status field: its window row, the column its last text began at, and
// that text with what it was made from, so the text is made again only
// when its value changed.
struct Field {
    int row;
    int start = field_column;
    bool made = false;
    unsigned long value = 0;
    char text[24] = {};
    int length = 0;
};

Field com_field{1}, bytes_field{2}, wait_field{3};

// The wait for the server's status as it was last shown: on a screen when
// it was last looked at (once a second at most), printed as lines the whole
// minutes already told.
std::uint32_t wait_looked_at = 0;
bool wait_looked = false;
std::uint32_t minutes_told = 0;
constexpr std::uint32_t wait_look_ms = 1000;
constexpr std::uint32_t wait_line_ms = 60000;

// Draws the field's text at window column 66 of its row in the current
// colour, blanks to column 80 behind it, and puts the cursor back where it
// was. A text too long for columns 66 to 80 (a free count of four digits, a
// byte count past 99999) starts further left instead of wrapping into the
// row below; once it is shorter again, the columns the longer one took are
// blanked too, so nothing of it stays. A text that did not change is not
// written again while the console's cells still show it (the window may
// have scrolled it away, or text been written over it).
void draw_field(Field& f, bool changed) {
    const int length = std::min(f.length, last_column);
    const int start = std::max(1, std::min(field_column, last_column + 1 - length));
    const int from = std::min(start, f.start);
    char line[last_column];
    int n = 0;
    while (n < start - from) line[n++] = ' ';
    std::memcpy(line + n, f.text, length);
    n += length;
    while (n < last_column + 1 - from) line[n++] = ' ';
    if (!changed && con->holds(from, f.row, std::string_view(line, n))) return;
    con->cursor(false);
    const int x = con->wherex(), y = con->wherey();
    con->gotoxy(from, f.row);
    con->cputs(std::string_view(line, n));
    con->gotoxy(x, y);
    con->cursor(true);
    f.start = start;
}

// The decimal digits of `value` followed by `tail`; returns the length.
int decimal(char* out, unsigned long value, const char* tail) {
    char digits[24];
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    int n = 0;
    while (k > 0) out[n++] = digits[--k];
    while (*tail) out[n++] = *tail++;
    return n;
}

}  // namespace

void draw_banner(const char* link) {
    if (!con) return;
    com_field = Field{1};
    bytes_field = Field{2};
    wait_field = Field{3};
    wait_looked = false;
    minutes_told = 0;
    con->window(1, 1, 80, 25);
    con->textbackground(1);
    con->textcolor(7);
    con->clrscr();
    con->textcolor(14);
    cprintf("qorval - PACSAT FTL0 file upload through %s\r\n", link);
    con->textcolor(7);
    cprintf("\r\n");
    cprintf("Version %s\r\n", QORVAL_VERSION);
    con->textcolor(12);
    cprintf("Press F10 to quit...\n\r");
    con->textcolor(7);
    con->window(1, 12, 80, 25);
}

void set_com_status_source(ComStatus (*source)()) { com_status = source; }

void DspComSts() {
    if (!con || !con->addressable() || !com_status) return;
    const ComStatus now = com_status();
    const unsigned lines =
        (now.lines.cts ? 1u : 0u) | (now.lines.dsr ? 2u : 0u) | (now.lines.dcd ? 4u : 0u);
    const bool soundcard = now.outstanding >= 0;
    const bool kiss = now.retries >= 0;
    const int count = soundcard ? now.outstanding : now.free_count;
    const unsigned long value =
        lines | (soundcard ? 8u : 0u) | static_cast<unsigned long>(count & 0xFFFF) << 4 |
        static_cast<unsigned long>(kiss ? (now.retries & 0xFF) + 1 : 0) << 20;
    Field& f = com_field;
    const bool changed = !f.made || f.value != value;
    if (changed) {
        // A KISS TNC: the AX.25 link up, its frames outstanding and retries.
        if (kiss)
            f.length = std::snprintf(f.text, sizeof f.text, "%3s out%3d rt%2d",
                                     lines & 4 ? "DCD" : "", count, now.retries);
        // A soundcard TNC: the connection, the link and its frames outstanding.
        else if (soundcard)
            f.length = std::snprintf(f.text, sizeof f.text, "%3s %3s out%4d",
                                     lines & 1 ? "TCP" : "", lines & 4 ? "DCD" : "", count);
        else
            f.length =
                std::snprintf(f.text, sizeof f.text, "%3s %3s %3s %3d", lines & 1 ? "CTS" : "",
                              lines & 2 ? "DSR" : "", lines & 4 ? "DCD" : "", count);
        f.value = value;
        f.made = true;
    }
    draw_field(f, changed);
}

void DspBytesUploaded(std::uint32_t bytes) {
    if (!con || !con->addressable()) return;
    Field& f = bytes_field;
    const bool changed = !f.made || f.value != bytes;
    if (changed) {
        f.length = decimal(f.text, bytes, " bytes");
        f.value = bytes;
        f.made = true;
    }
    draw_field(f, changed);
}

void DspWaiting(std::optional<std::uint32_t> since) {
    if (!con) return;
    const std::uint32_t now = ElapsedTime();
    if (!con->addressable()) {
        if (!since) {
            minutes_told = 0;
            return;
        }
        const std::uint32_t minutes = (now - *since) / wait_line_ms;
        if (minutes == 0 || minutes == minutes_told) return;
        minutes_told = minutes;
        cprintf("Waiting for the server's status: %u min.\r\n", static_cast<unsigned>(minutes));
        return;
    }
    Field& f = wait_field;
    if (!since) {
        // The field is blanked once when the wait ends.
        if (f.made && f.length > 0) {
            f.length = 0;
            f.value = 0;
            draw_field(f, true);
        }
        wait_looked = false;
        return;
    }
    if (wait_looked && now - wait_looked_at < wait_look_ms) return;
    wait_looked = true;
    wait_looked_at = now;
    // Whole minutes: a field drawn every second would cost an idle screen
    // more than all else it does while it waits.
    const std::uint32_t minutes = (now - *since) / wait_line_ms;
    const unsigned long value = minutes + 1;
    const bool changed = !f.made || f.value != value;
    if (changed) {
        f.length = minutes == 0 ? std::snprintf(f.text, sizeof f.text, "waiting <1 min")
                                : std::snprintf(f.text, sizeof f.text, "waiting %u min",
                                                static_cast<unsigned>(minutes));
        f.value = value;
        f.made = true;
    }
    draw_field(f, changed);
}

std::int32_t waiting_next_due(std::uint32_t since) {
    const std::uint32_t now = ElapsedTime();
    return static_cast<std::int32_t>(now + wait_line_ms - (now - since) % wait_line_ms);
}

void delaydot(std::uint16_t milliseconds) {
    const std::uint16_t delaystep = milliseconds / delay_steps;
    delay(milliseconds - delay_steps * delaystep);
    if (con) wipe_row();
    for (int step = 1; step <= delay_steps; ++step) {
        delay(delaystep);
        progress_mark(".");
    }
    if (con) wipe_row();
}

void progress_mark(const char* mark) {
    if (!con) return;
    con->cputs(mark);
    if (con->wherex() >= wipe_column) wipe_row();
}

// The reports name what they know and give any other value as a number.
void PrintEvent(const char* OldNew, int event) {
    if (event == 0) return;
    cprintf("%sEvent  : ", OldNew);
    if (const char* name = event_name(event))
        cprintf("%s", name);
    else
        cprintf("Invalid event %d", event);
    cprintf("\r\n");
}

void PrintState(const char* OldNew, int state) {
    cprintf("%sState  : ", OldNew);
    if (const char* name = state_name(state))
        cprintf("%s", name);
    else
        cprintf("Invalid state %d", state);
    cprintf("\r\n");
}

void PrintUlState(const char* OldNew, int ul_state) {
    cprintf("%sUL_State : ", OldNew);
    if (const char* name = ul_state_name(ul_state))
        cprintf("%s", name);
    else
        cprintf("Invalid ul_state %d", ul_state);
    cprintf("\r\n");
}

void dump_byte(std::uint8_t b) {
    char text[8];
    if (b >= 0x20 && b <= 0x7E)
        std::snprintf(text, sizeof text, " %c", b);
    else
        std::snprintf(text, sizeof text, " \xFE");
    cprintf("%s", text);
    if (tracing()) debug_stream->printf("%s", text);
    if (b == 0x0D)
        std::snprintf(text, sizeof text, "-CR");
    else if (b == 0x0A)
        std::snprintf(text, sizeof text, "-LF");
    else
        std::snprintf(text, sizeof text, "-%02X", b);
    cprintf("%s", text);
    if (tracing()) debug_stream->printf("%s", text);
}

void end_for_tnc(const std::string& text) {
    tell_summary();
    if (con) {
        con->textcolor(140);
        cprintf("\a%s\r\n", text.c_str());
        con->textcolor(7);
    }
    log_reason(text);
    last_words = text;
    Exit(2);
}

void show_farewell(const char* farewell) {
    if (con) con->clrscr();
    // A screen shows the reason again once it is given back (the entry).
    if (con && !con->addressable() && !ending_reason().empty())
        cprintf("%s\r\n", ending_reason().c_str());
    cprintf("%s\r\n", farewell);
    last_words = farewell;
}

void ChkTimeOut(std::int32_t timeout, const char* routine) {
    if (!deadline_passed(ElapsedTime(), timeout)) return;
    end_for_tnc(std::string("Check your TNC. Program timed out in routine ") + routine);
}

}  // namespace qorval
