// SPDX-License-Identifier: MIT
// The simulated controller. Command mode collects a line up to CR and
// answers it with the prompt "cmd:", preceded by "NAME was OLD" when the
// line set a parameter and by an error text when it was not one of the
// forms it knows; the restore form "NAME     VALUE" is an ordinary command
// with extra blanks. It knows only those forms, and takes the least
// convenient reading of anything else: a parameter's name alone is no
// command, "NAME /" with nothing behind empties DSP port 2's value, and no
// byte but CAN (which cancels the line so far) edits a line; LF, DC1 and
// ETX (the host's line end, flow and mode characters) are not part of it.
// Host mode takes command frames (SOH SOH 'N' port text ETB) and escaped
// data frames (SOH '.' port body ETB) and sends its own frames as SOH, a
// kind byte, a port byte and an escaped payload closed by ETB:
//   '.'  data from the connected station
//   '>'  monitored frames (the server's status broadcasts)
//   'N'  replies to command frames: the echo "CO"/"DI" + NUL, "ZF<count>"
//   '^'  link status texts ("*** CONNECTED to ...", "*** DISCONNECTED ...")
// The radio sends one queued frame after another at radio_bps; every
// queued radio frame holds buffers_per_frame of the free-buffer count.
#include "sim/controller.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <string>

#include "core/text.h"
#include "sim/due.h"
#include "sim/satellite.h"

namespace qorval::sim {

namespace {

constexpr std::uint8_t kSOH = 0x01;
constexpr std::uint8_t kETX = 0x03;
constexpr std::uint8_t kLF = 0x0A;
constexpr std::uint8_t kCR = 0x0D;
// Escape byte: the byte behind it in a payload is data, whatever its value.
constexpr std::uint8_t kDLE = 0x10;
constexpr std::uint8_t kDC1 = 0x11;
constexpr std::uint8_t kETB = 0x17;
constexpr std::uint8_t kCAN = 0x18;

constexpr std::size_t kMaxLine = 256;       // command-mode line buffer
constexpr std::size_t kMaxCommand = 64;     // text of a command frame
constexpr std::size_t kMaxBody = 1024;      // body of a data frame
constexpr std::size_t kMonitorRoom = 4096;  // host output beyond which monitoring is dropped
constexpr std::uint64_t kPollMs = 50;       // the satellite's own timers are looked at this often
constexpr long kFrameOverhead = 20;         // addresses, control, PID, FCS and flags on air

// Selects the rule valid_value() applies to the words of a setting.
enum class ValueKind { on_off, number, word, call, monitor_list };

struct ParamDef {
    const char* name;
    ValueKind kind;
    // Both ends are allowed values; read for ValueKind::number alone.
    int lo, hi;           // number range
    const char* choices;  // words allowed for ValueKind::word, blank separated
    bool per_port;        // "/ " before the value addresses DSP port 2
    const char* start;    // value at power-on
    const char* remark;   // shown after the old value in a report
};

// Power-on values differ from what the host's set-up writes, so every
// setting it makes is reported and must be restored.
constexpr ParamDef kParams[] = {
    {"8BITCONV", ValueKind::on_off, 0, 0, nullptr, false, "OFF", nullptr},
    {"AWLEN", ValueKind::number, 7, 8, nullptr, false, "7", nullptr},
    {"CONMODE", ValueKind::word, 0, 0, "CONVERS TRANS", false, "CONVERS", nullptr},
    {"HPOLL", ValueKind::on_off, 0, 0, nullptr, false, "ON", nullptr},
    {"PARITY", ValueKind::number, 0, 3, nullptr, false, "3", nullptr},
    {"TRFLOW", ValueKind::on_off, 0, 0, nullptr, false, "ON", nullptr},
    {"XFLOW", ValueKind::on_off, 0, 0, nullptr, false, "ON", "(XON/XOFF to the host)"},
    {"MYCALL", ValueKind::call, 0, 0, nullptr, true, "NOCALL", nullptr},
    {"MFROM", ValueKind::monitor_list, 0, 0, nullptr, true, "ALL", nullptr},
    {"MONITOR", ValueKind::on_off, 0, 0, nullptr, false, "ON", nullptr},
    {"FULLDUP", ValueKind::on_off, 0, 0, nullptr, false, "OFF", nullptr},
    // Monitored frames pass while connected when on (or when the test's
    // option says so).
    {"MCON", ValueKind::on_off, 0, 0, nullptr, false, "OFF", nullptr},
    {"TXDELAY", ValueKind::number, 0, 120, nullptr, false, "30", nullptr},
    {"MAXFRAME", ValueKind::number, 1, 7, nullptr, false, "4", nullptr},
    {"FRACK", ValueKind::number, 1, 15, nullptr, false, "3", nullptr},
    {"RETRY", ValueKind::number, 0, 15, nullptr, false, "10", nullptr},
    {"PACLEN", ValueKind::number, 0, 255, nullptr, false, "128", nullptr},
};
// The user bits have no row in kParams: the constructor and run_command() handle them under keys
// of the form "UBIT 19".
constexpr int kUserBits = 31;   // UBIT 1 to 31
constexpr int kUserBitOn = 19;  // the one bit that is on at power-on

// Runs of blanks count as one separator, which is what lets the restore form with its extra blanks
// read like the plain form. An empty or all-blank string gives no words.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        // After trailing blanks both indexes stand at the end, and no empty word is added.
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// False for an empty string, and a sign is no digit, so std::stoi can be called on what passes
// once its length is limited.
bool all_digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// One to six letters or digits, then optionally a dash and an SSID from 0 to 15: "N0CALL-12"
// passes, "N0CALL-16" and "N0CALL-" do not.
bool is_call(const std::string& s) {
    auto dash = s.find('-');
    std::string base = s.substr(0, dash);
    if (base.empty() || base.size() > 6) return false;
    for (unsigned char c : base)
        if (!std::isalnum(c)) return false;
    if (dash == std::string::npos) return true;
    std::string ssid = s.substr(dash + 1);
    // The length is tested before std::stoi, which would throw on a long run of digits.
    return all_digits(ssid) && ssid.size() <= 2 && std::stoi(ssid) <= 15;
}

std::string base_call(const std::string& call) { return call.substr(0, call.find('-')); }

// Control bytes shown as <hh>, so the log stays one readable line.
std::string printable(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += '<';
            out += hex[c >> 4];
            out += hex[c & 15];
            out += '>';
        }
    }
    return out;
}

