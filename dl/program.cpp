// SPDX-License-Identifier: MIT
#include "dl/program.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agw/soundcard_link.h"
#include "console/console.h"
#include "control/kiss_line.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/entry.h"
#include "core/exit.h"
#include "core/log.h"
#include "core/station_lock.h"
#include "core/text.h"
#include "dl/air.h"
#include "dl/screen.h"
#include "dl/station.h"
#include "kiss/kiss_link.h"
#include "tnc/serial_posix.h"

namespace qorval::dl {

namespace {

const char usage[] =
    "Usage: qorval-dl [--quiet]\n"
    "       qorval-dl list\n"
    "       qorval-dl get NUMBER...\n"
    "       qorval-dl skip NUMBER...\n"
    "       qorval-dl --help | -h | -? | /? | --version\n"
    "\n"
    "Hears a PACSAT server's broadcasts through the KISS TNC (KISS in QORVAL.CFG)\n"
    "or the soundcard modem (AGW) of the current folder's QORVAL.CFG, keeps its\n"
    "directory and asks for the files wanted: those chosen with get, then every\n"
    "file to MYCALL or ALL up to DLMAXSIZE kilobytes. BCASTCALL names the\n"
    "server's broadcast call (by default BBSCALL's call with SSID 11). NUMBER is\n"
    "a server file number in hexadecimal, as list shows it.\n"
    "\n"
    "  --quiet     no screen (for a service); the log qorval-dl.log still tells\n"
    "  list        print the directory held and how much of each file is here\n"
    "  get         fetch these files, before any other, in this order\n"
    "  skip        never fetch these files\n"
    "\n"
    "Exit status: 0 done, 1 start-up failure, 2 TNC lost, 3 internal error.\n";

constexpr std::uint32_t flush_every_ms = 2000;
constexpr std::uint32_t rest_most_ms = 60000;
// Frames taken in one pass before the keys and the requests are looked at.
constexpr int frames_a_pass = 32;

enum class Command { run, list, get, skip };

struct Arguments {
    Command command = Command::run;
    bool quiet = false;
    std::vector<std::uint32_t> numbers;
};

[[noreturn]] void refuse(const std::string& why) {
    last_words = why + " Program exits.";
    std::fprintf(startup_out, "%s\n", last_words.c_str());
    std::fflush(startup_out);
    Exit(1);
}

std::optional<std::uint32_t> file_number(const std::string& word) {
    if (word.empty() || word.size() > 8) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : word) {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return std::nullopt;
        n = n << 4 | static_cast<std::uint32_t>(d);
    }
    return n;
}

Arguments read_arguments(int argc, char** argv) {
    Arguments a;
    bool command_seen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        answer_help_or_version(argv[i], "qorval-dl", usage);
        if (arg == "--quiet") {
            a.quiet = true;
            continue;
        }
        if (arg[0] == '-' || arg[0] == '/')
            refuse("Unknown option " + shown_value(arg) + " (see qorval-dl --help).");
        if (!command_seen) {
            command_seen = true;
            if (arg == "list")
                a.command = Command::list;
            else if (arg == "get")
                a.command = Command::get;
            else if (arg == "skip")
                a.command = Command::skip;
            else
                refuse("Unknown command " + shown_value(arg) + " (see qorval-dl --help).");
            continue;
        }
        const std::optional<std::uint32_t> n = file_number(arg);
        if (a.command == Command::list || !n)
            refuse(shown_value(arg) + " is no file number (see qorval-dl --help).");
        a.numbers.push_back(*n);
    }
    if ((a.command == Command::get || a.command == Command::skip) && a.numbers.empty())
        refuse("Which files? (see qorval-dl --help).");
    return a;
}

StationSettings station_settings(const Config& config) {
    StationSettings s;
    s.me = ax25::parse_address(config.calls.mycall).value_or(ax25::Address{});
    s.server = ax25::parse_address(config.download.bcastcall).value_or(ax25::Address{});
    s.max_bytes = static_cast<std::uint32_t>(config.download.max_kb) * 1024u;
    s.heard_ms = static_cast<std::uint32_t>(config.download.heard_s) * 1000u;
    s.keep_s = static_cast<std::uint32_t>(config.download.keep_days) * 86400u;
    return s;
}

