// SPDX-License-Identifier: MIT
// The configuration: defaults, the file QORVAL.CFG and the command-line
// switches, in that order of strength, read into one Config value. The
// entry owns it and hands each part of the program the settings it needs:
// a link kind its own struct (the serial line, the AGW interface, the KISS
// TNC), the calls and the radio port to those that use them.
//
// QORVAL.CFG is read line by line, each line whole; a line whose start
// matches a key (any case, first column) carries its value at the key's
// length plus one, read as a word or a signed decimal number. The five keys
// MYCALL to DSPPORT match by their letters alone ("PORTS" is PORT), every
// other key only whole ("KISSS" is no KISS). Keys: MYCALL
// (SSID dropped), BBSCALL (SSID kept), SPEED, PORT (1 = COM1), DSPPORT, and
// DEVICE (the serial device path) and SOUND (OFF silences the cues; their
// waits stay, so the timing does not change), AGW (HOST:PORT of a soundcard
// TNC's AGW interface, used instead of the serial controller) and AGWWINDOW
// (the frames kept outstanding on its link). A later line overrides an
// earlier one. With AGW the cues are off unless a SOUND ON says otherwise:
// a soundcard modem's sound card is often the radio's own, and a cue there
// would go on the air.
//
// KISS names a KISS TNC instead: a serial device ("KISS /dev/ttyUSB0", at
// SPEED) or HOST:PORT of its TCP interface; its settings are KISSPORT (the
// TNC's port, 0-15), AX25WINDOW (k, 1-127), FRACK (T1's start value in
// seconds, 1-30), RETRY (N2, 1-30), TXDELAY and SLOTTIME (in 10 ms, 0-255),
// PERSIST (0-255), FULLDUP and KISSEXIT (ON or OFF). They are read into a
// KissSettings of their own, which the start-up hands to the KISS link.
//
// The download program's keys, which qorval itself reads and ignores:
// BCASTCALL (the call the server broadcasts from; by default BBSCALL's call
// with SSID 11), DLMAXSIZE (KB: files to us or to ALL up to this size are
// wanted, 1-99999), DLHEARD (seconds a server counts as heard after its last
// status or broadcast, 1-3600) and DLKEEP (days a directory entry is kept,
// 1-3650). They are qorval's own keys, so only the whole key is one: a line
// "DLKEEPS 9" names none of them.
//
// The reader names the mistakes it sees, for the start-up to show, and
// reads the file as ever: a line that looks like a setting (a word of
// capitals and digits in the first column, a separator, a value) but names
// no key, with the nearest key ("line 3: AWG is not a setting; AGW?"), and
// a value that begins with a second separator ("MYCALL = QQ1ABC").
//
// config_problem() names what the start-up must refuse before the
// controller is touched: a call that is not set or not a callsign, a DEVICE
// without a value, a speed the serial line does not offer, a DSPPORT other
// than 1 or 2, an AGW address that is not HOST:PORT, an AGWWINDOW that is
// not a number of frames, AGW and KISS both, a KISS that is neither a
// device nor HOST:PORT, a KISS setting out of its range. With AGW the
// serial settings are not used and not checked, nor with KISS over TCP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qorval {

inline constexpr std::size_t call_max = 9;

inline constexpr int agw_window_default = 32;
inline constexpr int agw_window_max = 127;

// The calls every link works with: ours (SSID dropped) and the server's.
struct Calls {
    std::string mycall = "123";
    std::string bbscall = "123";
};

// The serial line: to the controller in host mode; its speed also serves a
// KISS TNC on a serial device.
struct SerialSettings {
    std::int16_t port = 0;  // PORT - 1: 0 is COM1, /dev/ttyS0
    std::int32_t baud = 9600;
    int parity = 0;
    int stb = 1;
    int wl = 8;
    std::string device;  // DEVICE; empty: the device of the port
};

// A soundcard TNC's AGW interface; an empty host means the serial
// controller.
struct AgwSettings {
    std::string host;
    int port = 0;
    int window = agw_window_default;
};

// A KISS TNC and qorval's own AX.25 link to the server through it. The TNC
// settings are sent only when given (-1: the TNC keeps its own).
struct KissSettings {
    std::string device;  // a serial device, at SPEED; or
    std::string host;    // its TCP interface
    int port = 0;
    int tnc_port = 0;  // KISSPORT: the port nibble of every frame
    int window = 32;   // AX25WINDOW: k
    int frack_s = 3;   // FRACK: T1 before a round trip is measured
    int retry = 5;     // RETRY: N2
    int txdelay = -1, persist = -1, slottime = -1, fulldup = -1;
    bool exit_kiss = false;  // KISSEXIT ON: C0 FF C0 at the end

