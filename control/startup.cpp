// SPDX-License-Identifier: MIT
#include "control/startup.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agw/soundcard_link.h"
#include "console/console.h"
#include "console/screen.h"
#include "console/sound.h"
#include "control/kiss_line.h"
#include "control/mainloop.h"
#include "core/config.h"
#include "core/entry.h"
#include "core/exit.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "ftl0/pfh.h"
#include "ftl0/run_files.h"
#include "ftl0/upload.h"
#include "kiss/kiss_link.h"
#include "tnc/frames.h"
#include "tnc/host_link.h"
#include "tnc/serial.h"
#include "tnc/serial_posix.h"
#include "tnc/setup.h"

namespace qorval {

namespace {

Link* wired = nullptr;
// The soundcard TNC's link when it is the one wired: the status field shows
// its outstanding frames where the controller's free count stands.
agw::SoundcardLink* wired_soundcard = nullptr;
// The KISS TNC's link when it is the one wired: its frames outstanding and
// retries.
kiss::KissLink* wired_kiss = nullptr;

ComStatus com_status() {
    ComStatus now;
    if (wired) now.lines = wired->status();
    now.free_count = upload_zfree();
    if (wired_soundcard) now.outstanding = static_cast<int>(wired_soundcard->outstanding());
    if (wired_kiss) {
        now.outstanding = static_cast<int>(wired_kiss->outstanding());
        now.retries = static_cast<int>(wired_kiss->retries());
    }
    return now;
}

const char usage[] =
    "Usage: qorval [/B<speed>] [/C<port>] [/D] [/P<dspport>]\n"
    "       qorval --help | -h | -? | /? | --version\n"
    "\n"
    "Uploads the *.pul and *.out files of the current folder to a PACSAT file\n"
    "server through a TNC in host mode. QORVAL.CFG (MYCALL, BBSCALL, SPEED, PORT,\n"
    "DSPPORT, DEVICE, SOUND) and QORVAL.TNC must be in the current folder. With\n"
    "AGW HOST:PORT (and AGWWINDOW) in QORVAL.CFG it uses that soundcard TNC's AGW\n"
    "interface instead, and needs no QORVAL.TNC; with KISS DEVICE or KISS HOST:PORT\n"
    "(and KISSPORT, AX25WINDOW, FRACK, RETRY, TXDELAY, PERSIST, SLOTTIME, FULLDUP,\n"
    "KISSEXIT) a KISS TNC, through an AX.25 link of its own.\n"
    "\n"
    "  /B<speed>   serial speed in bit/s (overrides SPEED)\n"
    "  /C<digit>   serial port, 1 = /dev/ttyS0 (overrides PORT; DEVICE wins)\n"
    "  /D          write the debug trace qorval.dbg\n"
    "  /P<digit>   radio port of the TNC, 1 or 2 (overrides DSPPORT)\n"
    "  --help, -h, -?, /?\n"
    "              show this text\n"
    "  --version   show the version\n"
    "\n"
    "Switches may start with '-' or '/', in any case, and may be grouped (/C2P2D).\n"
    "Exit status: 0 done, 1 start-up failure or wrong usage, 2 TNC timed out,\n"
    "3 internal error.\n";

// What the reader named in QORVAL.CFG ("line 3: AWG is not a setting;
// AGW?"): shown once, on the screen after the banner, or as lines ahead of a
// refusal that comes before it, where they most likely tell its cause.
std::vector<std::string> cfg_notes;
bool notes_shown = false;

void tell_notes_as_lines(std::FILE* out) {
    if (notes_shown) return;
    notes_shown = true;
    for (const std::string& note : cfg_notes) std::fprintf(out, "%s\n", note.c_str());
}

[[noreturn]] void refuse(const std::string& why) {
    tell_notes_as_lines(startup_out);
    last_words = why + " Program exits.";
    std::fprintf(startup_out, "%s\n", last_words.c_str());
    std::fflush(startup_out);
    Exit(1);
}

// Long options, the help forms and the switches' letters come before
// everything else, so they work (or are refused) in any folder.
void long_options(int argc, char** argv) {
    for (int a = 1; a < argc; ++a) {
        answer_help_or_version(argv[a], "qorval", usage);
        if (std::strncmp(argv[a], "--", 2) != 0) continue;
        refuse("Unknown option " + shown_value(argv[a]) + " (see qorval --help).");
    }
    const std::string why = switch_problem(argc, argv, "qorval");
    if (!why.empty()) refuse(why);
}

// Before anything reaches the controller: a run with an unset or wrong call
// would go on the air as a station nobody is.
void check_configuration(const Config& config) {
    const std::string why = config_problem(config);
    if (!why.empty()) refuse(why);
}

void check_command_file() {
    std::FILE* f = std::fopen(existing_name("QORVAL.TNC").c_str(), "r");
    if (f) {
        std::fclose(f);
        return;
    }
    tell_notes_as_lines(startup_out);
    last_words = "QORVAL.TNC not found. Program exits.";
    std::fprintf(startup_out, "%s\n", last_words.c_str());
    std::fflush(startup_out);
    delay(2000);
    Exit(1);
}

// Every file qorval uploads is renamed by its outcome, and qorval.don is
// made beside them: in a folder that allows neither, a file the server has
// taken would keep its name and go again as a new one on the next run.
void check_folder() {
    const std::string why = folder_refuses_renames();
    if (why.empty()) return;
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    refuse("Cannot create and rename files in " + (ec ? std::string(".") : here.string()) + ": " +
           why + ".");
}

void tell_in_red(const std::string& text) {
    textcolor(12);
    cprintf("%s\r\n", text.c_str());
    textcolor(7);
}

// The link the title names.
const char* link_in_use(const Config& config) {
    switch (link_kind(config)) {
        case LinkKind::soundcard: return "a soundcard modem (AGW)";
        case LinkKind::kiss: return "a KISS TNC";
        case LinkKind::host_mode: break;
    }
    return "a TNC in host mode";
}

void open_screen(Platform& platform, const Config& config) {
    std::string why;
    if (!platform.console->open(why)) refuse(why);
    con = platform.console;
    on_exit_cleanup(console_restore);
    on_assert_restore(console_restore);
    on_log_trouble(tell_in_red);
    // Without sound the cues still take their time, so a run keeps its pace.
    speaker = config.sound_on ? platform.speaker : nullptr;
    draw_banner(link_in_use(config));
    if (!cfg_notes.empty()) {
        con->textcolor(14);
        for (const std::string& note : cfg_notes) cprintf("%s\r\n", note.c_str());
        con->textcolor(7);
    }
}

void check_files_to_upload() {
    if (files_waiting()) return;
    std::error_code ec;
    const std::string hint = "Nothing to upload in " +
                             shown_value(std::filesystem::current_path(ec).string()) +
                             ": qorval-pfh make prepares a file (man qorval-pfh).";
    con->textcolor(12);
    cprintf("No files ( *.out/*.pul ) found to upload.\r\n");
    cprintf("%s\r\n", hint.c_str());
    con->textcolor(7);
    last_words = "No files ( *.out/*.pul ) found to upload.\n" + hint;
    Exit(1);
}

// A file the server will refuse for its header costs air time on the pass;
// named now, it can be mended before. The upload itself goes on as ever.
void check_headers() {
    bool any = false;
    for (const char* ext : {"pul", "out"}) {
        for (const std::string& name : find_all(ext)) {
            const std::optional<PfhReport> report = pfh_check_file(name);
            if (!report) continue;  // the upload reports a file it cannot read
            con->textcolor(14);
            for (const PfhIssue& issue : report->issues)
                cprintf("%s: %s\r\n", shown_value(name).c_str(), pfh_issue_text(issue).c_str());
            con->textcolor(7);
            any = any || !report->ok();
        }
    }
    if (any)
        cprintf(
            "A server that wants PACSAT File Headers refuses these; qorval-pfh makes them.\r\n");
}

// What a run owns of its link: the serial line made from the configuration
// (when the platform brings none) and the link over it, or the soundcard
// TNC's connection and link, or the KISS TNC's line and link. They outlive
// the exit path, which still closes the port.
struct RunLink {
    std::unique_ptr<SerialDevice> own_line;
    std::optional<HostLink> host;
    std::unique_ptr<agw::TcpDialer> own_dialer;
    std::unique_ptr<agw::SoundcardLink> soundcard;
    std::unique_ptr<kiss::Line> kiss_line;
    std::unique_ptr<kiss::KissLink> kiss;
};

// A soundcard TNC: its AGW interface at the configured HOST:PORT, over TCP
// unless the platform brings a connection.
void open_soundcard(Platform& platform, const Config& config, RunLink& made) {
    agw::Dialer* dialer = platform.dialer;
    if (!dialer) {
        made.own_dialer = std::make_unique<agw::TcpDialer>();
        dialer = made.own_dialer.get();
    }
    agw::SoundcardSettings s;
    s.host = config.agw.host;
    s.port = config.agw.port;
    s.mycall = config.calls.mycall;
    s.bbscall = config.calls.bbscall;
    s.radio_port = static_cast<std::uint8_t>(config.dspport - 1);
    s.window = static_cast<unsigned>(config.agw.window);
    made.soundcard = std::make_unique<agw::SoundcardLink>(*dialer, s);
    attach_link(made.soundcard.get());
    wired_soundcard = made.soundcard.get();
}

// A KISS TNC: on its serial device at SPEED, or at HOST:PORT over TCP,
// unless the platform brings the line.
void open_kiss(Platform& platform, const Config& config, RunLink& made) {
    const KissSettings& k = config.kiss;
    const long baud = config.serial.baud;
    kiss::Line* line = platform.kiss_line;
    if (!line && !k.device.empty()) {
        SerialDevice* device = platform.serial;
        if (!device) {
            made.own_line = std::make_unique<PosixSerial>();
            device = made.own_line.get();
        }
        made.kiss_line = std::make_unique<SerialKissLine>(*device, k.device, baud);
    } else if (!line) {
        made.kiss_line = std::make_unique<kiss::TcpLine>(k.host, k.port);
    }
    if (!line) line = made.kiss_line.get();
    made.kiss = std::make_unique<kiss::KissLink>(*line, k, kiss::tnc_place(k, baud),
                                                 config.calls.mycall, config.calls.bbscall);
    attach_link(made.kiss.get());
    wired_kiss = made.kiss.get();
}

// A controller in host mode on a serial line, as opposed to a TNC that
// needs no set-up (AGW, KISS).
bool host_mode(const Config& config) { return link_kind(config) == LinkKind::host_mode; }

// The link the configuration names: the controller in host mode on the
// serial device of DEVICE or PORT, a soundcard TNC (AGW) or a KISS TNC.
void open_link(Platform& platform, const Config& config, RunLink& made) {
    switch (link_kind(config)) {
        case LinkKind::kiss: return open_kiss(platform, config, made);
        case LinkKind::soundcard: return open_soundcard(platform, config, made);
        case LinkKind::host_mode: break;
    }
    SerialDevice* line = platform.serial;
    if (!line) {
        made.own_line = std::make_unique<PosixSerial>();
        line = made.own_line.get();
    }
    serial_attach(line, platform.clock);
    serial_on_lost(TncLost);
    made.host.emplace(HostSettings{config.serial, config.calls, config.dspport});
    attach_link(&*made.host);
    made.host->open();
}

// Start-up in its order, then the main loop, which never returns.
void run(int argc, char** argv, Platform& platform, Config& config, RunLink& made) {
    long_options(argc, argv);
    config = read_cfg();
    cfg_notes = config.written.notes;
    apply_switches(config, argc, argv);
    check_configuration(config);
    // A soundcard or KISS TNC has no command file, set-up or settings to
    // restore.
    if (host_mode(config)) check_command_file();
    check_folder();
    open_logs(config.debug);
    open_screen(platform, config);
    // Settings an earlier run could not give back go back before anything
    // else reaches the controller, whatever this run finds afterwards.
    if (host_mode(config) && settings_left()) {
        open_link(platform, config, made);
        restore_left_settings();
        check_files_to_upload();
    } else {
        check_files_to_upload();
        open_link(platform, config, made);
    }
    wired->start();
    // Said once the modem is reached, where a cue would first play; a run
    // that cannot reach it has no cue to miss.
    if (sound_off_for_the_modem(config))
        cprintf(
            "Sound cues are off with a soundcard modem, whose sound card may be the radio's;"
            " SOUND ON in QORVAL.CFG plays them.\r\n");
    // After the link's own start-up texts, which end with "Entering FSM and
    // waiting for BBSTAT.", and before the first connection.
    check_headers();
    MainLoop();
}

// The run's files, told once before its last words and kept for the plain
// terminal. A file in mid-transfer breaks off first, so its statistics are
// logged and its line says what the server holds of it.
std::vector<std::string> summary_lines;
void tell_files() {
    upload_break_off();
    summary_lines = report_run_files();
}

}  // namespace

void attach_link(Link* link) {
    wired = link;
    wired_soundcard = nullptr;
    wired_kiss = nullptr;
    mainloop_attach(link);
    upload_attach(link);
    set_com_status_source(link ? com_status : nullptr);
}

int qorval_main(int argc, char** argv, Platform& platform) {
    startup_out = platform.out ? platform.out : stdout;
    clock_source = platform.clock;
    serial_on_lost(nullptr);
    std::FILE* err = platform.err ? platform.err : stderr;
    last_words.clear();
    summary_lines.clear();
    cfg_notes.clear();
    notes_shown = false;
    on_summary(tell_files);
    Config config;
    RunLink made;
    int code = 0;
    try {
        run(argc, argv, platform, config, made);
    } catch (const ProgramExit& e) {
        code = e.code;
    }
    // While the screen and the log are still open: the files (when no end
    // told them), then a failure's words as the log's last entry.
    tell_summary();
    if (code != 0 && !last_words.empty()) log_refusal(last_words);
    const bool screen_was_up = con && con->addressable();
    run_exit_cleanup();
    if (screen_was_up) {
        // The screen is gone: a failure's likely cause is named again.
        if (code != 0) tell_notes_as_lines(startup_out);
        for (const std::string& line : summary_lines)
            std::fprintf(startup_out, "%s\n", line.c_str());
        // The screen was cleared for the closing message (show_farewell):
        // an orderly end's reason goes before it again.
        if (!ending_reason().empty() && ending_reason() != last_words)
            std::fprintf(startup_out, "%s\n", ending_reason().c_str());
        if (!last_words.empty()) std::fprintf(startup_out, "%s\n", last_words.c_str());
    } else if (code != 0 && !last_words.empty() && apart(startup_out, err)) {
        // Printed as lines (a script's output, a service's journal): the
        // failure also goes where errors are looked for.
        std::fprintf(err, "%s\n", last_words.c_str());
        std::fflush(err);
    }
    std::fflush(startup_out);
    on_log_trouble(nullptr);
    con = nullptr;
    speaker = nullptr;
    attach_link(nullptr);
    return code;
}

}  // namespace qorval
