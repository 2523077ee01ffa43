// SPDX-License-Identifier: MIT
#include "core/config.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/exit.h"
#include "core/files.h"
#include "core/host_port.h"
#include "core/text.h"

namespace qorval {

namespace {

ConfigValues values;

}  // namespace

const char (&mycall)[call_max + 1] = values.mycall;
const char (&bbscall)[call_max + 1] = values.bbscall;
const std::int16_t& port = values.port;
const std::int32_t& baud = values.baud;
const int& parity = values.parity;
const int& stb = values.stb;
const int& wl = values.wl;
const int& dspport = values.dspport;
const int& debug = values.debug;
const std::string& device = values.device;
const bool& sound_on = values.sound_on;
const std::string& agw_host = values.agw_host;
const int& agw_port = values.agw_port;
const int& agw_window = values.agw_window;

const KissSettings& kiss_settings() { return values.kiss; }

ConfigValues& config_for_tests() { return values; }

namespace {

// What QORVAL.CFG said for a key whose absence or bad value the start-up
// refuses; kept as written, so the refusal can name it.
struct Found {
    bool seen = false;
    bool has_value = false;
    std::string value;
};
Found mycall_found, bbscall_found, device_found, agw_found, window_found;
// The number settings: has_value only when the line held a number.
Found speed_found, port_found, dspport_found;
// The KISS keys, each with what it holds and what QORVAL.CFG said for it.
// Longer keys come first: a line is taken by the first key it begins with.
struct KissKey {
    const char* key;
    int KissSettings::*field;
    int lo, hi;  // a number in lo..hi; lo -1: ON or OFF
    const char* what;
    Found found;
};
KissKey kiss_keys[] = {
    {"KISSPORT", &KissSettings::tnc_port, 0, 15, "a TNC port (0 to 15)", {}},
    {"AX25WINDOW", &KissSettings::window, 1, 127, "a number of frames (1 to 127)", {}},
    {"FRACK", &KissSettings::frack_s, 1, 30, "a number of seconds (1 to 30)", {}},
    {"RETRY", &KissSettings::retry, 1, 30, "a number of tries (1 to 30)", {}},
    {"TXDELAY", &KissSettings::txdelay, 0, 255, "a number of 10 ms (0 to 255)", {}},
    {"PERSIST", &KissSettings::persist, 0, 255, "a persistence (0 to 255)", {}},
    {"SLOTTIME", &KissSettings::slottime, 0, 255, "a number of 10 ms (0 to 255)", {}},
    {"FULLDUP", &KissSettings::fulldup, -1, 1, "ON or OFF", {}},
};
Found kiss_found, kiss_exit_found;

// The speed setting as written ("SPEED 38400" or "/B38400"), and whether
// the serial line offers it.
std::string speed_written;
bool speed_offered = true;
// Whether a SOUND line said ON or OFF.
bool sound_said = false;

}  // namespace

bool standard_speed(long baud) {
    static constexpr long speeds[] = {50,   75,   110,  134,  150,   200,   300,   600,    1200,
                                      1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (long s : speeds)
        if (s == baud) return true;
    return false;
}

void config_defaults() {
    std::strcpy(values.mycall, "123");
    std::strcpy(values.bbscall, "123");
    values.port = 0;
    values.baud = 9600;
    values.parity = 0;
    values.stb = 1;
    values.wl = 8;
    values.dspport = 1;
    values.debug = 0;
    values.device.clear();
    values.sound_on = true;
    values.agw_host.clear();
    values.agw_port = 0;
    values.agw_window = agw_window_default;
    mycall_found = bbscall_found = device_found = agw_found = window_found = Found{};
    speed_found = port_found = dspport_found = Found{};
    values.kiss = KissSettings{};
    for (KissKey& k : kiss_keys) k.found = Found{};
    kiss_found = kiss_exit_found = Found{};
    speed_written.clear();
    speed_offered = true;
    sound_said = false;
}

namespace {

bool starts_with_key(const char* line, const char* key) {
    for (std::size_t i = 0; key[i]; ++i)
        if (std::toupper(static_cast<unsigned char>(line[i])) != key[i]) return false;
    return true;
}

// The value of a key line: the text from the value offset, or null when the
// line ends before it.
const char* value_at(const char* line, std::size_t offset) {
    return std::strlen(line) >= offset ? line + offset : nullptr;
}

// A word: white space skipped, then the characters up to the next white space.
bool read_word(const char* v, std::string& word) {
    if (!v) return false;
    while (*v && std::isspace(static_cast<unsigned char>(*v))) ++v;
    if (!*v) return false;
    const char* e = v;
    while (*e && !std::isspace(static_cast<unsigned char>(*e))) ++e;
    word.assign(v, e);
    return true;
}

// A signed decimal number after optional white space; the value is kept to
// the range of int, so a huge number can neither overflow the arithmetic on
// it nor wrap into a valid setting when narrowed ("DSPPORT 4294967297" is
// no port 1).
bool read_number(const char* v, long& n) {
    if (!v) return false;
    while (*v && std::isspace(static_cast<unsigned char>(*v))) ++v;
    const char* p = v;
    if (*p == '+' || *p == '-') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    n = std::clamp<long>(std::strtol(v, nullptr, 10), INT_MIN, INT_MAX);
    return true;
}

void found(Found& f, const char* v, std::string& word) {
    f.seen = true;
    f.has_value = read_word(v, word);
    f.value = f.has_value ? word : "";
}

void set_speed(std::string written, const std::string& digits) {
    speed_written = std::move(written);
    const bool number = !digits.empty() && digits.size() <= 9 &&
                        digits.find_first_not_of("0123456789") == std::string::npos;
    const long n = number ? std::strtol(digits.c_str(), nullptr, 10) : 0;
    speed_offered = number && standard_speed(n);
    if (speed_offered) values.baud = static_cast<std::int32_t>(n);
}

// ON or OFF (any case): 1 or 0, -1 for anything else.
int on_off(const std::string& word) {
    if (strcasecmp(word.c_str(), "ON") == 0) return 1;
    if (strcasecmp(word.c_str(), "OFF") == 0) return 0;
    return -1;
}

// A line of one of the KISS keys: true when it was one.
bool kiss_line(const char* line) {
    std::string word;
    for (KissKey& k : kiss_keys) {
        if (!starts_with_key(line, k.key)) continue;
        found(k.found, value_at(line, std::strlen(k.key) + 1), word);
        int n = -1;
        if (k.lo < 0) {
            n = on_off(word);
        } else if (!word.empty() && word.size() <= 3 &&
                   word.find_first_not_of("0123456789") == std::string::npos) {
            n = std::stoi(word);
            if (n < k.lo || n > k.hi) n = -1;
        }
        k.found.has_value = k.found.has_value && n >= 0;
        if (n >= 0) values.kiss.*k.field = n;
        return true;
    }
    if (starts_with_key(line, "KISSEXIT")) {
        found(kiss_exit_found, value_at(line, 9), word);
        const int n = on_off(word);
        kiss_exit_found.has_value = n >= 0;
        if (n >= 0) values.kiss.exit_kiss = n == 1;
        return true;
    }
    if (!starts_with_key(line, "KISS")) return false;
    found(kiss_found, value_at(line, 5), word);
    values.kiss.device.clear();
    values.kiss.host.clear();
    values.kiss.port = 0;
    if (!kiss_found.has_value) return true;
    if (word[0] == '/')
        values.kiss.device = word;
    else
        split_host_port(word, values.kiss.host, values.kiss.port);
    return true;
}

std::string kiss_problem() {
    if (agw_found.seen) return "AGW and KISS are both set in QORVAL.CFG; keep one of them.";
    if (!kiss_found.has_value) return "KISS has no value in QORVAL.CFG.";
    if (!values.kiss.used())
        return "KISS \"" + shown_value(kiss_found.value) +
               "\" is neither a serial device (/dev/...) nor HOST:PORT (such as KISS "
               "127.0.0.1:8001).";
    auto refused = [](const char* key, const Found& f, const char* what) {
        if (f.value.empty()) return std::string(key) + " has no value in QORVAL.CFG.";
        return std::string(key) + " \"" + shown_value(f.value) + "\" is not " + what + ".";
    };
    for (const KissKey& k : kiss_keys)
        if (k.found.seen && !k.found.has_value) return refused(k.key, k.found, k.what);
    if (kiss_exit_found.seen && !kiss_exit_found.has_value)
        return refused("KISSEXIT", kiss_exit_found, "ON or OFF");
    return "";
}

// A number setting whose line held no number: named with what it holds.
std::string number_problem(const char* key, const Found& f, const char* what) {
    if (!f.seen || f.has_value) return "";
    if (f.value.empty()) return std::string(key) + " has no value in QORVAL.CFG.";
    return std::string(key) + " \"" + shown_value(f.value) + "\" is not " + what + ".";
}

// The line's value, read as a number into `n`; what it held is kept for the
// refusal when it is none.
bool found_number(Found& f, const char* v, long& n) {
    std::string word;
    found(f, v, word);
    f.has_value = read_number(v, n);
    return f.has_value;
}

std::string call_problem(const char* key, const Found& f) {
    if (!f.seen) return std::string(key) + " is not set in QORVAL.CFG.";
    if (!f.has_value) return std::string(key) + " has no value in QORVAL.CFG.";
    if (!is_callsign(f.value))
        return std::string(key) + " \"" + shown_value(f.value) +
               "\" is not a callsign (up to 6 letters and digits, and an SSID -0 to -15 if any).";
    return "";
}

}  // namespace

bool is_callsign(const std::string& call) {
    if (call.size() > call_max) return false;
    const std::size_t dash = call.find('-');
    const std::string base = call.substr(0, dash);
    if (base.empty() || base.size() > 6) return false;
    for (unsigned char c : base)
        if (c > 0x7F || !std::isalnum(c)) return false;
    if (dash == std::string::npos) return true;
    const std::string ssid = call.substr(dash + 1);
    if (ssid.empty() || ssid.size() > 2 ||
        ssid.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return std::stoi(ssid) <= 15;
}

std::string config_problem() {
    std::string why = call_problem("MYCALL", mycall_found);
    if (why.empty()) why = call_problem("BBSCALL", bbscall_found);
    if (!why.empty()) return why;
    why = number_problem("DSPPORT", dspport_found, "a radio port (1 or 2)");
    if (!why.empty()) return why;
    if (dspport != 1 && dspport != 2)
        return "DSPPORT " + std::to_string(dspport) + " is not a radio port (1 or 2).";
    if (kiss_found.seen) {
        why = kiss_problem();
        // Over TCP the serial settings play no part.
        if (!why.empty() || values.kiss.device.empty()) return why;
    } else if (agw_found.seen) {
        if (!agw_found.has_value) return "AGW has no value in QORVAL.CFG.";
        if (agw_host.empty())
            return "AGW \"" + shown_value(agw_found.value) +
                   "\" is not HOST:PORT (such as AGW 127.0.0.1:8000).";
        if (window_found.seen && !window_found.has_value)
            return "AGWWINDOW has no value in QORVAL.CFG.";
        if (window_found.seen && agw_window == 0)
            return "AGWWINDOW \"" + shown_value(window_found.value) +
                   "\" is not a number of frames (1 to " + std::to_string(agw_window_max) + ").";
        return "";
    }
    if (device_found.seen && !device_found.has_value) return "DEVICE has no value in QORVAL.CFG.";
    why = number_problem("PORT", port_found, "a serial port number (1 for COM1)");
    if (!why.empty()) return why;
    why = number_problem("SPEED", speed_found, "a speed in bit/s");
    if (!why.empty()) return why;
    if (!speed_offered)
        return shown_value(speed_written) +
               " is not a speed the serial line offers (50 to 230400 bit/s).";
    return "";
}

void cfg_line(const char* line) {
    std::string word;
    long n = 0;
    if (kiss_line(line)) return;
    // AGWWINDOW before AGW, whose key it begins with.
    if (starts_with_key(line, "AGWWINDOW")) {
        found(window_found, value_at(line, 10), word);
        const bool number = window_found.has_value && word.size() <= 3 &&
                            word.find_first_not_of("0123456789") == std::string::npos;
        const int n = number ? std::stoi(word) : 0;
        values.agw_window = n >= 1 && n <= agw_window_max ? n : 0;
    } else if (starts_with_key(line, "AGW")) {
        found(agw_found, value_at(line, 4), word);
        values.agw_host.clear();
        values.agw_port = 0;
        if (agw_found.has_value) split_host_port(word, values.agw_host, values.agw_port);
    } else if (starts_with_key(line, "MYCALL")) {
        found(mycall_found, value_at(line, 7), word);
        if (is_callsign(word))
            std::strcpy(values.mycall, upper(word.substr(0, word.find('-'))).c_str());
    } else if (starts_with_key(line, "BBSCALL")) {
        found(bbscall_found, value_at(line, 8), word);
        if (is_callsign(word)) std::strcpy(values.bbscall, upper(word).c_str());
    } else if (starts_with_key(line, "SPEED")) {
        found(speed_found, value_at(line, 6), word);
        // Any word: one that is no speed is refused as such.
        if (speed_found.has_value) set_speed("SPEED " + word, word);
    } else if (starts_with_key(line, "PORT")) {
        if (found_number(port_found, value_at(line, 5), n))
            values.port = static_cast<std::int16_t>(n - 1);
    } else if (starts_with_key(line, "DSPPORT")) {
        if (found_number(dspport_found, value_at(line, 8), n)) values.dspport = static_cast<int>(n);
    } else if (starts_with_key(line, "DEVICE")) {
        found(device_found, value_at(line, 7), word);
        if (device_found.has_value) values.device = word;
    } else if (starts_with_key(line, "SOUND")) {
        if (read_word(value_at(line, 6), word)) {
            const bool off = strcasecmp(word.c_str(), "OFF") == 0;
            if (off || strcasecmp(word.c_str(), "ON") == 0) {
                values.sound_on = !off;
                sound_said = true;
            }
        }
    }
}

namespace {
constexpr char nul_stand_in = '\x7F';
}  // namespace

void read_cfg() {
    std::FILE* f = std::fopen(existing_name("QORVAL.CFG").c_str(), "r");
    if (!f) {
        last_words = "QORVAL.CFG not found. Program exits.";
        std::fprintf(startup_out, "%s\n", last_words.c_str());
        std::fflush(startup_out);
        Exit(1);
    }
    // Lines are read whole, of any length, so a key can only stand at the
    // start of a line. A byte-order mark in front of the first is no part
    // of it.
    std::string line;
    bool first = true;
    for (int c = 0; c != EOF;) {
        line.clear();
        while ((c = std::getc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        if (c == EOF && line.empty()) break;
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        first = false;
        // Lines may end in LF or CR LF; the line end is no part of a value.
        while (!line.empty() && line.back() == '\r') line.pop_back();
        // A NUL does not end a value early ("MYCALL QQ1ABC\0X" is no QQ1ABC):
        // it stands as a byte that no setting takes and a message shows as '?'.
        std::replace(line.begin(), line.end(), '\0', nul_stand_in);
        cfg_line(line.c_str());
    }
    std::fclose(f);
    if (sound_off_for_the_modem()) values.sound_on = false;
}

bool sound_off_for_the_modem() { return !values.agw_host.empty() && !sound_said; }

void apply_switches(int argc, char** argv) {
    for (int a = 1; a < argc; ++a) {
        const char* arg = argv[a];
        if (arg[0] == '-' && arg[1] == '-') continue;  // a long option, read by the entry
        if (arg[0] != '-' && arg[0] != '/') return;
        bool go_on = true;
        for (const char* p = arg + 1; *p; ++p) {
            switch (std::toupper(static_cast<unsigned char>(*p))) {
                case 'B': {
                    // The character behind B and every digit after it.
                    std::string digits;
                    if (p[1]) {
                        digits.push_back(*++p);
                        while (std::isdigit(static_cast<unsigned char>(p[1])))
                            digits.push_back(*++p);
                    }
                    set_speed("/B" + digits, digits);
                    if (!speed_offered) values.baud = 0;
                    break;
                }
                case 'C':
                    if (!p[1]) break;
                    ++p;
                    if (std::isdigit(static_cast<unsigned char>(*p)))
                        values.port = static_cast<std::int16_t>(*p - '0' - 1);
                    break;
                case 'D': values.debug = '1'; break;
                case 'P':
                    if (!p[1]) break;
                    ++p;
                    if (std::isdigit(static_cast<unsigned char>(*p))) values.dspport = *p - '0';
                    break;
                default: go_on = false; break;
            }
        }
        if (!go_on) return;
    }
}

}  // namespace qorval