    bool used() const { return !device.empty() || !host.empty(); }
};

// What the download program works with; a Config{} holds the defaults, and
// read_cfg() fills in the broadcast call from BBSCALL when no BCASTCALL is
// given.
struct DownloadSettings {
    std::string bcastcall;  // BCASTCALL, SSID kept
    int max_kb = 200;       // DLMAXSIZE
    int heard_s = 30;       // DLHEARD
    int keep_days = 30;     // DLKEEP
};

// The download keys that take a number (DLMAXSIZE, DLHEARD, DLKEEP).
inline constexpr std::size_t download_number_keys = 3;

// The KISS keys that take a number or ON/OFF (KISSPORT, AX25WINDOW, FRACK,
// RETRY, TXDELAY, PERSIST, SLOTTIME, FULLDUP).
inline constexpr std::size_t kiss_number_keys = 8;

// What QORVAL.CFG said for a key whose absence or bad value the start-up
// refuses; kept as written, so the refusal can name it.
struct Written {
    bool seen = false;
    bool has_value = false;
    std::string value;
};

// What the reader found as it was written, for config_problem's words.
struct ConfigWritten {
    Written mycall, bbscall, device, agw, agw_window;
    // The number settings: has_value only when the line held a number.
    Written speed, port, dspport;
    Written kiss, kiss_exit;
    Written kiss_numbers[kiss_number_keys];  // one a key, in the order listed above
    Written bcastcall;
    Written download_numbers[download_number_keys];  // in the order listed above
    // The speed setting as written ("SPEED 38400" or "/B38400"), and
    // whether the serial line offers it.
    std::string speed_setting;
    bool speed_offered = true;
    // Whether a SOUND line said ON or OFF.
    bool sound_said = false;
    // The first switch letter that is none of qorval's, as it is named:
    // "-V", or "X in /B9600X".
    std::string unknown_switch;
    // The mistakes the reader names, one line each ("line 3: AWG is not a
    // setting; AGW?"): the start-up shows them, the settings stand as read.
    std::vector<std::string> notes;
};

// The whole configuration, one value that the entry owns. A Config{} holds
// the defaults; a test builds the one its scenario needs.
struct Config {
    Calls calls;
    int dspport = 1;
    bool debug = false;  // /D: the trace qorval.dbg
    bool sound_on = true;
    SerialSettings serial;
    AgwSettings agw;
    KissSettings kiss;
    DownloadSettings download;
    ConfigWritten written;
};

// The kind of link the configuration names: KISS or AGW when set (both
// at once are refused), else the controller in host mode.
enum class LinkKind { host_mode, soundcard, kiss };
LinkKind link_kind(const Config& config);

// True when the cues are off only because AGW is set and no SOUND line said
// ON or OFF (the start-up says so).
bool sound_off_for_the_modem(const Config& config);

// The program that reads the settings: qorval-dl's start-up checks the
// download keys too, qorval's does not look at them.
enum class Reader { upload, download };

// The one line the start-up refuses with, or "" when the settings are fine.
std::string config_problem(const Config& config, Reader reader = Reader::upload);

// The broadcast call of a server: its call with SSID 11 ("QQ9BBS-12" gives
// "QQ9BBS-11").
std::string broadcast_call_of(const std::string& bbscall);
// A callsign: letters and digits, at most six, then an optional SSID -0 to
// -15; at most 9 characters in all.
bool is_callsign(const std::string& call);

// The speeds a serial line offers (the standard termios rates, 50 to 230400).
bool standard_speed(long baud);

// The defaults changed by QORVAL.CFG; exit 1 when there is none.
[[nodiscard]] Config read_cfg();
// Applies the switches /B /C /D /P (and '-' forms); stops at the first
// argument that is not a switch, and at a letter that is none of them (kept
// in written.unknown_switch when it is the first letter of its word: /B9600X
// sets 9600 and ignores the X). Arguments beginning "--" are long options and
// are handled by the entry, never read as switch letters.
void apply_switches(Config& config, int argc, char** argv);
// The refusal of a switch letter that is none of qorval's ("Unknown switch
// -V (see qorval --help)."), or "": a usage error ends the start-up with
// exit 1 before anything else is read.
std::string switch_problem(int argc, char** argv, const char* program);

// One line of QORVAL.CFG, its line end removed (read_cfg's step, for tests).
void cfg_line(Config& config, const char* line);

}  // namespace qorval