// One qorval-dl a folder: two would save over each other's state.
void lock_folder(StationLock& lock, const Config& config) {
    struct stat st {};
    if (::stat(".", &st) != 0)
        refuse(std::string("Cannot look at this folder: ") + std::strerror(errno) + ".");
    std::string detail;
    const std::string place = "dl-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
    switch (lock.take(place, 0, config.calls.mycall, detail)) {
        case StationLock::Result::taken: return;
        case StationLock::Result::held:
            refuse("Another qorval-dl works in this folder: " + detail + ".");
        case StationLock::Result::unavailable:
            // The lock guards against a mistake; without it a run is still
            // sound on its own.
            std::fprintf(startup_out, "No lock for this folder (%s).\n", detail.c_str());
            return;
    }
}

std::string upload_time_text(std::uint32_t t) {
    if (t == 0) return "-";
    const std::time_t tt = t;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

void list(const Config& config) {
    Station station(station_settings(config));
    std::vector<Note> notes;
    station.load(notes);
    for (const Note& n : notes) std::fprintf(startup_out, "%s\n", n.c_str());
    std::fprintf(startup_out, "%-8s %-9s %-9s %-24s %8s %-16s %s\n", "NUMBER", "FROM", "TO",
                 "TITLE", "SIZE", "UPLOADED (UTC)", "HELD");
    const Choices& c = station.choices();
    for (const auto& [id, e] : station.directory().entries()) {
        const PfhHeader& h = e.fields;
        const std::string title = h.title.empty() ? h.file_name : h.title;
        std::string held = std::to_string(station.held_of(id));
        if (c.done.count(id)) held = "all";
        if (c.gone.count(id)) held += " (gone)";
        if (c.skip.count(id)) held += " (skip)";
        std::fprintf(startup_out, "%-8s %-9s %-9s %-24s %8lu %-16s %s\n", hex_upper(id).c_str(),
                     shown_value(h.source, 9).c_str(), shown_value(h.destination, 9).c_str(),
                     shown_value(title, 24).c_str(), static_cast<unsigned long>(h.file_size),
                     upload_time_text(h.upload_time).c_str(), held.c_str());
    }
    std::fflush(startup_out);
    Exit(0);
}

void choose(const Arguments& a) {
    Choices c;
    std::string problem;
    c.load(problem);
    if (!problem.empty()) std::fprintf(startup_out, "%s\n", problem.c_str());
    for (std::uint32_t n : a.numbers) {
        if (a.command == Command::get)
            c.choose_get(n);
        else
            c.choose_skip(n);
        std::fprintf(startup_out, "File %s: %s\n", hex_upper(n).c_str(),
                     a.command == Command::get ? "to be fetched" : "skipped");
    }
    std::string why;
    if (!c.save(why)) refuse("Cannot keep the choices: " + why + ".");
    std::fflush(startup_out);
    Exit(0);
}

// What a run owns of its TNC; it outlives the exit path.
struct RunAir {
    std::unique_ptr<PosixSerial> serial;
    std::unique_ptr<kiss::Line> kiss_line;
    std::unique_ptr<agw::TcpDialer> dialer;
    std::unique_ptr<Air> air;
};

void open_air(Platform& platform, const Config& config, RunAir& made) {
    switch (link_kind(config)) {
        case LinkKind::kiss: {
            kiss::Line* line = platform.kiss_line;
            if (!line && !config.kiss.device.empty()) {
                made.serial = std::make_unique<PosixSerial>();
                made.kiss_line = std::make_unique<SerialKissLine>(*made.serial, config.kiss.device,
                                                                  config.serial.baud);
            } else if (!line) {
                made.kiss_line =
                    std::make_unique<kiss::TcpLine>(config.kiss.host, config.kiss.port);
            }
            if (!line) line = made.kiss_line.get();
            made.air = std::make_unique<KissAir>(*line, config.kiss, config.serial.baud);
            break;
        }
        case LinkKind::soundcard: {
            agw::Dialer* dialer = platform.dialer;
            if (!dialer) {
                made.dialer = std::make_unique<agw::TcpDialer>();
                dialer = made.dialer.get();
            }
            made.air = std::make_unique<AgwAir>(*dialer, config.agw, config.dspport - 1);
            break;
        }
        case LinkKind::host_mode:
            refuse(
                "qorval-dl hears the server through a KISS TNC (KISS in QORVAL.CFG) or a "
                "soundcard modem (AGW); a TNC in host mode is not supported.");
    }
    std::string why;
    if (!made.air->open(why))
        refuse("Cannot reach the TNC " + made.air->place() + ": " + why + ".");
}

void tell(Screen& screen, std::vector<Note>& notes) {
    for (const Note& n : notes) screen.note(n);
    notes.clear();
}

[[noreturn]] void end_run(Station& station, Screen& screen, const std::string& why, int code) {
    std::string trouble;
    if (!station.flush(trouble)) screen.note("The state could not be saved: " + trouble);
    last_words = why;
    if (con) cprintf("%s\r\n", why.c_str());
    log_reason(why);
    Exit(code);
}

// The run: every frame heard to the station, its requests to the air, its
// state saved every 2 s, the screen kept current, until Esc or a signal.
[[noreturn]] void run(Platform& platform, const Config& config, bool quiet) {
    open_logs(false, "qorval-dl.log", "qorval-dl.dbg");
    if (!quiet && platform.console) {
        std::string why;
        if (!platform.console->open(why)) refuse(why);
        con = platform.console;
        on_exit_cleanup(console_restore);
        on_assert_restore(console_restore);
    }
    log_entry("qorval-dl " QORVAL_VERSION " started as " + config.calls.mycall + ", server " +
              config.download.bcastcall + ".");
    RunAir made;
    open_air(platform, config, made);
    Air& air = *made.air;
    Screen screen;
    screen.open(air.place(), config.calls.mycall, config.download.bcastcall);
    Station station(station_settings(config));
    std::vector<Note> notes;
    station.load(notes);
    tell(screen, notes);
    std::string trouble, told_trouble;
    std::uint32_t flushed_at = ElapsedTime();
    ax25::Frame frame;
    for (;;) {
        if (shutdown_signal) {
            const char* name = sigabbrev_np(shutdown_signal);
            end_run(
                station, screen,
                "Ended by " + (name ? "SIG" + std::string(name) : std::string("a signal")) + ".",
                0);
        }
        while (con && con->kbhit()) {
            const int key = con->getch();
            if (key == key_esc) end_run(station, screen, "Ended by the operator (Esc).", 0);
            if (key == key_extended && con->getch() == scan_f10)
                end_run(station, screen, "Ended by the operator (F10).", 0);
        }
        int taken = 0;
        while (taken < frames_a_pass && air.next(frame)) {
            ++taken;
            station.heard(frame, ElapsedTime(), calendar_now(), notes);
        }
        tell(screen, notes);
        if (air.lost()) {
            const std::string why =
                "ERROR: Lost the TNC " + air.place() + ": " + air.reason() + ".";
            end_run(station, screen, why, 2);
        }
        const std::uint32_t now = ElapsedTime();
        if (const auto request = station.request(now, calendar_now(), notes)) air.send(*request);
        tell(screen, notes);
        air.flush();
        if (now - flushed_at >= flush_every_ms) {
            flushed_at = now;
            if (!station.flush(trouble) && trouble != told_trouble) {
                told_trouble = trouble;
                screen.note("The state could not be saved: " + trouble);
            }
        }
        if (con) screen.show(station.view(now), now);
        if (taken == frames_a_pass) continue;
        std::uint32_t rest = std::min(station.ms_to_next(), rest_most_ms);
        if (station.dirty())
            rest = std::min(rest, flush_every_ms - std::min(now - flushed_at, flush_every_ms));
        if (air.unsent() > 0) rest = std::min<std::uint32_t>(rest, 10);
        if (taken == 0 || rest > 0) clock_source->wait(rest ? rest : 1, air.poll_fd());
    }
}

void start(int argc, char** argv, Platform& platform) {
    const Arguments a = read_arguments(argc, argv);
    Config config = read_cfg();
    const std::string why = config_problem(config, Reader::download);
    if (!why.empty()) refuse(why);
    if (a.command == Command::list) list(config);
    StationLock lock;
    lock_folder(lock, config);
    if (a.command != Command::run) choose(a);
    run(platform, config, a.quiet);
}

}  // namespace

int dl_main(int argc, char** argv, Platform& platform) {
    startup_out = platform.out ? platform.out : stdout;
    clock_source = platform.clock;
    std::FILE* err = platform.err ? platform.err : stderr;
    last_words.clear();
    shutdown_signal = 0;
    int code = 0;
    try {
        start(argc, argv, platform);
    } catch (const ProgramExit& e) {
        code = e.code;
    }
    // Only into our own log: before it is open a refusal goes to the screen
    // alone (the shared refusal would write qorval.log).
    if (code != 0 && !last_words.empty() && log_stream) log_refusal(last_words);
    const bool screen_was_up = con && con->addressable();
    run_exit_cleanup();
    if (screen_was_up && !last_words.empty())
        std::fprintf(startup_out, "%s\n", last_words.c_str());
    else if (code != 0 && !last_words.empty() && apart(startup_out, err))
        std::fprintf(err, "%s\n", last_words.c_str());
    std::fflush(startup_out);
    con = nullptr;
    return code;
}

}  // namespace qorval::dl
