#include "control/config.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/exit.h"
#include "control/startup.h"

namespace qorval {

char mycall[call_max + 1];
char bbscall[call_max + 1];
std::int16_t port;
std::int16_t baud;
int parity;
int stb;
int wl;
int dspport;
int debug;
std::string device;
bool sound_on;
std::string config_error;

void config_defaults() {
    std::strcpy(mycall, "123");
    std::strcpy(bbscall, "123");
    port = 0;
    baud = 9600;
    parity = 0;
    stb = 1;
    wl = 8;
    dspport = 1;
    debug = 0;
    device.clear();
    sound_on = true;
    config_error.clear();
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
// the range of long so a huge number cannot overflow.
bool read_number(const char* v, long& n) {
    if (!v) return false;
    while (*v && std::isspace(static_cast<unsigned char>(*v))) ++v;
    const char* p = v;
    if (*p == '+' || *p == '-') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    n = std::strtol(v, nullptr, 10);
    return true;
}

void set_call(char* dest, const char* key, std::string word) {
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word.size() > call_max) {
        // A cut call would put the wrong station on the air: refuse it.
        config_error = std::string(key) + " " + word + " is longer than 9 characters.";
        return;
    }
    std::strcpy(dest, word.c_str());
}

}  // namespace

void cfg_line(const char* line) {
    std::string word;
    long n = 0;
    if (starts_with_key(line, "MYCALL")) {
        if (read_word(value_at(line, 7), word))
            set_call(mycall, "MYCALL", word.substr(0, word.find('-')));
    } else if (starts_with_key(line, "BBSCALL")) {
        if (read_word(value_at(line, 8), word)) set_call(bbscall, "BBSCALL", word);
    } else if (starts_with_key(line, "SPEED")) {
        if (read_number(value_at(line, 6), n)) baud = static_cast<std::int16_t>(n);
    } else if (starts_with_key(line, "PORT")) {
        if (read_number(value_at(line, 5), n)) port = static_cast<std::int16_t>(n - 1);
    } else if (starts_with_key(line, "DSPPORT")) {
        if (read_number(value_at(line, 8), n)) dspport = static_cast<int>(n);
    } else if (starts_with_key(line, "DEVICE")) {
        if (read_word(value_at(line, 7), word)) device = word;
    } else if (starts_with_key(line, "SOUND")) {
        if (read_word(value_at(line, 6), word)) {
            if (strcasecmp(word.c_str(), "OFF") == 0) sound_on = false;
            if (strcasecmp(word.c_str(), "ON") == 0) sound_on = true;
        }
    }
}

void read_cfg() {
    std::FILE* f = std::fopen("QORVAL.CFG", "r");
    if (!f) {
        std::fputs("QORVAL.CFG not found. Program exits.\n", startup_out);
        std::fflush(startup_out);
        Exit(1);
    }
    char piece[80];
    while (std::fgets(piece, sizeof piece, f)) {
        // Lines may end in LF or CR LF; the line end is no part of a value.
        std::size_t n = std::strlen(piece);
        while (n > 0 && (piece[n - 1] == '\n' || piece[n - 1] == '\r')) piece[--n] = '\0';
        cfg_line(piece);
    }
    std::fclose(f);
}

void apply_switches(int argc, char** argv) {
    for (int a = 1; a < argc; ++a) {
        const char* arg = argv[a];
        if (arg[0] == '-' && arg[1] == '-') continue;  // a long option, read by the entry
        if (arg[0] != '-' && arg[0] != '/') return;
        bool go_on = true;
        for (const char* p = arg + 1; *p; ++p) {
            switch (std::toupper(static_cast<unsigned char>(*p))) {
                case 'B': {
                    if (!p[1]) {
                        baud = 0;
                        break;
                    }
                    ++p;  // the character behind B and every digit after it
                    baud = static_cast<std::int16_t>(
                        static_cast<std::uint16_t>(std::strtol(p, nullptr, 10) & 0xFFFF));
                    while (std::isdigit(static_cast<unsigned char>(p[1]))) ++p;
                    break;
                }
                case 'C':
                    if (!p[1]) break;
                    ++p;
                    if (std::isdigit(static_cast<unsigned char>(*p)))
                        port = static_cast<std::int16_t>(*p - '0' - 1);
                    break;
                case 'D': debug = '1'; break;
                case 'P':
                    if (!p[1]) break;
                    ++p;
                    if (std::isdigit(static_cast<unsigned char>(*p))) dspport = *p - '0';
                    break;
                default: go_on = false; break;
            }
        }
        if (!go_on) return;
    }
}

}  // namespace qorval
