// The configuration: defaults, the file QORVAL.CFG and the command-line
// switches, in that order of strength. The values live in globals that the
// other subsystems read.
//
// QORVAL.CFG is read in pieces of at most 79 characters; a piece whose start
// matches a key (any case, first column) carries its value at the key's
// length plus one, read as a word or a signed decimal number. Keys: MYCALL
// (SSID dropped), BBSCALL (SSID kept), SPEED, PORT (1 = COM1), DSPPORT, and
// DEVICE (the serial device path) and SOUND (OFF silences the cues; their
// waits stay, so the timing does not change). A later line overrides an
// earlier one.
#pragma once

#include <cstdint>
#include <string>

namespace qorval {

inline constexpr std::size_t call_max = 9;

extern char mycall[call_max + 1];
extern char bbscall[call_max + 1];
extern std::int16_t port;
extern std::int16_t baud;
extern int parity;
extern int stb;
extern int wl;
extern int dspport;
extern int debug;
extern std::string device;
extern bool sound_on;

// Set by read_cfg when a call in the file is longer than call_max; the
// start-up refuses to run with it.
extern std::string config_error;

void config_defaults();
void read_cfg();
// Applies the switches /B /C /D /P (and '-' forms); stops at the first
// argument that is not a switch. Arguments beginning "--" are long options
// and are handled by the entry, never read as switch letters.
void apply_switches(int argc, char** argv);

// The pieces of read_cfg, for tests: one piece (at most 79 characters).
void cfg_line(const char* piece);

}  // namespace qorval
