// SPDX-License-Identifier: MIT
#include "core/config.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/exit.h"
#include "core/files.h"
#include "core/host_port.h"
#include "core/text.h"

namespace qorval {

namespace {

// The KISS keys that take a number or ON/OFF, each with the field it sets.
struct KissKey {
    const char* key;
    int KissSettings::*field;
    int lo, hi;  // a number in lo..hi; lo -1: ON or OFF
    const char* what;
};
constexpr KissKey kiss_keys[] = {
    {"KISSPORT", &KissSettings::tnc_port, 0, 15, "a TNC port (0 to 15)"},
    {"AX25WINDOW", &KissSettings::window, 1, 127, "a number of frames (1 to 127)"},
    {"FRACK", &KissSettings::frack_s, 1, 30, "a number of seconds (1 to 30)"},
    {"RETRY", &KissSettings::retry, 1, 30, "a number of tries (1 to 30)"},
    {"TXDELAY", &KissSettings::txdelay, 0, 255, "a number of 10 ms (0 to 255)"},
    {"PERSIST", &KissSettings::persist, 0, 255, "a persistence (0 to 255)"},
    {"SLOTTIME", &KissSettings::slottime, 0, 255, "a number of 10 ms (0 to 255)"},
    {"FULLDUP", &KissSettings::fulldup, -1, 1, "ON or OFF"},
};
static_assert(std::size(kiss_keys) == kiss_number_keys);

struct DownloadKey {
    const char* key;
    int DownloadSettings::*field;
    int lo, hi;
    const char* what;
};
constexpr DownloadKey download_keys[] = {
    {"DLMAXSIZE", &DownloadSettings::max_kb, 1, 99999, "a size in KB (1 to 99999)"},
    {"DLHEARD", &DownloadSettings::heard_s, 1, 3600, "a number of seconds (1 to 3600)"},
    {"DLKEEP", &DownloadSettings::keep_days, 1, 3650, "a number of days (1 to 3650)"},
};
static_assert(std::size(download_keys) == download_number_keys);

}  // namespace

bool standard_speed(long baud) {
    static constexpr long speeds[] = {50,   75,   110,  134,  150,   200,   300,   600,    1200,
                                      1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (long s : speeds)
        if (s == baud) return true;
    return false;
}

namespace {

bool starts_with_key(const char* line, const char* key) {
    for (std::size_t i = 0; key[i]; ++i)
        if (std::toupper(static_cast<unsigned char>(line[i])) != key[i]) return false;
    return true;
}

// qorval's own keys are whole words: the key's letters and then no letter
// or digit, so "DLKEEPS" is no DLKEEP.
bool starts_with_whole_key(const char* line, const char* key) {
    const std::size_t n = std::strlen(key);
    return starts_with_key(line, key) && !std::isalnum(static_cast<unsigned char>(line[n]));
}

// A number of decimal digits only, in lo..hi; -1 when the word is none.
int number_in(const std::string& word, int lo, int hi) {
    if (word.empty() || word.size() > 9 ||
        word.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const int n = std::stoi(word);
    return n >= lo && n <= hi ? n : -1;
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

void found(Written& f, const char* v, std::string& word) {
    f.seen = true;
    f.has_value = read_word(v, word);
    f.value = f.has_value ? word : "";
}

void set_speed(Config& config, std::string written, const std::string& digits) {
    config.written.speed_setting = std::move(written);
    const bool number = !digits.empty() && digits.size() <= 9 &&
                        digits.find_first_not_of("0123456789") == std::string::npos;
    const long n = number ? std::strtol(digits.c_str(), nullptr, 10) : 0;
    config.written.speed_offered = number && standard_speed(n);
    if (config.written.speed_offered) config.serial.baud = static_cast<std::int32_t>(n);
}

// ON or OFF (any case): 1 or 0, -1 for anything else.
int on_off(const std::string& word) {
    if (strcasecmp(word.c_str(), "ON") == 0) return 1;
    if (strcasecmp(word.c_str(), "OFF") == 0) return 0;
    return -1;
}

// A line of one of the KISS keys: true when it was one.
bool kiss_line(Config& config, const char* line) {
    ConfigWritten& written = config.written;
    KissSettings& kiss = config.kiss;
    std::string word;
    for (std::size_t i = 0; i < kiss_number_keys; ++i) {
        const KissKey& k = kiss_keys[i];
        Written& f = written.kiss_numbers[i];
        if (!starts_with_whole_key(line, k.key)) continue;
        found(f, value_at(line, std::strlen(k.key) + 1), word);
        int n = -1;
        if (k.lo < 0) {
            n = on_off(word);
        } else {
            n = number_in(word, k.lo, k.hi);
        }
        f.has_value = f.has_value && n >= 0;
        if (n >= 0) kiss.*k.field = n;
        return true;
    }
    if (starts_with_whole_key(line, "KISSEXIT")) {
        found(written.kiss_exit, value_at(line, 9), word);
        const int n = on_off(word);
        written.kiss_exit.has_value = n >= 0;
        if (n >= 0) kiss.exit_kiss = n == 1;
        return true;
    }
    if (!starts_with_whole_key(line, "KISS")) return false;
    found(written.kiss, value_at(line, 5), word);
    kiss.device.clear();
    kiss.host.clear();
    kiss.port = 0;
    if (!written.kiss.has_value) return true;
    if (word[0] == '/')
        kiss.device = word;
    else
        split_host_port(word, kiss.host, kiss.port);
    return true;
}

// A line of one of the download keys: true when it was one.
bool download_line(Config& config, const char* line) {
    ConfigWritten& written = config.written;
    std::string word;
    if (starts_with_whole_key(line, "BCASTCALL")) {
        found(written.bcastcall, value_at(line, 10), word);
        if (is_callsign(word)) config.download.bcastcall = upper(word);
        return true;
    }
    for (std::size_t i = 0; i < download_number_keys; ++i) {
        const DownloadKey& k = download_keys[i];
        Written& f = written.download_numbers[i];
        if (!starts_with_whole_key(line, k.key)) continue;
        found(f, value_at(line, std::strlen(k.key) + 1), word);
        const int n = number_in(word, k.lo, k.hi);
        f.has_value = f.has_value && n >= 0;
        if (n >= 0) config.download.*k.field = n;
        return true;
    }
    return false;
}

// A setting whose line held none of the values it takes: named with what it
// holds.
std::string number_problem(const char* key, const Written& f, const char* what) {
    if (!f.seen || f.has_value) return "";
    if (f.value.empty()) return std::string(key) + " has no value in QORVAL.CFG.";
    return std::string(key) + " \"" + shown_value(f.value) + "\" is not " + what + ".";
}

std::string kiss_problem(const Config& config) {
    const ConfigWritten& written = config.written;
    if (written.agw.seen) return "AGW and KISS are both set in QORVAL.CFG; keep one of them.";
    if (!written.kiss.has_value) return "KISS has no value in QORVAL.CFG.";
    if (!config.kiss.used())
        return "KISS \"" + shown_value(written.kiss.value) +
               "\" is neither a serial device (/dev/...) nor HOST:PORT (such as KISS "
               "127.0.0.1:8001).";
    for (std::size_t i = 0; i < kiss_number_keys; ++i) {
        std::string why =
            number_problem(kiss_keys[i].key, written.kiss_numbers[i], kiss_keys[i].what);
        if (!why.empty()) return why;
    }
    return number_problem("KISSEXIT", written.kiss_exit, "ON or OFF");
}

// The line's value, read as a number into `n`; what it held is kept for the
// refusal when it is none.
bool found_number(Written& f, const char* v, long& n) {
    std::string word;
    found(f, v, word);
    f.has_value = read_number(v, n);
    return f.has_value;
}

std::string call_problem(const char* key, const Written& f) {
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

std::string broadcast_call_of(const std::string& bbscall) {
    return bbscall.substr(0, bbscall.find('-')) + "-11";
}

namespace {

std::string download_problem(const ConfigWritten& written) {
    if (written.bcastcall.seen) {
        std::string why = call_problem("BCASTCALL", written.bcastcall);
        if (!why.empty()) return why;
    }
    for (std::size_t i = 0; i < download_number_keys; ++i) {
        std::string why = number_problem(download_keys[i].key, written.download_numbers[i],
                                         download_keys[i].what);
        if (!why.empty()) return why;
    }
    return "";
}

}  // namespace

std::string config_problem(const Config& config, Reader reader) {
    const ConfigWritten& written = config.written;
    std::string why = call_problem("MYCALL", written.mycall);
    if (why.empty()) why = call_problem("BBSCALL", written.bbscall);
    if (why.empty() && reader == Reader::download) why = download_problem(written);
    if (!why.empty()) return why;
    why = number_problem("DSPPORT", written.dspport, "a radio port (1 or 2)");
    if (!why.empty()) return why;
    if (config.dspport != 1 && config.dspport != 2)
        return "DSPPORT " + std::to_string(config.dspport) + " is not a radio port (1 or 2).";
    if (written.kiss.seen) {
        why = kiss_problem(config);
        // Over TCP the serial settings play no part.
        if (!why.empty() || config.kiss.device.empty()) return why;
    } else if (written.agw.seen) {
        if (!written.agw.has_value) return "AGW has no value in QORVAL.CFG.";
        if (config.agw.host.empty())
            return "AGW \"" + shown_value(written.agw.value) +
                   "\" is not HOST:PORT (such as AGW 127.0.0.1:8000).";
        if (written.agw_window.seen && !written.agw_window.has_value)
            return "AGWWINDOW has no value in QORVAL.CFG.";
        if (written.agw_window.seen && config.agw.window == 0)
            return "AGWWINDOW \"" + shown_value(written.agw_window.value) +
                   "\" is not a number of frames (1 to " + std::to_string(agw_window_max) + ").";
        return "";
    }
    if (written.device.seen && !written.device.has_value)
        return "DEVICE has no value in QORVAL.CFG.";
    why = number_problem("PORT", written.port, "a serial port number (1 for COM1)");
    if (!why.empty()) return why;
    // A SPEED word of any kind counts as written; one that is no speed is
    // refused below, by the text it came in.
    if (written.speed.seen && !written.speed.has_value) return "SPEED has no value in QORVAL.CFG.";
    if (!written.speed_offered)
        return shown_value(written.speed_setting) +
               " is not a speed the serial line offers (50 to 230400 bit/s).";
    return "";
}

void cfg_line(Config& config, const char* line) {
    ConfigWritten& written = config.written;
    std::string word;
    long n = 0;
    if (kiss_line(config, line) || download_line(config, line)) return;
    if (starts_with_whole_key(line, "AGWWINDOW")) {
        found(written.agw_window, value_at(line, 10), word);
        const bool number = written.agw_window.has_value && word.size() <= 3 &&
                            word.find_first_not_of("0123456789") == std::string::npos;
        const int n = number ? std::stoi(word) : 0;
        config.agw.window = n >= 1 && n <= agw_window_max ? n : 0;
    } else if (starts_with_whole_key(line, "AGW")) {
        found(written.agw, value_at(line, 4), word);
        config.agw.host.clear();
        config.agw.port = 0;
        if (written.agw.has_value) split_host_port(word, config.agw.host, config.agw.port);
    } else if (starts_with_key(line, "MYCALL")) {
        found(written.mycall, value_at(line, 7), word);
        if (is_callsign(word)) config.calls.mycall = upper(word.substr(0, word.find('-')));
    } else if (starts_with_key(line, "BBSCALL")) {
        found(written.bbscall, value_at(line, 8), word);
        if (is_callsign(word)) config.calls.bbscall = upper(word);
    } else if (starts_with_key(line, "SPEED")) {
        found(written.speed, value_at(line, 6), word);
        // Any word: one that is no speed is refused as such.
        if (written.speed.has_value) set_speed(config, "SPEED " + word, word);
    } else if (starts_with_key(line, "PORT")) {
        if (found_number(written.port, value_at(line, 5), n))
            config.serial.port = static_cast<std::int16_t>(n - 1);
    } else if (starts_with_key(line, "DSPPORT")) {
        if (found_number(written.dspport, value_at(line, 8), n))
            config.dspport = static_cast<int>(n);
    } else if (starts_with_whole_key(line, "DEVICE")) {
        found(written.device, value_at(line, 7), word);
        if (written.device.has_value) config.serial.device = word;
    } else if (starts_with_whole_key(line, "SOUND")) {
        if (read_word(value_at(line, 6), word)) {
            const bool off = strcasecmp(word.c_str(), "OFF") == 0;
            if (off || strcasecmp(word.c_str(), "ON") == 0) {
                config.sound_on = !off;
                written.sound_said = true;
            }
        }
    }
}

namespace {
constexpr char nul_stand_in = '\x7F';

// Every key, as a line names it: the first five (the keys of old) by their letters
// alone (a line beginning "PORTS" is a PORT line), qorval's own by the whole
// key.
struct KeyName {
    const char* key;
    bool whole;
};
constexpr KeyName every_key[] = {
    {"MYCALL", false},   {"BBSCALL", false}, {"SPEED", false},   {"PORT", false},
    {"DSPPORT", false},  {"DEVICE", true},   {"SOUND", true},    {"AGW", true},
    {"AGWWINDOW", true}, {"KISS", true},     {"KISSPORT", true}, {"AX25WINDOW", true},
    {"FRACK", true},     {"RETRY", true},    {"TXDELAY", true},  {"PERSIST", true},
    {"SLOTTIME", true},  {"FULLDUP", true},  {"KISSEXIT", true}, {"BCASTCALL", true},
    {"DLMAXSIZE", true}, {"DLHEARD", true},  {"DLKEEP", true},
};

const char* key_of(const char* line) {
    for (const KeyName& k : every_key)
        if (k.whole ? starts_with_whole_key(line, k.key) : starts_with_key(line, k.key))
            return k.key;
    return nullptr;
}

// The edits between two words, a swap of neighbours counting as one ("AWG"
// is one from "AGW").
std::size_t edits(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The key a mistyped word most likely meant, or "" when none is close.
std::string nearest_key(const std::string& word) {
    const std::size_t most = word.size() <= 4 ? 1 : 2;
    std::string best;
    std::size_t best_edits = most + 1;
    for (const KeyName& k : every_key) {
        // Lengths further apart than `most` are more edits apart than that:
        // a word of thousands of letters costs no table of its size.
        const std::size_t n = std::strlen(k.key);
        if (word.size() > n + most || n > word.size() + most) continue;
        const std::size_t e = edits(word, k.key);
        if (e < best_edits) {
            best = k.key;
            best_edits = e;
        }
    }
    return best;
}

bool separator(char c) { return c == ' ' || c == '\t' || c == '=' || c == ':'; }

// What the reader says of line `number`: a line that looks like a setting
// (a word of capitals and digits in the first column, a separator, a value)
// but names no key, or a key line whose value begins with a second
// separator. The line is read as ever; this only names the mistake.
void note_line(std::vector<std::string>& notes, int number, const std::string& line) {
    const std::string where = "line " + std::to_string(number) + ": ";
    if (const char* key = key_of(line.c_str())) {
        const std::size_t at = std::strlen(key) + 1;
        std::size_t v = at;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        if (at > line.size() || v >= line.size() || (line[v] != '=' && line[v] != ':')) return;
        std::size_t rest = v;
        while (rest < line.size() && separator(line[rest])) ++rest;
        std::string note = where + "the value of " + key + " begins with \"" + line[v] +
                           "\": one separator between the key and its value";
        if (rest < line.size())
            note += " (" + std::string(key) + " " + shown_value(line.substr(rest)) + ")";
        notes.push_back(note + ".");
        return;
    }
    std::size_t end = 0;
    while (end < line.size() && (std::isupper(static_cast<unsigned char>(line[end])) ||
                                 std::isdigit(static_cast<unsigned char>(line[end]))))
        ++end;
    if (end < 2 || !std::isupper(static_cast<unsigned char>(line[0])) || end >= line.size() ||
        !separator(line[end]))
        return;
    std::size_t value = end;
    while (value < line.size() && separator(line[value])) ++value;
    if (value >= line.size()) return;
    const std::string word = line.substr(0, end);
    const std::string near = nearest_key(word);
    notes.push_back(where + word + " is not a setting" + (near.empty() ? "." : "; " + near + "?"));
}

}  // namespace

Config read_cfg() {
    std::FILE* f = std::fopen(existing_name("QORVAL.CFG").c_str(), "r");
    if (!f) {
        last_words = "QORVAL.CFG not found. Program exits.";
        std::fprintf(startup_out, "%s\n", last_words.c_str());
        std::fflush(startup_out);
        Exit(1);
    }
    Config config;
    // Lines are read whole, of any length, so a key can only stand at the
    // start of a line. A byte-order mark in front of the first is no part
    // of it.
    std::string line;
    bool first = true;
    int number = 0;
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
        cfg_line(config, line.c_str());
        note_line(config.written.notes, ++number, line);
    }
    std::fclose(f);
    if (sound_off_for_the_modem(config)) config.sound_on = false;
    if (config.download.bcastcall.empty())
        config.download.bcastcall = broadcast_call_of(config.calls.bbscall);
    return config;
}

LinkKind link_kind(const Config& config) {
    if (config.kiss.used()) return LinkKind::kiss;
    if (!config.agw.host.empty()) return LinkKind::soundcard;
    return LinkKind::host_mode;
}

bool sound_off_for_the_modem(const Config& config) {
    return !config.agw.host.empty() && !config.written.sound_said;
}

void apply_switches(Config& config, int argc, char** argv) {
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
                    set_speed(config, "/B" + digits, digits);
                    if (!config.written.speed_offered) config.serial.baud = 0;
                    break;
                }
                case 'C':
                    if (!p[1]) break;
                    ++p;
                    if (std::isdigit(static_cast<unsigned char>(*p)))
                        config.serial.port = static_cast<std::int16_t>(*p - '0' - 1);
                    break;
                case 'D': config.debug = true; break;
                case 'P':
                    if (!p[1]) break;
                    ++p;
                    if (std::isdigit(static_cast<unsigned char>(*p))) config.dspport = *p - '0';
                    break;
                default:
                    // The scan stops here as ever. A word whose first letter
                    // is none of ours is a typing mistake (-V, /X), and the
                    // start-up refuses the run (switch_problem), so it never
                    // starts one with settings nobody asked for; a letter
                    // behind one of ours (/B9600X) is ignored, as it always was.
                    go_on = false;
                    if (p == arg + 1 && config.written.unknown_switch.empty())
                        config.written.unknown_switch = shown_value(arg);
                    break;
            }
        }
        if (!go_on) return;
    }
}

std::string switch_problem(int argc, char** argv, const char* program) {
    Config scratch;
    apply_switches(scratch, argc, argv);
    if (scratch.written.unknown_switch.empty()) return "";
    return "Unknown switch " + scratch.written.unknown_switch + " (see " + program + " --help).";
}

}  // namespace qorval
