#include "tnc/setup.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "console/console.h"
#include "console/screen.h"
#include "control/mainloop.h"
#include "core/config.h"
#include "core/exit.h"
#include "core/log.h"
#include "tnc/frames.h"
#include "tnc/serial.h"

namespace qorval {

namespace {

constexpr const char* tnc_file = "qorval.tnc";
constexpr const char* don_file = "qorval.don";

// One read takes at most 255 characters, its line end included, as the
// 256-byte line buffer of the controller commands allows.
constexpr std::size_t line_max = 255;

// How long the pacing waits give the line between two looks at the
// transmit buffer; without it a clock that only moves while the program
// waits would never see the buffer drain.
constexpr std::uint32_t poll_ms = 5;

// How long each wait of the end may take: a controller that does not take
// or answer the restore within this is not going to, and the operator is
// better told at once than after minutes.
constexpr std::uint32_t closeup_wait_ms = 10000;

constexpr const char* fixed_commands[] = {
    "8BITCONV ON\r\n", "AWLEN 8\r\n",     "CONMODE TRANS\r\n", "HPOLL OFF\r\n",
    "PARITY 0\r\n",    "UBIT 19 OFF\r\n", "TRFLOW OFF\r\n",    "XFLOW OFF\r\n",
};

void put(const char* text) { asiputs(port, text, -1); }

void wipe_row() {
    cprintf("\r");
    if (con) con->clreol();
}

bool starts_nocase(const std::string& s, std::size_t at, const char* prefix) {
    std::size_t n = std::strlen(prefix);
    if (at > s.size() || s.size() - at < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(s[at + i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

bool equal_nocase(const std::string& a, const char* b) {
    return a.size() == std::strlen(b) && starts_nocase(a, 0, b);
}

// File names match without regard to case: the name as it exists in the
// current directory, or `name` itself when no file matches.
std::string resolve_name(const char* name) {
    std::error_code ec;
    if (std::filesystem::exists(name, ec)) return name;
    for (const auto& entry : std::filesystem::directory_iterator(".", ec)) {
        std::string found = entry.path().filename().string();
        if (equal_nocase(found, name)) return found;
    }
    return name;
}

// Reads one line as a DOS text-mode read does: CR LF counts as one LF, and
// at most line_max characters are taken, the LF included.
bool read_text_line(std::FILE* f, std::string& out) {
    out.clear();
    while (out.size() < line_max) {
        int c = std::getc(f);
        if (c == EOF) break;
        if (c == '\r') {
            int next = std::getc(f);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                std::ungetc(next, f);
            }
        }
        out.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !out.empty();
}

// Whether a qorval.don of an earlier run is waiting to be restored.
bool saved_settings_exist(const std::string& name) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(name, ec)) return false;
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Creates the capture file, never over an existing one: a qorval.don that
// exists but cannot be read may still hold the controller's true settings.
std::FILE* create_capture(const std::string& name) { return std::fopen(name.c_str(), "wbx"); }

[[noreturn]] void refuse_start(int err) {
    char text[160];
    std::snprintf(text, sizeof text, "Unable to read or create %s (%s). Program exits.", don_file,
                  std::strerror(err));
    textcolor(12);
    cprintf("%s\r\n", text);
    textcolor(7);
    last_words = text;
    Exit(1);
}

void record(std::FILE* don, const std::string& text) {
    std::fputs(text.c_str(), don);
    std::fputs("\r\n", don);
}

void capture_settings(bool keep_saved, const std::string& don_name) {
    std::FILE* don = nullptr;
    if (!keep_saved) {
        don = create_capture(don_name);
        if (!don) {
            textcolor(12);
            cprintf("Unable to create %s (%s). Settings not saved !\r\n", don_file,
                    std::strerror(errno));
            textcolor(7);
        }
    }
    if (don) {
        delaydot(1000);
        char line[line_max + 1];
        int char_count;
        do {
            if (_iswhat(port, 2)) {
                delaydot(950);
            } else {
                progress_mark("\xFA");
            }
            char_count = asigets_timed(port, line, sizeof line, 10, 20);
            std::size_t got = char_count > 0 ? static_cast<std::size_t>(char_count) : 0;
            auto restore = examine_capture_line(std::string(line, strnlen(line, got)));
            if (restore) record(don, *restore);
        } while (char_count > 0 && _aserror == 0);
    }
    if (con && con->wherex() != 1) wipe_row();
    if (don) std::fclose(don);
}

void enter_host_mode() {
    put("\r");
    delay(500);
    put("\x11\x18\x03HOST 7\r\n");
    delaydot(1000);
    asiclear(port, 1);
    cprintf("Entering FSM and waiting for BBSTAT.\r\n");
}

}  // namespace

std::optional<std::string> examine_capture_line(std::string line) {
    if (!starts_nocase(line, 0, "cmd:")) return std::nullopt;
    std::size_t line_offset = 4;
    while (starts_nocase(line, line_offset, "cmd:")) line_offset += 4;

    std::size_t was_ptr = line.find(" was ");
    if (was_ptr == std::string::npos) return std::nullopt;
    line.replace(was_ptr + 1, 3, "   ");

    // The controller ends its lines with CR LF and the LF is not stored. A
    // read that gave up mid-line has no CR, and its last character is part
    // of the value, so only a CR is taken off.
    if (line.back() == '\r') line.pop_back();

    if (!line.empty() && line.back() == ')') {
        std::size_t remark = line.find(" (");
        if (remark != std::string::npos) line.resize(remark);
    }
    if (starts_nocase(line, line_offset, "Opmode")) line_offset += 13;
    if (line_offset > line.size()) line_offset = line.size();
    return line.substr(line_offset);
}

void sndfile(const char* file, std::uint32_t room_wait_ms) {
    std::string name = resolve_name(file);
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) {
        cprintf("Unable to open %s. Use at own risk !\r\n", file);
        return;
    }
    std::string line;
    char end = 'N';
    while (end == 'N') {
        if (!read_text_line(f, line)) {
            end = 'Y';
            wipe_row();
            break;
        }
        progress_mark(".");

        // A NUL ends what the controller gets, so it ends the command here.
        line.resize(std::strlen(line.c_str()));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        line += "\r\n";

        std::int32_t timeout = static_cast<std::int32_t>(ElapsedTime() + room_wait_ms);
        while (gettxfree(port) <= static_cast<int>(line.size())) {
            DspComSts();
            ChkTimeOut(timeout, "sndfile");
            delay(poll_ms);
        }

        textcolor(3);
        if (debug) {
            if (debug_stream) debug_stream->printf("%s", line.c_str());
            cputs_radio(line);
        }
        textcolor(7);

        DspComSts();
        put(line.c_str());
    }
    std::fclose(f);
}

void InitTnc() {
    // Before anything reaches the controller: a run that could neither keep
    // an earlier qorval.don nor write a new one could never give the
    // controller its settings back, so it leaves the controller untouched.
    std::string don_name = resolve_name(don_file);
    bool keep_saved = saved_settings_exist(don_name);
    if (!keep_saved) {
        std::FILE* probe = create_capture(don_name);
        if (!probe) refuse_start(errno);
        std::fclose(probe);
        std::remove(don_name.c_str());
    }

    cprintf("Initialising TNC... Stand-by\r\n");
    put(hon);
    put("\x03\x03\x03\r\n");
    delaydot(500);
    put("\x11\x18\x03");
    for (const char* command : fixed_commands) put(command);
    sndfile(tnc_file);

    const char* slash = dspport == 2 ? "/ " : "";
    put("MYCALL ");
    put(slash);
    put(mycall);
    put("\r\n");
    put("MFROM ");
    put(slash);
    put("YES ");
    put(bbscall);
    put("\r\n");
    put("RESTART\r\n");

    capture_settings(keep_saved, don_name);
    enter_host_mode();
}

void CloseUp(const char* s) {
    asiclear(port, 3);
    asdtr(port, 0);
    delay(1000);
    asdtr(port, 1);

    cprintf("Placing TNC in command mode... QRX\r\n");
    put(hon);
    delay(1000);
    put("\x03\x03\x03");

    cprintf("Re-Initialising TNC... Stand-by\r\n");
    put("disconnect\r\n");
    sndfile(don_file, closeup_wait_ms);

    std::int32_t timeout = static_cast<std::int32_t>(ElapsedTime() + closeup_wait_ms);
    while (!_iswhat(port, 5)) {
        DspComSts();
        ChkTimeOut(timeout, "CloseUp");
        delay(poll_ms);
    }

    std::remove(resolve_name(don_file).c_str());

    // The controller is done once it has kept quiet for a whole second.
    timeout = static_cast<std::int32_t>(ElapsedTime() + closeup_wait_ms);
    do {
        asiclear(port, 1);
        delaydot(1000);
        ChkTimeOut(timeout, "CloseUp");
    } while (!_iswhat(port, 2));

    if (con) con->clrscr();
    asiclear(port, 1);
    asiquit(port);
    cprintf("%s\r\n", s);
    last_words = s;
    Exit(0);
}

}  // namespace qorval