// The name must match in full, since abbreviations are not known, and in capitals, which
// run_command() has already made of it. Null when there is no such parameter.
const ParamDef* find_param(const std::string& name) {
    for (const auto& p : kParams)
        if (name == p.name) return &p;
    return nullptr;
}

// `v` must hold at least one word, because the monitor list reads the first without looking;
// run_command() skips the call when there is none.
bool valid_value(const ParamDef& p, const std::vector<std::string>& v) {
    switch (p.kind) {
        case ValueKind::on_off: return v.size() == 1 && (v[0] == "ON" || v[0] == "OFF");
        case ValueKind::number:
            // Four digits at most keep std::stoi within range before the bounds are compared.
            return v.size() == 1 && all_digits(v[0]) && v[0].size() <= 4 &&
                   std::stoi(v[0]) >= p.lo && std::stoi(v[0]) <= p.hi;
        case ValueKind::word:
            return v.size() == 1 &&
                   (" " + std::string(p.choices) + " ").find(" " + v[0] + " ") != std::string::npos;
        case ValueKind::call: return v.size() == 1 && is_call(v[0]);
        case ValueKind::monitor_list:
            // A single word must be ALL or NONE. YES and NO need at least one call behind them, so
            // "YES" alone is refused here.
            if (v.size() == 1) return v[0] == "ALL" || v[0] == "NONE";
            if (v[0] != "YES" && v[0] != "NO") return false;
            return std::all_of(v.begin() + 1, v.end(), is_call);
    }
    return false;
}

}  // namespace

