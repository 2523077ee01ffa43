// SPDX-License-Identifier: MIT
// The configuration: defaults, the file QORVAL.CFG and the command-line
// switches, in that order of strength. The values live here; the other
// subsystems read them and never write them.
//
// QORVAL.CFG is read line by line, each line whole; a line whose start
// matches a key (any case, first column) carries its value at the key's
// length plus one, read as a word or a signed decimal number. Keys: MYCALL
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

namespace qorval {

inline constexpr std::size_t call_max = 9;

// A KISS TNC and qorval's own AX.25 link to the server through it. The TNC
// settings are sent only when given (-1: the TNC keeps its own).
struct KissSettings {
    std::string device;  // a serial device, at SPEED; or
    std::string host;    // its TCP interface
    int port = 0;
    int tnc_port = 0;  // KISSPORT: the port nibble of every frame
    int window = 32;   // AX25WINDOW: k
    int frack_s = 3;   // FRACK: T1 before a round trip is measured
    int retry = 10;    // RETRY: N2
    int txdelay = -1, persist = -1, slottime = -1, fulldup = -1;
    bool exit_kiss = false;  // KISSEXIT ON: C0 FF C0 at the end

    bool used() const { return !device.empty() || !host.empty(); }
};

// The values, kept together. Everyone reads them through the names below,
// which are read-only; only the reader (config_defaults, read_cfg, cfg_line
// and apply_switches) writes them.
struct ConfigValues {
    char mycall[call_max + 1];
    char bbscall[call_max + 1];
    std::int16_t port;
    std::int32_t baud;
    int parity;
    int stb;
    int wl;
    int dspport;
    int debug;
    std::string device;
    bool sound_on;
    // The soundcard TNC: agw_host empty means the serial controller.
    std::string agw_host;
    int agw_port;
    int agw_window;
    KissSettings kiss;
};

extern const char (&mycall)[call_max + 1];
extern const char (&bbscall)[call_max + 1];
extern const std::int16_t& port;
extern const std::int32_t& baud;
extern const int& parity;
extern const int& stb;
extern const int& wl;
extern const int& dspport;
extern const int& debug;
extern const std::string& device;
extern const bool& sound_on;
extern const std::string& agw_host;
extern const int& agw_port;
extern const int& agw_window;

// The KISS TNC's settings; used() is false when QORVAL.CFG names none.
const KissSettings& kiss_settings();

// Tests only: the values to write a scenario's settings into directly, even
// one the reader would refuse or change (a speed no serial line offers).
ConfigValues& config_for_tests();

inline constexpr int agw_window_default = 32;
inline constexpr int agw_window_max = 127;

// True when the cues are off only because AGW is set and no SOUND line said
// ON or OFF (the start-up says so).
bool sound_off_for_the_modem();

// The one line the start-up refuses with, or "" when the settings are fine.
std::string config_problem();
// A callsign: letters and digits, at most six, then an optional SSID -0 to
// -15; at most 9 characters in all.
bool is_callsign(const std::string& call);

// The speeds a serial line offers (the standard termios rates, 50 to 230400).
bool standard_speed(long baud);

void config_defaults();
void read_cfg();
// Applies the switches /B /C /D /P (and '-' forms); stops at the first
// argument that is not a switch. Arguments beginning "--" are long options
// and are handled by the entry, never read as switch letters.
void apply_switches(int argc, char** argv);

// One line of QORVAL.CFG, its line end removed (read_cfg's step, for tests).
void cfg_line(const char* line);

}  // namespace qorval
