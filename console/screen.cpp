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

Field com_field{1}, bytes_field{2};

// Draws the field's text at window column 66 of its row in the current
// colour, blanks to column 80 behind it, and puts the cursor back where it
// was. A text too long for columns 66 to 80 (a free count of four digits, a
// byte count past 99999) starts further left instead of wrapping into the
// row below; once it is shorter again, the columns the longer one took are
// blanked too, so nothing of it stays. The console shows nothing new when
// the cells hold that text already.
void draw_field(Field& f) {
    const int length = std::min(f.length, last_column);
    const int start = std::max(1, std::min(field_column, last_column + 1 - length));
    const int from = std::min(start, f.start);
    char line[last_column];
    int n = 0;
    while (n < start - from) line[n++] = ' ';
    std::memcpy(line + n, f.text, length);
    n += length;
    while (n < last_column + 1 - from) line[n++] = ' ';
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

const char* is_or_not(int flag) { return flag ? " " : " not "; }

}  // namespace

void draw_banner() {
    if (!con) return;
    com_field = Field{1};
    bytes_field = Field{2};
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
    const unsigned lines = (_isstat(port, 0, 5) ? 1u : 0u) | (_isstat(port, 0, 6) ? 2u : 0u) |
                           (_isstat(port, 0, 7) ? 4u : 0u);
    const unsigned long value = lines | static_cast<unsigned long>(zfree & 0xFFFF) << 3;
    Field& f = com_field;
    if (!f.made || f.value != value) {
        f.length =
            std::snprintf(f.text, sizeof f.text, "%3s %3s %3s %3d", lines & 1 ? "CTS" : "",
                          lines & 2 ? "DSR" : "", lines & 4 ? "DCD" : "", static_cast<int>(zfree));
        f.value = value;
        f.made = true;
    }
    draw_field(f);
}

void DspBytesUploaded(std::uint32_t bytes) {
    if (!con || !con->addressable()) return;
    Field& f = bytes_field;
    if (!f.made || f.value != bytes) {
        f.length = decimal(f.text, bytes, " bytes");
        f.value = bytes;
        f.made = true;
    }
    draw_field(f);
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
