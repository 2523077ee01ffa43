#include "console/screen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "console/console.h"
#include "core/config.h"
#include "ftl0/upload.h"
#include "tnc/serial.h"

namespace qorval {

namespace {

constexpr int field_column = 66;
constexpr int last_column = 80;
// A row of progress marks is wiped when the cursor gets here.
constexpr int wipe_column = 79;
constexpr int delay_steps = 79;

void wipe_row() {
    con->cputs("\r");
    con->clreol();
}

// Draws `text` at window column 66 of `row` in the current colour and puts
// the cursor back where it was. A text too long for columns 66 to 80 (a
// free count of four digits, a byte count past 99999) starts further left
// instead of wrapping into the row below.
void draw_field(int row, const char* text) {
    con->cursor(false);
    const int x = con->wherex(), y = con->wherey();
    const int length = static_cast<int>(std::strlen(text));
    con->gotoxy(std::max(1, std::min(field_column, last_column + 1 - length)), row);
    con->cputs(std::string_view(text, std::min(length, last_column)));
    con->gotoxy(x, y);
    con->cursor(true);
}

const char* is_or_not(int flag) { return flag ? " " : " not "; }

}  // namespace

void draw_banner() {
    if (!con) return;
    con->window(1, 1, 80, 25);
    con->textbackground(1);
    con->textcolor(7);
    con->clrscr();
    con->textcolor(14);
    cprintf("qorval - PACSAT FTL0 file upload through a TNC in host mode\r\n");
    con->textcolor(7);
    cprintf("\r\n");
    cprintf("Version %s\r\n", QORVAL_VERSION);
    con->textcolor(12);
    cprintf("Press F10 to quit...\n\r");
    con->textcolor(7);
    con->window(1, 12, 80, 25);
}

void DspComSts() {
    if (!con || !con->addressable()) return;
    char text[32];
    std::snprintf(text, sizeof text, "%3s %3s %3s %3d", _isstat(port, 0, 5) ? "CTS" : "",
                  _isstat(port, 0, 6) ? "DSR" : "", _isstat(port, 0, 7) ? "DCD" : "",
                  static_cast<int>(zfree));
    draw_field(1, text);
}

void DspBytesUploaded(std::uint32_t bytes) {
    if (!con || !con->addressable()) return;
    char text[32];
    std::snprintf(text, sizeof text, "%lu bytes", static_cast<unsigned long>(bytes));
    draw_field(2, text);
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

void PrtComSts() {
    cprintf("Alert Flag is%sSet\r\n", is_or_not(_iswhat(port, 1)));
    cprintf("TX Buffer is%sEmpty\r\n", is_or_not(_iswhat(port, 5)));
    cprintf("TX Buffer is%sFull\r\n", is_or_not(_iswhat(port, 6)));
    cprintf("%sLine Error\r\n", _iswhat(port, 7) ? "" : "No ");
    cprintf("TX Interrupts are%srunning\r\n", is_or_not(_iswhat(port, 9)));
    cprintf("CTS %s\r\n", _isstat(port, 0, 5) ? "ON" : "OFF");
    cprintf("DSR %s\r\n", _isstat(port, 0, 6) ? "ON" : "OFF");
    cprintf("TX is%sblocked due to XOFF\r\n", is_or_not(_iswhat(port, 22)));
    cprintf("TX is%sblocked due to !CTS\r\n", is_or_not(_iswhat(port, 23)));
}

void PrintEvent(const char* OldNew, int event) {
    static const char* const names[] = {"",           "BBSTAT",       "OPEN",       "FULL",
                                        "CONNECTED",  "DISCONNECTED", "LOGIN_RESP", "GO_RESP",
                                        "ERROR_RESP", "NAK_RESP",     "ACK_RESP"};
    if (event == 0) return;
    cprintf("%sEvent  : ", OldNew);
    if (event > 0 && event <= 10)
        cprintf("%s", names[event]);
    else
        cprintf("Invalid event %d", event);
    cprintf("\r\n");
}

void PrintState(const char* OldNew, int state) {
    static const char* const names[] = {"DISCONNECTED", "BBSTAT received", "CONNECTING",
                                        "DISCONNECTING", "CONNECTED"};
    cprintf("%sState  : ", OldNew);
    if (state >= 0 && state <= 4)
        cprintf("%s", names[state]);
    else
        cprintf("Invalid state %d", state);
    cprintf("\r\n");
}

void PrintUlState(const char* OldNew, int ul_state) {
    static const char* const names[] = {"UNINIT", "CMD_OK", "WAIT", "DATA", "END"};
    cprintf("%sUL_State : ", OldNew);
    if (ul_state >= 0 && ul_state <= 4)
        cprintf("%s", names[ul_state]);
    else
        cprintf("Invalid ul_state %d", ul_state);
    cprintf("\r\n");
}

}  // namespace qorval