// Host bytes go to command_byte() or host_byte() depending on `host`, and answers gather in `out`
// until to_host() takes them. Between host and satellite lie the two radio queues: host_data()
// fills `uplink`, poll_satellite() fills `downlink`, and run_due() delivers a frame once its time
// on the air is over. next_due() tells when that is, so the two must agree on what can fall due.
struct Controller::Impl {
    // The cmd_ states follow SOH SOH and the data_ states SOH and a dot; `start` is the one byte
    // that tells them apart.
    enum class In { idle, start, cmd_n, cmd_port, cmd_text, data_port, data_body };
    // connecting and disconnecting end by themselves when link_due is reached.
    enum class Link { idle, connecting, connected, disconnecting };
    struct RadioFrame {
        std::uint64_t done;  // when its last bit has left
        std::vector<std::uint8_t> data;
    };

    ControllerOptions o;
    // May be null: the radio then has nobody behind it, and the uses below test for that.
    Satellite* sat;
    std::uint64_t now = 0;
    bool host = false;
    // Keyed by parameter name, with "/2" added for DSP port 2's value, as in "MYCALL/2".
    std::map<std::string, std::string> params;

    std::string line;  // command mode, up to CR
    bool line_overflow = false;

    In in = In::idle;  // host mode, the frame being read
    bool escaped = false;
    // `raw` holds the whole frame as it came, for `lines` and the log; `text` and `body` hold just
    // the content, the latter with its escapes removed.
    std::string raw, text;
    std::vector<std::uint8_t> body;
    char in_port = '0';

    std::deque<std::uint8_t> out;
    // Keeps the log to one line for a whole stretch of dropped monitored frames.
    bool monitor_dropping = false;
    bool hand_cts = true, hand_dsr = true;

    Link link = Link::idle;
    std::uint64_t link_due = 0;
    std::string link_call;
    char link_port = '0';
    // In sending order, so `done` does not decrease from front to back and looking at the front is
    // enough.
    std::deque<RadioFrame> uplink, downlink;
    std::uint64_t next_bbstat;
    std::uint64_t next_poll = 0;

    std::vector<std::string> lines, log;

    Impl(ControllerOptions options, Satellite* satellite)
        : o(options), sat(satellite), next_bbstat(options.bbstat_interval_ms) {
        for (const auto& p : kParams) {
            params[p.name] = p.start;
            if (p.per_port) params[std::string(p.name) + "/2"] = p.start;
        }
        // Replaces the table's value, so that the reported PACLEN is the one host_data() cuts by.
        params["PACLEN"] = std::to_string(o.paclen);
        for (int bit = 1; bit <= kUserBits; ++bit)
            params["UBIT " + std::to_string(bit)] = bit == kUserBitOn ? "ON" : "OFF";
    }

    void note(const std::string& s) { log.push_back(s); }
    char radio_port_byte() const { return o.radio_port == 2 ? 'A' : '0'; }
    int free_count() const {
        // Only frames waiting to be sent use up the count, not received ones. With 100 buffers and
        // 10 per frame, three queued frames leave 70.
        long used = static_cast<long>(uplink.size()) * o.buffers_per_frame;
        return static_cast<int>(std::max(0L, o.buffers - used));
    }
    bool cts() const {
        // Like a real controller it holds the host off while it is short of
        // buffers, keeping room for the frame that may be arriving.
        return hand_cts && (uplink.empty() || free_count() >= 2 * o.buffers_per_frame);
    }
    std::uint64_t airtime(std::size_t bytes) const {
        long bps = std::max(1L, o.radio_bps);
        // Milliseconds, rounded up: 100 bytes at 1200 bps are 120 with the overhead, so 960000 /
        // 1200 = 800. An empty frame at 9600 bps gives 16.7, counted as 17. The rate is held at 1
        // or more to avoid a division by zero.
        return (static_cast<std::uint64_t>(bytes + kFrameOverhead) * 8 * 1000 + bps - 1) / bps;
    }

