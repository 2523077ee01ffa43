// SPDX-License-Identifier: MIT
// qorval-sim: the simulated controller and satellite served on a
// pseudo-terminal. A symlink at --link points at the terminal's device, so
// qorval can name it with DEVICE. A pseudo-terminal has no line speed, so
// the simulator itself reads and writes at --baud (10 bits a byte); the
// kernel's buffers then push back on qorval as a real line would. It keeps
// a descriptor of the terminal's own side open, so qorval can close it and
// open it again between runs. Everything it does is logged to stderr.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "core/text.h"
#include "sim/agw_server.h"
#include "sim/agw_station.h"
#include "sim/controller.h"
#include "sim/kiss_server.h"
#include "sim/satellite.h"

namespace {

using qorval::sim::Controller;
using qorval::sim::ControllerOptions;
using qorval::sim::Satellite;
using qorval::sim::ServerOptions;
using qorval::sim::SoundcardOptions;

// The handler does nothing but store the signal number, and sig_atomic_t is the type a handler may
// write without tearing. Zero means keep running, since signal numbers are positive; any other
// value ends the loop in run() and tells the closing log line which signal it was.
volatile sig_atomic_t stop_signal = 0;
void on_signal(int sig) { stop_signal = sig; }
// With --kiss: SIGUSR1 mutes the air, SIGUSR2 gives it back.
volatile sig_atomic_t mute_signal = 0;
// One handler serves both signals: the comparison stores 1 for SIGUSR1 and 0 for SIGUSR2.
// Repeating a signal changes nothing, as it sets a state and does not toggle it.
void on_mute(int sig) { mute_signal = sig == SIGUSR1; }
volatile sig_atomic_t parameters_asked = 0;
// Only a request is noted here, because building and printing a log line allocates memory and uses
// streams, which a signal handler must not do. The loop in run() picks the request up and does the
// printing.
void on_parameters_asked(int) { parameters_asked = 1; }

// One row of the command line's table. Parsing finds a row by name and hands the text to apply;
// the help text is printed from the same rows, so an option added to the table appears in both.
struct Option {
    std::string name;
    std::string help;
    std::string value;  // default, then what was given
    bool flag;          // takes no value ("--name" alone means yes)
    // Stores the value in the variable the row stands for and returns false if it is unacceptable.
    // It may have stored the text before refusing it, so the caller must stop on false, as main()
    // does.
    std::function<bool(const std::string&)> apply;
};

// Accepts a whole decimal number and leaves out untouched on failure. "12x" fails because end
// stops at the x. The empty string needs its own test: strtol would return 0 with end already at
// the terminator, which looks like success.
bool parse_long(const std::string& s, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

// Four spellings each way, in lower case only. Other text, the empty string included, returns
// false and leaves out as it was.
bool parse_bool(const std::string& s, bool& out) {
    if (s == "yes" || s == "true" || s == "on" || s == "1") {
        out = true;
        return true;
    }
    if (s == "no" || s == "false" || s == "off" || s == "0") {
        out = false;
        return true;
    }
    return false;
}

// Makes the apply function of a numeric option. It keeps a reference to target, so the variable
// must outlive the option table. The range is checked while the value is still a long, before the
// cast, so lo and hi must themselves fit in T or the cast would change an accepted number.
template <typename T>
std::function<bool(const std::string&)> number_into(T& target, long lo, long hi) {
    return [&target, lo, hi](const std::string& s) {
        long v;
        if (!parse_long(s, v) || v < lo || v > hi) return false;
        target = static_cast<T>(v);
        return true;
    };
}

std::function<bool(const std::string&)> bool_into(bool& target) {
    return [&target](const std::string& s) { return parse_bool(s, target); };
}

// Local wall-clock time with milliseconds, such as 12:34:56.007. The seconds and the milliseconds
// come from the same reading of the clock; two readings could straddle a second and give a time
// almost a second off.
std::string time_prefix() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03ld", buf, ms);
    return out;
}

// The one format of all log lines. main() also hands this function to the three serve functions,
// so their lines look the same whichever way the satellite is reached.
void say(const std::string& who, const std::string& what) {
    std::cerr << time_prefix() << ' ' << who << ": " << what << '\n';
}

// Taking the logs empties them, so each line is printed once. The controller's lines come out
// before the satellite's within one call, so the order between the two groups does not tell which
// happened first.
void flush_logs(Controller& ctl, Satellite& sat) {
    for (const auto& l : ctl.take_log()) say("controller", l);
    for (const auto& l : sat.take_log()) say("satellite", l);
    std::cerr.flush();
}

// The controller's parameters as one log line, for whoever wants to see
// them without a word on the line (SIGUSR1).
void log_parameters(Controller& ctl) {
    std::string line = ctl.host_mode() ? "parameters (host mode):" : "parameters (command mode):";
    // The separator is a space before the first parameter and "; " before the later ones, so the
    // line has no trailing separator and an empty list leaves just the heading.
    const char* sep = " ";
    for (const auto& [name, value] : ctl.parameters()) {
        line += sep + name + "=" + value;
        sep = "; ";
    }
    say("controller", line);
    std::cerr.flush();
}

// Bytes the line may carry since the last look, as a bucket that holds at
// most a few bytes, so a quiet line does not save up a burst.
class LinePace {
public:
    // byte_us is the time one byte takes on the line, in microseconds. Credit starts at zero, so
    // the first byte also has to wait its time.
    explicit LinePace(double byte_us) : byte_us_(byte_us) {}
    // Adds the credit earned since the last call and returns its whole bytes; the fraction stays
    // for later. At 9600 baud a byte takes about 1042 us, so with 0.5 in hand and 2083 us gone the
    // credit is 2.5 and two bytes may go. now_us must not run backwards.
    std::size_t allowed(double now_us) {
        credit_ = std::min(kBurst, credit_ + (now_us - last_us_) / byte_us_);
        last_us_ = now_us;
        return static_cast<std::size_t>(credit_);
    }
    // Call it with the bytes that really moved, at most what allowed() last returned; then the
    // credit cannot go below zero. Bytes allowed but not moved stay as credit.
    void used(std::size_t n) { credit_ -= static_cast<double>(n); }
    // Microseconds until one more byte may go.
    double wait_us() const { return credit_ >= 1 ? 0 : (1 - credit_) * byte_us_; }

private:
    // Must be at least 1, or the credit could never reach a whole byte and the line would stand
    // still.
    static constexpr double kBurst = 4;
    double byte_us_;
    double credit_ = 0;
    double last_us_ = 0;
};

// The air's faults strike the soundcard TNC's frames beside its link (the
// broadcasts and the raw frames) as they strike every frame of the KISS
// TNC's air.
void air_faults_beside_the_link(SoundcardOptions& agw, const qorval::sim::KissTncOptions& kiss,
                                long loss_percent) {
    agw.ui_loss = static_cast<double>(loss_percent) / 100;
    agw.ui_loss_every = kiss.loss_every;
    agw.ui_delay_ms = kiss.delay_ms;
    agw.seed = kiss.seed;
}

// The files of --preload on board, as if uploaded; one already held is
// not taken twice, so a restart with the same switches adds nothing.
bool preload(const std::filesystem::path& dir, ServerOptions sopt,
             const std::vector<std::string>& paths) {
    if (paths.empty()) return true;
    sopt.dir = dir;
    Satellite sat(sopt);
    for (const std::string& path : paths) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        if (!in.good() && !in.eof()) {
            std::cerr << "qorval-sim: cannot read " << path << "\n";
            return false;
        }
        std::string why;
        const std::uint32_t no = sat.preload(bytes, why);
        if (no == 0) {
            std::cerr << "qorval-sim: " << path << " cannot go on board: " << why << '\n';
            return false;
        }
        say("sim", path + " on board as file " + qorval::hex_upper(no));
    }
    for (const auto& l : sat.take_log()) say("satellite", l);
    return true;
}

