// SPDX-License-Identifier: MIT
#include "dl/screen.h"

#include "console/console.h"
#include "core/log.h"
#include "core/text.h"

namespace qorval::dl {

namespace {

constexpr int first_row = 5;  // of the rows drawn in place
constexpr std::uint32_t plain_every_ms = 10000;

const char* state_name(bcast::PbState s) {
    switch (s) {
        case bcast::PbState::list: return "open";
        case bcast::PbState::full: return "full";
        case bcast::PbState::shut: return "shut";
    }
    return "";
}

}  // namespace

std::string progress_bar(std::uint64_t part, std::uint64_t whole, int width) {
    const int filled = whole == 0 ? 0 : static_cast<int>(std::min(part, whole) * width / whole);
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

std::string pb_row(const StationView& v) {
    if (!v.status) return "Server: not heard yet";
    std::string row = std::string("Server: ") + (v.heard ? "heard" : "not heard lately") + ", PB " +
                      state_name(v.status->state) + ":";
    if (v.status->entries.empty()) row += " empty";
    for (const bcast::PbEntry& e : v.status->entries)
        row += " " + shown_value(e.call, 9) + (e.directory ? "/D" : "");
    return row;
}

std::string directory_row(const StationView& v) {
    return "Directory: " + std::to_string(v.headers) + " headers held of " +
           std::to_string(v.known) + " known";
}

std::string file_row(const StationView& v) {
    if (!v.file_id) return "File: none asked for yet";
    std::string row = "File " + hex_upper(*v.file_id);
    if (!v.file_name.empty()) row += " " + shown_value(v.file_name, 20);
    if (!v.file_size) return row + ": " + std::to_string(v.file_held) + " bytes, size not known";
    return row + " " + progress_bar(v.file_held, v.file_size, 20) + " " +
           std::to_string(v.file_held) + " of " + std::to_string(v.file_size) + ", " +
           std::to_string(v.file_holes) + " holes";
}

std::string counts_row(const StationView& v) {
    return "Frames heard " + std::to_string(v.frames) + ", requests sent " +
           std::to_string(v.requests) + ", files received " + std::to_string(v.completed);
}

void Screen::open(const std::string& place, const std::string& mycall, const std::string& server) {
    if (!con) return;
    if (con->addressable()) {
        con->window(1, 1, 80, 25);
        con->textbackground(1);
        con->clrscr();
    }
    con->textcolor(14);
    cprintf("qorval-dl - PACSAT broadcast download through the TNC %s\r\n", place.c_str());
    con->textcolor(7);
    cprintf("Version %s, station %s, server %s\r\n", QORVAL_VERSION, mycall.c_str(),
            server.c_str());
    con->textcolor(12);
    cprintf("Press Esc to quit...\r\n");
    con->textcolor(7);
    if (con->addressable()) con->window(1, first_row + 5, 80, 25);
}

void Screen::show(const StationView& v, std::uint32_t now_ms) {
    if (!con) return;
    const std::string rows[4] = {pb_row(v), directory_row(v), file_row(v), counts_row(v)};
    if (!con->addressable()) {
        const std::string line = rows[0] + "; " + rows[1] + "; " + rows[2] + "; " + rows[3];
        if (line == plain_ || (plain_shown_ && now_ms - plain_at_ < plain_every_ms)) return;
        plain_ = line;
        plain_at_ = now_ms;
        plain_shown_ = true;
        cprintf("%s\r\n", line.c_str());
        return;
    }
    bool changed = false;
    for (int i = 0; i < 4; ++i) changed = changed || rows[i] != rows_[i];
    if (!changed) return;
    const int x = con->wherex(), y = con->wherey();
    con->window(1, 1, 80, 25);
    for (int i = 0; i < 4; ++i) {
        if (rows[i] == rows_[i]) continue;
        rows_[i] = rows[i];
        con->gotoxy(1, first_row + i);
        con->textcolor(i == 2 ? 11 : 15);
        con->cputs(rows[i].substr(0, 79));
        con->clreol();
    }
    con->textcolor(7);
    con->window(1, first_row + 5, 80, 25);
    con->gotoxy(x, y);
    console_refresh();
}

void Screen::note(const std::string& text) {
    log_entry(text);
    if (!con) return;
    cprintf("%s\r\n", text.c_str());
}

}  // namespace qorval::dl