    // Plain text without framing, for command mode; host mode output goes through emit().
    void say(const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

    void emit(char kind, char port, const std::string& payload) {
        out.push_back(kSOH);
        out.push_back(static_cast<std::uint8_t>(kind));
        out.push_back(static_cast<std::uint8_t>(port));
        for (unsigned char c : payload) {
            // A data byte that equals a framing byte gets a DLE in front, so 0x17 in the payload
            // is sent as 0x10 0x17 and does not end the frame.
            if (c == kSOH || c == kDLE || c == kETB) out.push_back(kDLE);
            out.push_back(c);
        }
        out.push_back(kETB);
    }

    // ---- command mode ----

    void command_byte(std::uint8_t b) {
        switch (b) {
            case kCR: {
                // Taken over and cleared before the command runs, so the next byte starts a fresh
                // line whatever the command does to the mode.
                std::string l = line;
                bool overflow = line_overflow;
                line.clear();
                line_overflow = false;
                command_line(l, overflow);
                return;
            }
            case kLF:
            case kDC1:
            case kETX: return;
            case kCAN:
                line.clear();
                line_overflow = false;
                return;
            default:
                // Bytes beyond 256 are dropped but remembered in line_overflow, so the CR brings
                // an error and the shortened line is not run as a command.
                if (line.size() < kMaxLine)
                    line += static_cast<char>(b);
                else
                    line_overflow = true;
        }
    }

    void command_line(const std::string& l, bool overflow) {
        // Recorded before it is judged, so empty, unknown and overlong lines are in the list as
        // well.
        lines.push_back(l);
        std::string reply = overflow ? "?line too long\r\n" : run_command(l);
        note("cmd \"" + printable(l) + "\"" + (reply.empty() ? "" : " -> " + printable(reply)));
        // `host` is tested after the command ran: "HOST 7" has just switched it on, and a prompt
        // would then be stray bytes among the frames.
        if (!host) say(reply + "cmd:");
    }

    std::string run_command(const std::string& l) {
        static const std::string unknown = "?What?\r\n", bad = "?bad parameter value\r\n";
        std::vector<std::string> w = words(l);
        if (w.empty()) return "";
        std::string name = upper(w[0]);
        // Values are turned to capitals too, so a call typed in small letters is stored and
        // reported in capitals.
        for (std::size_t i = 1; i < w.size(); ++i) w[i] = upper(w[i]);
        if (name == "HOST" && w.size() == 2) {
            if (w[1] != "7") return bad;
            enter_host();
            return "";
        }
        if (name == "RESTART" && w.size() == 1) {
            // Parameters keep their values over a restart; only the link goes.
            if (link != Link::idle) finish_link("restart");
            return "";
        }
        if (name == "DISCONNECT" && w.size() == 1) {
            if (link == Link::connected || link == Link::connecting) {
                // In command mode finish_link() sends nothing to the host, which is why the text
                // is returned as the reply here.
                finish_link("disconnect command");
                return "*** DISCONNECTED\r\n";
            }
            return "";
        }
        // A setting needs a value (or, for DSP port 2, the slash): its name
        // alone is no command this controller knows.
        if (w.size() == 1) return unknown;
        if (name == "UBIT") {
            // The length test comes before std::stoi, and the range test before the key is built,
            // so no entry for a bit that does not exist can arise in `params`.
            if (!all_digits(w[1]) || w[1].size() > 2 || std::stoi(w[1]) < 1 ||
                std::stoi(w[1]) > kUserBits)
                return bad;
            // Goes through a number so that "05" and "5" find the same entry.
            const std::string key = "UBIT " + std::to_string(std::stoi(w[1]));
            if (w.size() != 3 || (w[2] != "ON" && w[2] != "OFF")) return bad;
            return set(key, key, w[2], nullptr);
        }
        const ParamDef* param = find_param(name);
        if (!param) return unknown;
        std::string head = name, key = name;
        std::size_t i = 1;
        // The slash must stand as a word of its own: "MYCALL / N0CALL" sets key "MYCALL/2" and is
        // reported as "MYCALL / was ...". For a parameter without a second port the slash counts
        // as a value and is refused by valid_value().
        if (param->per_port && w[i] == "/") {
            head += " /";
            key += "/2";
            ++i;
        }
        std::vector<std::string> v(w.begin() + static_cast<long>(i), w.end());
        // "NAME /" and nothing behind: port 2's value is now empty.
        if (!v.empty() && !valid_value(*param, v)) return bad;
        std::string value;
        // Joined with single blanks, however many were typed, so words() can split a monitor list
        // again later.
        for (const auto& s : v) value += (value.empty() ? "" : " ") + s;
        // PACLEN has no port form, so its value is not empty here and has passed the number test.
        // The new length applies from the next data frame.
        if (key == "PACLEN") o.paclen = std::stoi(value);
        return set(key, head, value, param->remark);
    }

    std::string set(const std::string& key, const std::string& head, const std::string& value,
                    const char* remark) {
        // The old value must be read before it is overwritten, as the report is about it: "AWLEN
        // was 7" when the line sets 8.
        std::string old = params[key];
        params[key] = value;
        return head + " was " + old + (remark ? std::string(" ") + remark : "") + "\r\n";
    }

    void enter_host() {
        host = true;
        in = In::idle;
        note("host mode on");
    }

    // ---- host mode ----

    void host_byte(std::uint8_t b) {
        // Appended before the byte is judged, so `raw` also holds the closing ETB or the byte that
        // broke the frame.
        if (in != In::idle) raw += static_cast<char>(b);
        switch (in) {
            case In::idle:
                // Outside a frame, bytes other than SOH are skipped without a log line; this is
                // also how the rest of a broken frame passes by.
                if (b == kSOH) {
                    raw.assign(1, static_cast<char>(b));
                    in = In::start;
                }
                return;
            case In::start:
                if (b == kSOH) {
                    in = In::cmd_n;
                } else if (b == '.') {
                    in = In::data_port;
                } else {
                    bad_frame("unknown frame kind");
                }
                return;
            case In::cmd_n:
                if (b == 'N')
                    in = In::cmd_port;
                else
                    bad_frame("command frame without N");
                return;
            case In::cmd_port:
                // Taken as it comes; whether there is such a port is decided when the frame is
                // complete.
                in_port = static_cast<char>(b);
                text.clear();
                in = In::cmd_text;
                return;
            case In::cmd_text:
                // Command text has no escapes: a DLE in it is an ordinary character and an ETB
                // ends the frame.
                if (b == kETB) {
                    in = In::idle;
                    lines.push_back(raw);
                    host_command();
                } else if (text.size() >= kMaxCommand) {
                    // 64 characters are accepted; one more that is not the ETB drops the frame.
                    bad_frame("command frame too long");
                } else {
                    text += static_cast<char>(b);
                }
                return;
            case In::data_port:
                in_port = static_cast<char>(b);
                body.clear();
                escaped = false;
                in = In::data_body;
                return;
            case In::data_body:
                // Tested before the special bytes, so DLE ETB puts an ETB into the body and DLE
                // DLE puts one DLE there.
                if (escaped) {
                    body.push_back(b);
                    escaped = false;
                } else if (b == kDLE) {
                    escaped = true;
                } else if (b == kETB) {
                    in = In::idle;
                    lines.push_back(raw);
                    host_data();
                } else if (b == kSOH) {
                    // An unescaped SOH can only start a frame: the one
                    // being read was broken.
                    bad_frame("unescaped SOH in data frame");
                    // Begins anew with the SOH just read, which had already been appended to the
                    // broken frame's bytes. The state set next overrides the idle that bad_frame()
                    // left.
                    raw.assign(1, static_cast<char>(b));
                    in = In::start;
                } else {
                    body.push_back(b);
                }
                // Tested after each byte, so a body of 1024 is accepted and one more drops the
                // frame; a frame just completed cannot exceed it.
                if (body.size() > kMaxBody) bad_frame("data frame too long");
                return;
        }
    }

    void bad_frame(const std::string& why) {
        // The host is told nothing; the log is the only trace of a dropped frame.
        note("host frame dropped (" + why + "): " + printable(raw));
        in = In::idle;
    }

    void host_command() {
        if (in_port != '0' && in_port != 'A') {
            note("command frame for no such port: " + printable(raw));
            return;
        }
        // The mnemonics are two capital letters ("HON" the one of three).
        const std::string& t = text;
        // Compared as a whole before the text is split, which would make it "HO" with the argument
        // "N".
        if (t == "HON") {
            // The switch changes neither link nor parameters and sends no prompt; the next line
            // gets one. Clearing `line` makes command mode begin with an empty line.
            host = false;
            line.clear();
            note("host mode off (HON)");
            return;
        }
        // "CON0CALL" splits into "CO" and "N0CALL"; a text of up to two characters has no
        // argument.
        std::string mn = t.substr(0, 2), arg = t.size() > 2 ? t.substr(2) : "";
        if (mn == "CO" && !arg.empty()) {
            // The echo confirms the command frame, not the connection, and is sent even when the
            // link is busy. How the attempt ended follows later as a '^' text.
            emit('N', in_port, std::string("CO") + '\0');
            if (link == Link::idle) {
                link = Link::connecting;
                link_call = arg;
                link_port = in_port;
                link_due = now + o.connect_delay_ms;
                note("CO " + printable(arg) + ": connecting");
            } else {
                note("CO " + printable(arg) + " ignored: link busy");
            }
        } else if (mn == "DI" && arg.empty()) {
            emit('N', in_port, std::string("DI") + '\0');
            if (link == Link::connecting) {
                finish_link("DI while connecting");
            } else if (link == Link::connected) {
                link = Link::disconnecting;
                // Frames not yet sent are given up, while those from the satellite can still
                // arrive until the link is down. That takes the airtime of two empty frames, 34 ms
                // at 9600 bps.
                uplink.clear();
                link_due = now + 2 * airtime(0);
                note("DI: disconnecting");
            } else {
                note("DI: not connected");
            }
        } else if (mn == "ZF" && arg.empty()) {
            if (o.answer_zf) {
                // For 70 free buffers the reply is "ZF70".
                emit('N', in_port, "ZF" + std::to_string(free_count()));
                note("ZF -> " + std::to_string(free_count()));
            } else {
                note("ZF not answered (fault)");
            }
        } else {
            emit('N', in_port, "?What?\r");
            note("unknown command frame: " + printable(raw));
        }
    }

    void host_data() {
        // The frame must name the port the link was made on; on another port it is dropped whole.
        if (link != Link::connected || in_port != link_port) {
            note("data frame of " + std::to_string(body.size()) + " bytes dropped: not connected" +
                 (link == Link::connected ? " on that port" : ""));
            return;
        }
        std::size_t paclen = o.paclen > 0 ? static_cast<std::size_t>(o.paclen) : 256;
        // 300 bytes at a length of 128 become radio frames of 128, 128 and 44. The test for `at ==
        // 0` lets an empty body through as one empty frame. A length of 0 counts as 256, since a
        // step of 0 would not move on.
        for (std::size_t at = 0; at < body.size() || at == 0; at += paclen) {
            // Tested for each radio frame: pieces already queued are still sent, and the rest of
            // the body is lost.
            if (free_count() < o.buffers_per_frame) {
                note("no free buffers: radio frame lost");
                return;
            }
            std::size_t n = std::min(paclen, body.size() - at);
            // Sending starts when the last queued frame has left, or now if the queue is empty, so
            // airtimes add up one behind the other.
            std::uint64_t start = uplink.empty() ? now : std::max(now, uplink.back().done);
            uplink.push_back({start + airtime(n),
                              std::vector<std::uint8_t>(body.begin() + static_cast<long>(at),
                                                        body.begin() + static_cast<long>(at + n))});
            if (body.empty()) break;
        }
        note("data frame of " + std::to_string(body.size()) + " bytes queued, free " +
             std::to_string(free_count()));
    }

    // ---- the link and the radio ----

    void finish_link(const std::string& why) {
        // Worked out before `link` is reset. The satellite was given a link only once connected,
        // so a call broken off while connecting must not report one as ended.
        bool was_up = link == Link::connected || link == Link::disconnecting;
        link = Link::idle;
        uplink.clear();
        downlink.clear();
        if (was_up && sat) sat->link_down();
        note("link to " + printable(link_call) + " down (" + why + ")");
        // Uses link_call and link_port, which therefore keep their values when the link ends.
        if (host) emit('^', link_port, "*** DISCONNECTED from " + link_call + "\r");
    }

    void connect_due() {
        // An answer needs the port the radio is on and the satellite's own call, capitals or not.
        // Without a satellite a call on that port is answered whatever its name.
        bool reachable = link_port == radio_port_byte() &&
                         (!sat || upper(link_call) == upper(sat->options().call));
        if (!reachable) {
            // finish_link() is not used here: no link was up, and the host gets the retry text in
            // front of the disconnect text.
            link = Link::idle;
            note("CO " + printable(link_call) + ": no answer");
            emit('^', link_port,
                 "*** retry count exceeded\r*** DISCONNECTED from " + link_call + "\r");
            return;
        }
        link = Link::connected;
        next_poll = now + kPollMs;
        std::string key = link_port == 'A' ? "MYCALL/2" : "MYCALL";
        // The station's name is the MYCALL of the port in use, without SSID, so a host that set up
        // only the other port appears under that port's old value.
        std::string station = base_call(params[key]);
        note("connected to " + link_call + " as " + station);
        emit('^', link_port, "*** CONNECTED to " + link_call + "\r");
        if (sat) sat->link_up(station, now);
    }

    bool monitor_passes(const std::string& call) {
        std::vector<std::string> v =
            words(params[o.radio_port == 2 ? std::string("MFROM/2") : std::string("MFROM")]);
        // Port 2's list can be empty after "MFROM /"; that filters nothing, like ALL.
        if (v.empty() || v[0] == "ALL") return true;
        if (v[0] == "NONE") return false;
        bool listed = std::find(v.begin() + 1, v.end(), upper(call)) != v.end();
        // YES passes the listed calls alone and NO passes those not listed. The full call is
        // compared, SSID included.
        return v[0] == "YES" ? listed : !listed;
    }

    void broadcast() {
        if (!sat || !host) return;
        // Applies to an established link only; while connecting or disconnecting, monitored frames
        // pass.
        if (link == Link::connected && !o.monitor_while_connected && params["MCON"] != "ON") return;
        const std::string& call = sat->options().call;
        if (!monitor_passes(call)) return;
        // The bound is for monitored frames alone: data and replies are still queued for a host
        // that does not read. One that has left more than 4096 bytes unread gets no further
        // broadcasts until it catches up.
        if (out.size() > kMonitorRoom) {
            if (!monitor_dropping) note("host not reading: monitored frames dropped");
            monitor_dropping = true;
            return;
        }
        monitor_dropping = false;
        std::string status = sat->status_text();
        emit('>', radio_port_byte(), call + ">BBSTAT:" + status + "\r");
        note("BBSTAT " + printable(status));
    }

    void poll_satellite() {
        if (!sat) return;
        sat->advance(now);
        std::vector<std::uint8_t> f;
        while (sat->take_frame(f)) {
            // Frames handed out without a link are thrown away, and the loop goes on, so that they
            // do not turn up in the next link.
            if (link != Link::connected) continue;
            std::uint64_t start = downlink.empty() ? now : std::max(now, downlink.back().done);
            downlink.push_back({start + airtime(f.size()), f});
        }
        // Waits for the last received frame to reach the host, because finish_link() clears the
        // queue and would lose it.
        if (link == Link::connected && downlink.empty() && sat->wants_disconnect())
            finish_link("server disconnects");
    }

    // Must name each moment at which run_due() has work. An entry missing here would be handled
    // late, and a time left in the past would be reported as due again and again.
    std::uint64_t next_due() const {
        std::uint64_t t = UINT64_MAX;
        if (!uplink.empty()) t = std::min(t, uplink.front().done);
        if (!downlink.empty()) t = std::min(t, downlink.front().done);
        if (link == Link::connecting || link == Link::disconnecting) t = std::min(t, link_due);
        if (link == Link::connected) t = std::min(t, next_poll);
        if (o.bbstat_interval_ms > 0) t = std::min(t, next_bbstat);
        return t;
    }

    void run_due() {
        // Both queues come before the link's own timer, so frames whose airtime has ended by now
        // are delivered before a disconnect clears them.
        while (!uplink.empty() && uplink.front().done <= now) {
            RadioFrame f = std::move(uplink.front());
            uplink.pop_front();
            note("radio: " + std::to_string(f.data.size()) + " bytes sent");
            if (sat) sat->receive(f.data, now);
        }
        while (!downlink.empty() && downlink.front().done <= now) {
            RadioFrame f = std::move(downlink.front());
            downlink.pop_front();
            emit('.', link_port, std::string(f.data.begin(), f.data.end()));
            note("radio: " + std::to_string(f.data.size()) + " bytes received");
        }
        if ((link == Link::connecting || link == Link::disconnecting) && link_due <= now) {
            if (link == Link::connecting)
                connect_due();
            else
                finish_link("DI");
        }
        // Only moves the time on. The satellite is looked at on each run below, and this entry
        // makes sure that a run happens at least every 50 ms while connected.
        if (link == Link::connected && next_poll <= now) next_poll = now + kPollMs;
        if (o.bbstat_interval_ms > 0 && next_bbstat <= now) {
            // Moved on whether or not broadcast() then sends something, so a filtered or dropped
            // status does not leave the time in the past.
            next_bbstat = now + o.bbstat_interval_ms;
            broadcast();
        }
        // Last, so that frames just received and a link just made are answered in the same run.
        poll_satellite();
    }
};

Controller::Controller(ControllerOptions options, Satellite* satellite)
    : impl_(new Impl(options, satellite)) {}
Controller::~Controller() { delete impl_; }

// A reference to the live options, so a test can change faults and speeds in mid-run. Setting
// paclen here changes how data is cut but not the PACLEN that parameters() shows.
ControllerOptions& Controller::options() { return impl_->o; }

void Controller::from_host(const std::uint8_t* bytes, std::size_t n) {
    // A hung controller loses what the host sends; the bytes are not kept for later.
    if (impl_->o.hung) return;
    for (std::size_t i = 0; i < n; ++i) {
        // Looked at for each byte, because one write may hold "HOST 7", its CR and the first frame
        // behind it.
        if (impl_->host)
            impl_->host_byte(bytes[i]);
        else
            impl_->command_byte(bytes[i]);
    }
}

std::size_t Controller::to_host(std::uint8_t* out, std::size_t n) {
    if (impl_->o.hung) return 0;
    // Hands over what fits and keeps the rest in order for the next call.
    std::size_t k = std::min(n, impl_->out.size());
    std::copy_n(impl_->out.begin(), k, out);
    impl_->out.erase(impl_->out.begin(), impl_->out.begin() + static_cast<long>(k));
    return k;
}

std::size_t Controller::to_host_pending() const { return impl_->o.hung ? 0 : impl_->out.size(); }

void Controller::advance(std::uint64_t now_ms) {
    Impl& m = *impl_;
    if (m.o.hung) {
        // Time passes but nothing is worked off, so what fell due meanwhile is handled late, once
        // the fault is lifted. The larger value keeps the clock from going back.
        m.now = std::max(m.now, now_ms);
        return;
    }
    run_due_until(m, now_ms);
    // Looked at once more even when nothing was due, so new frames from the satellite are queued
    // before the caller asks for the next event.
    m.poll_satellite();
}

std::uint64_t Controller::next_event_ms() const {
    return impl_->o.hung ? UINT64_MAX : impl_->next_due();
}

bool Controller::cts() const { return impl_->cts(); }
bool Controller::dsr() const { return impl_->hand_dsr; }
// Can only hold the line down: with the hand on, cts() still follows the free buffers.
void Controller::set_cts(bool on) { impl_->hand_cts = on; }
void Controller::set_dsr(bool on) { impl_->hand_dsr = on; }
// The line has no effect on the controller beyond the log.
void Controller::set_dtr(bool on) { impl_->note(on ? "DTR on" : "DTR off"); }

void Controller::drop_link() {
    // Works in any state but idle, so it also breaks off a connection attempt; the host then gets
    // the usual disconnect text if it is in host mode.
    if (impl_->link != Impl::Link::idle) impl_->finish_link("link lost");
}

bool Controller::host_mode() const { return impl_->host; }
bool Controller::connected() const { return impl_->link == Impl::Link::connected; }
std::map<std::string, std::string> Controller::parameters() const { return impl_->params; }
// Holds command-mode lines without their CR and complete host frames with their framing bytes, in
// the order they came.
const std::vector<std::string>& Controller::command_lines() const { return impl_->lines; }

std::vector<std::string> Controller::take_log() {
    std::vector<std::string> out;
    // Swapping leaves the log empty, so a line is handed out once.
    out.swap(impl_->log);
    return out;
}

}  // namespace qorval::sim