// Sets up the folder, the terminal and the symlink, then runs one loop that moves bytes both ways
// at line speed until a signal stops it. Returns 1 if the setup fails and 0 after a stop. The
// options are copies, so filling in sopt.dir does not reach the caller.
int run(const std::string& link, const std::filesystem::path& dir, long baud,
        ControllerOptions copt, ServerOptions sopt) {
    std::error_code ec;
    // A folder that already exists is not an error, which is what lets a later run find the files
    // of an earlier one.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::cerr << "qorval-sim: cannot make " << dir << ": " << ec.message() << '\n';
        return 1;
    }
    sopt.dir = dir;

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::cerr << "qorval-sim: no pseudo-terminal: " << std::strerror(errno) << '\n';
        return 1;
    }
    const char* slave_name = ptsname(master);
    if (!slave_name) {
        std::cerr << "qorval-sim: no pseudo-terminal name: " << std::strerror(errno) << '\n';
        return 1;
    }
    // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied
    // at once.
    std::string slave_path = slave_name;
    // Our own hold on the terminal side: without it the master sees a hang-up
    // each time qorval closes the port.
    int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        std::cerr << "qorval-sim: cannot open " << slave_path << ": " << std::strerror(errno)
                  << '\n';
        return 1;
    }
    termios tio{};
    // Raw mode turns off echo, line editing and the translation of control characters. Otherwise
    // the terminal would echo the controller's output back to it and alter binary frames. It is
    // set before the symlink exists, so nobody coming through the link meets the terminal
    // unprepared.
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    // The loop reads without asking poll first. A blocking read on a quiet line would stop the
    // controller's clock and the traffic the other way.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    std::filesystem::path link_path = link;
    // symlink_status looks at the link itself and does not follow it, so a link left by an earlier
    // run is recognised and replaced even when its terminal is gone. A regular file or a folder of
    // that name is left alone and ends the run.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(link_path, ec))) {
        std::filesystem::remove(link_path, ec);
    } else if (std::filesystem::exists(link_path, ec)) {
        std::cerr << "qorval-sim: " << link << " exists and is not a symlink; not replacing it\n";
        return 1;
    }
    if (symlink(slave_path.c_str(), link.c_str()) != 0) {
        std::cerr << "qorval-sim: cannot make " << link << ": " << std::strerror(errno) << '\n';
        return 1;
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction ask {};
    ask.sa_handler = on_parameters_asked;
    sigemptyset(&ask.sa_mask);
    // Here SIGUSR1 asks for the parameters; with --kiss the same signal mutes the air. Only one of
    // the two handlers is ever installed, because main() takes one mode per run.
    sigaction(SIGUSR1, &ask, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The controller gets a pointer to the satellite, so the satellite is declared first: locals
    // are destroyed in reverse order, and it outlives the controller.
    Satellite sat(sopt);
    Controller ctl(copt, &sat);
    say("sim", link + " -> " + slave_path + ", line " + std::to_string(baud) + " baud, radio " +
                   std::to_string(copt.radio_bps) + " bps, server " + sopt.call + " in " +
                   dir.string());

    using clock = std::chrono::steady_clock;
    // All times given to the controller count from this moment. The steady clock does not jump
    // when the system time is set, which would disturb the pacing and the timeouts.
    const auto start = clock::now();
    auto now_us = [&] {
        return std::chrono::duration<double, std::micro>(clock::now() - start).count();
    };
    // Ten bits a byte, in microseconds: 10,000,000 / 9600 is about 1041.7. Each direction gets its
    // own pace, since a serial line carries both at full speed at once.
    const double byte_us = 10e6 / static_cast<double>(baud);
    LinePace in_pace(byte_us), out_pace(byte_us);
    std::vector<std::uint8_t> outgoing;  // taken from the controller, not yet written

    while (!stop_signal) {
        // One reading of the clock serves the whole pass. The controller is advanced first, so the
        // CTS state and pending output looked at below are those of the present time.
        double t = now_us();
        ctl.advance(static_cast<std::uint64_t>(t / 1000));

        // Towards the controller, while its CTS is up.
        std::size_t may_read = in_pace.allowed(t);
        // Kept for the whole pass, because the choice of what to poll for below must match it.
        // While it is false, input stays in the kernel's buffer, and that is what holds qorval
        // back.
        bool want_read = ctl.cts();
        if (want_read && may_read > 0) {
            std::uint8_t buf[16];
            // The size is limited by the line's credit, which is at most 4 bytes, so the 16-byte
            // buffer is never filled. With nothing to read, or on an error, n is not positive and
            // the credit is kept.
            ssize_t n = read(master, buf, std::min(may_read, sizeof buf));
            if (n > 0) {
                in_pace.used(static_cast<std::size_t>(n));
                ctl.from_host(buf, static_cast<std::size_t>(n));
            }
        }

        // Towards qorval.
        std::size_t may_write = out_pace.allowed(t);
        // Takes only as many bytes as may be written now, so the backlog stays in the controller,
        // where its own pending count still sees it. Bytes left from a blocked write count towards
        // the limit and go first.
        while (outgoing.size() < may_write && ctl.to_host_pending() > 0) {
            std::uint8_t b;
            ctl.to_host(&b, 1);
            outgoing.push_back(b);
        }
        bool blocked = false;
        if (!outgoing.empty() && may_write > 0) {
            ssize_t n = write(master, outgoing.data(), std::min(may_write, outgoing.size()));
            if (n > 0) {
                out_pace.used(static_cast<std::size_t>(n));
                // A write may take fewer bytes than offered. Only those written are removed and
                // charged, because the rest have already left the controller and exist nowhere
                // else.
                outgoing.erase(outgoing.begin(), outgoing.begin() + n);
            } else if (n < 0 && errno == EAGAIN) {
                // The kernel's buffer is full because qorval is not reading. The bytes wait in
                // outgoing, and the poll below waits for room.
                blocked = true;
            }
        }
        flush_logs(ctl, sat);
        if (parameters_asked) {
            // Cleared before the printing, so a signal that arrives meanwhile asks for another
            // line and is not lost.
            parameters_asked = 0;
            log_parameters(ctl);
        }

        // Sleep until the next byte may move, the line has input, or the
        // controller has something due.
        double wait_us = 200000;
        // The sleep starts from a ceiling of 200 ms and is only shortened from there. The ceiling
        // also bounds how long a signal goes unnoticed if it lands between the loop's test and the
        // poll.
        std::uint64_t due = ctl.next_event_ms();
        // The controller counts in milliseconds and the loop in microseconds. UINT64_MAX means
        // nothing is due. An event already past gives a negative wait, which becomes zero below.
        if (due != UINT64_MAX) wait_us = std::min(wait_us, static_cast<double>(due) * 1000 - t);
        bool more_out = !outgoing.empty() || ctl.to_host_pending() > 0;
        // Left out while blocked: credit is then in hand, the wait would be zero and the loop
        // would spin until qorval read something.
        if (more_out && !blocked) wait_us = std::min(wait_us, out_pace.wait_us());
        pollfd pfd{master, 0, 0};
        if (want_read) {
            // Input is polled for only when a byte may be read at once. If POLLIN were set while
            // credit is short, waiting input would make poll return immediately, again and again,
            // until the credit came.
            if (in_pace.wait_us() > 0)
                wait_us = std::min(wait_us, in_pace.wait_us());
            else
                pfd.events |= POLLIN;
        }
        if (blocked) pfd.events |= POLLOUT;
        int timeout_ms = static_cast<int>(std::max(0.0, wait_us) / 1000);
        // poll counts whole milliseconds, so a wait of 625 us would be cut to 0 and the loop would
        // burn the processor. It is raised to 1 ms; the credit for the extra time is not lost, up
        // to the burst limit.
        if (wait_us > 0 && timeout_ms == 0) timeout_ms = 1;
        poll(&pfd, 1, timeout_ms);
    }

    say("sim", std::string("stopping on ") + (stop_signal == SIGINT ? "SIGINT" : "SIGTERM"));
    // The last pass may have been followed by new lines, and nothing prints them after this point.
    // The symlink is then removed, so that the name does not outlive the terminal it points at.
    flush_logs(ctl, sat);
    unlink(link.c_str());
    close(slave);
    close(master);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ControllerOptions copt;
    ServerOptions sopt;
    std::string link, dir, agw_client;
    qorval::sim::StationOptions st;
    long baud = 9600;
    int agw_port = 0;
    int kiss_port = 0;
    qorval::sim::KissTncOptions kiss;
    qorval::sim::KissServeOptions kiss_faults;
    long loss_percent = 0, repeat_percent = 0;
    SoundcardOptions agw;

    std::vector<std::string> preloads;
    std::vector<Option> options = {
        {"link", "path of the symlink to the terminal device (or --agw, --agw-client)", "", false,
         [&](const std::string& s) {
             link = s;
             return !s.empty();
         }},
        {"dir", "folder of the satellite's files (required)", "", false,
         [&](const std::string& s) {
             dir = s;
             return !s.empty();
         }},
        {"agw-client", "be a station of the soundcard TNC at HOST:PORT instead", "", false,
         [&](const std::string& s) {
             agw_client = s;
             return !s.empty();
         }},
        {"bbstat-while-linked", "with --agw-client: broadcast also while a station is linked",
         st.bbstat_while_linked ? "yes" : "no", true, bool_into(st.bbstat_while_linked)},
        {"baud", "serial line speed, 10 bits a byte", "9600", false,
         number_into(baud, 50, 4000000)},
        {"radio-bps", "radio bit rate", std::to_string(copt.radio_bps), false,
         number_into(copt.radio_bps, 50, 10000000)},
        // A free-count reply carries at most four digits that qorval reads.
        {"buffers", "controller's free-buffer count when idle (at most 9999)",
         std::to_string(copt.buffers), false, number_into(copt.buffers, 0, 9999)},
        {"buffers-per-frame", "buffers each queued radio frame holds",
         std::to_string(copt.buffers_per_frame), false,
         number_into(copt.buffers_per_frame, 0, 32767)},
        {"connect-delay-ms", "time from CO to CONNECTED", std::to_string(copt.connect_delay_ms),
         false, number_into(copt.connect_delay_ms, 0, 600000)},
        {"bbstat-interval-ms", "status broadcast period (0: none)",
         std::to_string(copt.bbstat_interval_ms), false,
         number_into(copt.bbstat_interval_ms, 0, 3600000)},
        {"monitor-while-connected", "pass monitored frames while connected",
         copt.monitor_while_connected ? "yes" : "no", true,
         bool_into(copt.monitor_while_connected)},
        {"answer-zf", "answer ZF (no: the fault of a controller that stays silent)",
         copt.answer_zf ? "yes" : "no", true, bool_into(copt.answer_zf)},
        {"paclen", "longest radio frame; longer data frames are split", std::to_string(copt.paclen),
         false, number_into(copt.paclen, 0, 255)},
        {"radio-port", "DSP port (1 or 2) the satellite is heard on",
         std::to_string(copt.radio_port), false, number_into(copt.radio_port, 1, 2)},
        {"call", "server's callsign", sopt.call, false,
         [&](const std::string& s) {
             sopt.call = s;
             return !s.empty();
         }},
        {"headers-required", "refuse files without a PACSAT File Header",
         sopt.headers_required ? "yes" : "no", true, bool_into(sopt.headers_required)},
        {"selection-active", "server's selection flag in LOGIN_RESP",
         sopt.selection_active ? "yes" : "no", true, bool_into(sopt.selection_active)},
        {"ftl0-version", "FTL0 version in LOGIN_RESP", std::to_string(sopt.version), false,
         number_into(sopt.version, 0, 7)},
        {"login-body", "LOGIN_RESP body length (5 or more)", std::to_string(sopt.login_body), false,
         number_into(sopt.login_body, 5, 250)},
        {"free-room", "largest file the server takes (bytes)", std::to_string(sopt.free_room),
         false, number_into(sopt.free_room, 0, 0xFFFFFFFFL)},
        {"silence-ms", "a silent station is disconnected after this",
         std::to_string(sopt.silence_ms), false, number_into(sopt.silence_ms, 0, 3600000)},
        {"drop-after-bytes", "fault: drop the link after N data bytes (-1 never)",
         std::to_string(sopt.drop_after_bytes), false,
         number_into(sopt.drop_after_bytes, -1, 0x7FFFFFFFL)},
        {"upload-error", "fault: error code for the next UPLOAD_CMD (0 none)",
         std::to_string(sopt.next_upload_error), false,
         number_into(sopt.next_upload_error, 0, 255)},
        {"nak-after-end", "fault: NAK after DATA_END whatever it holds",
         sopt.nak_after_end ? "yes" : "no", true, bool_into(sopt.nak_after_end)},
        {"hang-at-data-end", "fault: from DATA_END on the server answers nothing, keeping the link",
         sopt.hang_at_data_end ? "yes" : "no", true, bool_into(sopt.hang_at_data_end)},
        {"agw", "serve a soundcard TNC on 127.0.0.1:PORT instead of the terminal", "", false,
         number_into(agw_port, 1, 65535)},
        {"radio-ports", "soundcard TNC: how many radio ports it has (1 or 2)",
         std::to_string(agw.radio_ports), false, number_into(agw.radio_ports, 1, 2)},
        {"maxframe", "soundcard TNC: frames sent before an acknowledgement",
         std::to_string(agw.maxframe), false, number_into(agw.maxframe, 1, 127)},
        {"txdelay-ms", "soundcard TNC: key-up before each transmission",
         std::to_string(agw.txdelay_ms), false, number_into(agw.txdelay_ms, 0, 10000)},
        {"ignore-d-while-connecting", "soundcard TNC: a d during a connect is not acted on", "no",
         true, bool_into(agw.ignore_d_while_connecting)},
        {"stale-outstanding", "soundcard TNC: Y counts N frames of an earlier link", "0", false,
         number_into(agw.stale_outstanding, 0, 1000)},
        {"kiss", "serve a KISS TNC on 127.0.0.1:PORT instead of the terminal", "", false,
         number_into(kiss_port, 1, 65535)},
        {"kiss-port", "KISS TNC: the KISS port of its radio", std::to_string(kiss.tnc_port), false,
         number_into(kiss.tnc_port, 0, 15)},
        {"server-window", "KISS TNC: I-frames the satellite keeps outstanding",
         std::to_string(kiss.server_window), false, number_into(kiss.server_window, 1, 127)},
        {"server-v2-0", "KISS TNC: the satellite speaks AX.25 2.0 only (DM to SABME)",
         kiss.server_v2_0 ? "yes" : "no", true, bool_into(kiss.server_v2_0)},
        {"loss", "KISS TNC: percent of the frames on the air lost, each way", "0", false,
         number_into(loss_percent, 0, 100)},
        {"loss-every", "KISS TNC: every Nth frame on the air lost, each way (0 none)", "0", false,
         number_into(kiss.loss_every, 0, 1000000)},
        {"repeat", "KISS TNC: percent of the frames on the air heard twice", "0", false,
         number_into(repeat_percent, 0, 100)},
        {"delay-ms", "KISS TNC: time on the path, each way", "0", false,
         number_into(kiss.delay_ms, 0, 60000)},
        {"mute-at-ms", "KISS TNC: mute the air this long after the start (0 never)", "0", false,
         number_into(kiss_faults.mute_at_ms, 0, 86400000)},
        {"mute-for-ms", "KISS TNC: for this long", "0", false,
         number_into(kiss_faults.mute_for_ms, 0, 86400000)},
        {"seed", "KISS TNC: the seed of the losses and repeats", std::to_string(kiss.seed), false,
         number_into(kiss.seed, 0, 0x7FFFFFFFL)},
        {"broadcasts", "the broadcast side: files and directory to QST-1, the PB list",
         sopt.broadcast.on ? "yes" : "no", true, bool_into(sopt.broadcast.on)},
        {"bcast-call", "the broadcast callsign (default: the server's call with SSID 11)", "",
         false,
         [&](const std::string& s) {
             sopt.broadcast.call = s;
             return qorval::ax25::parse_address(s).has_value();
         }},
        {"pb-shut", "the PB is shut: every request turned away", "no", true,
         [&](const std::string& s) {
             bool shut = false;
             if (!parse_bool(s, shut)) return false;
             sopt.broadcast.open = !shut;
             return true;
         }},
        {"preload", "put this PACSAT file on board before the start (again for more)", "", false,
         [&](const std::string& s) {
             preloads.push_back(s);
             return !s.empty();
         }},
    };

    auto usage = [&](std::ostream& os) {
        os << "Usage: qorval-sim --link PATH --dir DIR [options]\n"
              "       qorval-sim --agw PORT --dir DIR [options]\n"
              "       qorval-sim --agw-client HOST:PORT --dir DIR [options]\n"
              "       qorval-sim --kiss PORT --dir DIR [options]\n"
              "       qorval-sim --help | --version\n"
              "\n"
              "Plays a satellite file server: behind a simulated data controller on a\n"
              "pseudo-terminal (--link), behind a simulated soundcard TNC (--agw), as a\n"
              "station of a real soundcard TNC (--agw-client), or behind a simulated KISS TNC\n"
              "whose air it shares (--kiss; SIGUSR1 mutes the air, SIGUSR2 gives it back).\n"
              "--dir and one of the four are required.\n"
              "\n"
              "Options (a flag also takes =yes or =no, or --no-NAME):\n";
        for (const auto& o : options) {
            std::string left = "  --" + o.name;
            if (!o.flag)
                left += o.name == "link"         ? "=PATH"
                        : o.name == "agw"        ? "=PORT"
                        : o.name == "kiss"       ? "=PORT"
                        : o.name == "agw-client" ? "=HOST:PORT"
                        : o.name == "dir"        ? "=DIR"
                        : o.name == "call"       ? "=CALL"
                        : o.name == "bcast-call" ? "=CALL"
                        : o.name == "preload"    ? "=FILE"
                                                 : "=N";
            os << left << std::string(left.size() < 30 ? 30 - left.size() : 1, ' ') << o.help;
            if (!o.value.empty()) os << " [" << o.value << "]";
            os << '\n';
        }
        os << "  --help, -h                  show this text\n"
              "  --version                   show the version\n"
              "\n"
              "Exit status: 0 stopped by SIGINT or SIGTERM, 1 wrong usage, or the terminal,\n"
              "the folder or the port could not be set up.\n";
    };

    // As the other programs say it: what is wrong, and where to read more;
    // a usage error ends every qorval program with 1, before it does anything.
    auto wrong_usage = [](const std::string& why) {
        std::cerr << "qorval-sim: " << why << "\nTry 'qorval-sim --help'.\n";
        return 1;
    };

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        }
        if (arg == "--version") {
            std::cout << "qorval-sim " << QORVAL_VERSION << "\n";
            return 0;
        }
        if (arg.rfind("--", 0) != 0) {
            return wrong_usage(
                (arg.size() > 1 && arg[0] == '-' ? "unknown switch " : "unexpected argument ") +
                arg);
        }
        std::string name = arg.substr(2), value;
        bool has_value = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        bool negated = false;
        auto it = std::find_if(options.begin(), options.end(),
                               [&](const Option& o) { return o.name == name; });
        if (it == options.end() && name.rfind("no-", 0) == 0) {
            it = std::find_if(options.begin(), options.end(),
                              [&](const Option& o) { return o.flag && o.name == name.substr(3); });
            negated = true;
        }
        if (it == options.end()) {
            return wrong_usage("unknown option --" + name);
        }
        if (!has_value) {
            if (it->flag) {
                value = negated ? "no" : "yes";
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return wrong_usage("--" + name + " needs a value");
            }
        }
        if (!it->apply(value)) {
            return wrong_usage("bad value for --" + name + ": " + value);
        }
    }
    // One way to reach the simulated world, and the folder of its files.
    const int modes = !link.empty() + (agw_port != 0) + !agw_client.empty() + (kiss_port != 0);
    const char* const every_mode =
        "--link PATH, --agw PORT, --agw-client HOST:PORT and --kiss PORT";
    if (modes > 1) return wrong_usage(std::string("only one of ") + every_mode);
    if (modes == 0 || dir.empty())
        return wrong_usage(std::string("--dir DIR and one of ") + every_mode + " are required");
    if (!preload(dir, sopt, preloads)) return 1;
    if (!agw_client.empty()) {
        // The satellite on the air of a real soundcard TNC: the radio port
        // and the broadcasts as for the simulated controller.
        st.radio_port = static_cast<std::uint8_t>(copt.radio_port - 1);
        st.bbstat_interval_ms = copt.bbstat_interval_ms;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        sopt.dir = dir;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        return qorval::sim::serve_as_station(agw_client, st, sopt, say, stop_signal);
    }
    if (agw_port) {
        if (copt.radio_port > agw.radio_ports)
            return wrong_usage("--radio-port " + std::to_string(copt.radio_port) +
                               " is not one of the " + std::to_string(agw.radio_ports) +
                               " of --radio-ports");
        agw.radio_bps = copt.radio_bps;
        agw.radio_port = copt.radio_port - 1;
        agw.bbstat_interval_ms = copt.bbstat_interval_ms;
        air_faults_beside_the_link(agw, kiss, loss_percent);
        sopt.dir = dir;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        return qorval::sim::serve_agw(agw_port, agw, sopt, say, stop_signal);
    }
    if (kiss_port) {
        kiss.radio_bps = copt.radio_bps;
        kiss.bbstat_interval_ms = copt.bbstat_interval_ms;
        kiss.loss = static_cast<double>(loss_percent) / 100;
        kiss.repeat = static_cast<double>(repeat_percent) / 100;
        sopt.dir = dir;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        sa.sa_handler = on_mute;
        sigaction(SIGUSR1, &sa, nullptr);
        sigaction(SIGUSR2, &sa, nullptr);
        return qorval::sim::serve_kiss(kiss_port, kiss, kiss_faults, sopt, say, mute_signal,
                                       stop_signal);
    }
    return run(link, dir, baud, copt, sopt);
}
