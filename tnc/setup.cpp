// SPDX-License-Identifier: MIT
#include "tnc/setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "console/console.h"
#include "console/screen.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/exit.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "tnc/frames.h"
#include "tnc/serial.h"

namespace qorval {

namespace {

constexpr const char* tnc_file = "qorval.tnc";
constexpr const char* don_file = "qorval.don";

// One read takes at most 255 characters, its line end included, as the
// 256-byte line buffer of the controller commands allows.
constexpr std::size_t line_max = 255;

// How long the pacing waits give the line between two looks at the
// transmit buffer; without it a clock that only moves while the program
// waits would never see the buffer drain.
constexpr std::uint32_t poll_ms = 5;

// How long each wait of the end may take: a controller that does not take
// or answer the restore within this is not going to, and the operator is
// better told at once than after minutes.
constexpr std::uint32_t closeup_wait_ms = 10000;

// A transmit side that has not moved for this long is held (by CTS, or a
// line that takes nothing).
constexpr std::uint32_t stalled_ms = 500;

// A set-up command is answered once the controller shows its next prompt.
// One that keeps the line quiet this long after the command has left (as
// long as the capture waits for more) is not answering; no answer may take
// longer than the limit, however much the controller talks.
constexpr std::uint32_t answer_quiet_ms = 2000;
constexpr std::uint32_t answer_limit_ms = 10000;

// The capture's reads give up after 20 clock ticks without data.
constexpr std::uint32_t capture_read_ms = 20 * 55;

// A text of the controller in a message is cut here.
constexpr std::size_t shown_max = 64;

constexpr const char* fixed_commands[] = {
    "8BITCONV ON\r\n", "AWLEN 8\r\n",     "CONMODE TRANS\r\n", "HPOLL OFF\r\n",
    "PARITY 0\r\n",    "UBIT 19 OFF\r\n", "TRFLOW OFF\r\n",    "XFLOW OFF\r\n",
};

void put(const char* text) { asiputs(serial_port(), text, -1); }

void wipe_row() {
    cprintf("\r");
    if (con) con->clreol();
}

bool starts_nocase(const std::string& s, std::size_t at, const char* prefix) {
    std::size_t n = std::strlen(prefix);
    if (at > s.size() || s.size() - at < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(s[at + i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// Reads one line as a DOS text-mode read does: CR LF counts as one LF, and
// at most line_max characters are taken, the LF included.
bool read_text_line(std::FILE* f, std::string& out) {
    out.clear();
    while (out.size() < line_max) {
        int c = std::getc(f);
        if (c == EOF) break;
        if (c == '\r') {
            int next = std::getc(f);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                std::ungetc(next, f);
            }
        }
        out.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !out.empty();
}

// Whether a qorval.don of an earlier run is waiting to be restored.
bool saved_settings_exist(const std::string& name) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(name, ec)) return false;
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// A start-up failure of the set-up: said in light red, the log's reason,
// exit code 1.
[[noreturn]] void end_setup(const std::string& text) {
    tell_summary();
    if (con && con->wherex() != 1) wipe_row();
    textcolor(12);
    cprintf("%s\r\n", text.c_str());
    textcolor(7);
    log_reason(text);
    last_words = text;
    Exit(1);
}

[[noreturn]] void refuse_start(int err) {
    end_setup(std::string("Unable to read or create ") + don_file + " (" + std::strerror(err) +
              "). Program exits.");
}

// qorval.don as it is captured: every line reaches the disk (written,
// flushed by the kernel's own write, synced) before the next command can
// change the controller, and a line that cannot be stored is told to the
// caller. What was captured is kept in memory too, so it can be put back
// when the file fails.
class SavedSettings {
public:
    ~SavedSettings() { close(); }
    // 0, or the errno of the failure. Never over an existing file: a
    // qorval.don that exists but cannot be read may still hold the
    // controller's true settings.
    int create(const std::string& name) {
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0) return errno;
        name_ = name;
        // The file's existence must survive a power cut as well as its lines.
        const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return 0;
    }
    bool is_open() const { return fd_ >= 0; }
    // Whether a setting of `key` is recorded already: only the first old
    // value is the controller's own.
    bool has(const std::string& key) const { return keys_.count(key) != 0; }
    // Records "<key>     <value>"; 0 or the errno of the failure.
    int record(const std::string& key, const std::string& text) {
        keys_.insert(key);
        lines_.push_back(text);
        const std::string bytes = text + "\r\n";
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? errno : EIO;
            done += static_cast<std::size_t>(n);
        }
        return ::fsync(fd_) == 0 ? 0 : errno;
    }
    const std::vector<std::string>& lines() const { return lines_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Deletes the file this run created (a qorval.don kept from an earlier
    // run is never this run's to delete).
    void remove() {
        close();
        if (!name_.empty()) std::remove(name_.c_str());
    }

private:
    int fd_ = -1;
    std::string name_;
    std::set<std::string> keys_;
    std::vector<std::string> lines_;
};

// The key of a recorded line: the parameter's name before the five blanks.
std::string key_of(const std::string& recorded) {
    const std::size_t gap = recorded.find("     ");
    return upper(recorded.substr(0, gap));
}

// The text behind a line's run of "cmd:" prompts, its CR taken off.
std::string behind_prompts(std::string line) {
    std::size_t at = 0;
    while (starts_nocase(line, at, "cmd:")) at += 4;
    line.erase(0, at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A text from the controller or the operator's file as a message shows it:
// control bytes as '?', cut at shown_max characters.
std::string shown(const std::string& text) {
    std::string out = text.substr(0, shown_max);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return out;
}

[[noreturn]] void capture_failed(SavedSettings& don, int err);

// One command line (CR LF included) once the transmit buffer has room for
// it, shown in cyan and traced with the debug switch.
void send_line(const std::string& line, std::uint32_t room_wait_ms) {
    std::int32_t timeout = static_cast<std::int32_t>(ElapsedTime() + room_wait_ms);
    while (gettxfree(serial_port()) <= static_cast<int>(line.size())) {
        DspComSts();
        ChkTimeOut(timeout, "sndfile");
        delay(poll_ms);
    }
    textcolor(3);
    if (tracing()) {
        if (debug_stream) debug_stream->printf("%s", line.c_str());
        cputs_radio(line);
    }
    textcolor(7);
    DspComSts();
    put(line.c_str());
}

// What the controller sends in command mode, line by line as the capture
// reads it: up to LF (which is not stored), at most line_max characters a
// line. The prompts that open a line are counted as they arrive, so the end
// of an answer is seen although its prompt ends no line.
class Answers {
public:
    // Every byte received so far.
    std::uint64_t heard() const { return heard_; }
    std::size_t prompts() const { return prompts_; }
    // Takes what has arrived; `each_line` gets every line it completes.
    template <typename Fn>
    void take(Fn&& each_line) {
        unsigned char b;
        while (asigetb(serial_port(), &b, 1) == 1)
            if (add(b)) each_line(finish());
    }
    // One read of the capture: a whole line (true), or what came before the
    // line stayed quiet for quiet_ms (false).
    bool read_line(std::uint32_t quiet_ms, std::string& out) {
        std::uint32_t quiet_since = ElapsedTime();
        for (;;) {
            unsigned char b;
            while (asigetb(serial_port(), &b, 1) == 1) {
                quiet_since = ElapsedTime();
                if (add(b)) {
                    out = finish();
                    return true;
                }
            }
            if (ElapsedTime() - quiet_since >= quiet_ms) {
                out = finish();
                return false;
            }
            delay(poll_ms);
        }
    }

private:
    // Whether `b` completes the line.
    bool add(unsigned char b) {
        ++heard_;
        // A line that filled the buffer exactly still owns its end.
        const bool after_full = full_;
        full_ = false;
        if (b == '\n') return !after_full;
        if (in_prompts_) {
            static constexpr char prompt[] = "cmd:";
            const std::size_t at = line_.size() % 4;
            if (std::tolower(b) != prompt[at])
                in_prompts_ = false;
            else if (at == 3)
                ++prompts_;
        }
        line_.push_back(static_cast<char>(b));
        full_ = line_.size() == line_max;
        return full_;
    }
    std::string finish() {
        std::string done;
        done.swap(line_);
        in_prompts_ = true;
        return done;
    }

    std::string line_;
    bool in_prompts_ = true;
    bool full_ = false;
    std::size_t prompts_ = 0;
    std::uint64_t heard_ = 0;
};

void record_or_fail(SavedSettings& don, const std::string& key, const std::string& text) {
    if (don.has(key)) return;
    if (const int err = don.record(key, text)) capture_failed(don, err);
}

// The settings capture, made safe against a kill: the commands go one at a
// time, and each command's report ("cmd:AWLEN was 7") is on the disk
// before the next command can change anything. The answer of a command is
// what the controller sends from the command to its next prompt, so a
// report that is neither a prompt nor a replaced value is told with the
// line it answers. Once the controller leaves a command unanswered, the
// rest follow without waiting, and the capture reads what comes at the end.
class Capture {
public:
    explicit Capture(SavedSettings& don) : don_(don) {}

    // What the bytes that changed the mode brought: they answer none of the
    // commands, whatever mode the controller was in.
    void before_commands() {
        answers_.take([&](const std::string& line) { examine(line, nullptr); });
    }

    void answer_to(const std::string& command) {
        if (!paced_) return;
        std::string errors;
        if (!wait_for_answer(errors)) paced_ = false;
        if (!errors.empty()) tell_error(command, errors);
    }

    // The capture's own reading: until a read gives up or returns nothing,
    // after about two seconds of silence.
    void rest() {
        delaydot(1000);
        std::string line;
        bool whole;
        do {
            if (_iswhat(serial_port(), 2))
                delaydot(950);
            else
                progress_mark("\xFA");
            whole = answers_.read_line(capture_read_ms, line);
            examine(line, nullptr);
        } while (whole && !line.empty());
        if (con && con->wherex() != 1) wipe_row();
    }

    bool heard_nothing() const { return answers_.heard() == 0; }

private:
    // Reads up to the next prompt; false when none came. What else the
    // answer holds goes to `errors`, blank separated.
    bool wait_for_answer(std::string& errors) {
        const std::size_t prompts = answers_.prompts();
        const std::uint32_t start = ElapsedTime();
        std::uint32_t quiet_since = start;
        std::uint64_t heard = answers_.heard();
        for (;;) {
            answers_.take([&](const std::string& line) {
                progress_mark("\xFA");
                examine(line, &errors);
            });
            if (answers_.prompts() > prompts) return true;
            const std::uint32_t now = ElapsedTime();
            if (answers_.heard() != heard || !_iswhat(serial_port(), 5)) {
                heard = answers_.heard();
                quiet_since = now;
            }
            if (now - quiet_since >= answer_quiet_ms || now - start >= answer_limit_ms)
                return false;
            DspComSts();
            delay(poll_ms);
        }
    }

    // A report is recorded; any other text behind the prompts is added to
    // `errors`, where they are wanted.
    void examine(const std::string& line, std::string* errors) {
        if (auto restore = examine_capture_line(line)) {
            if (don_.is_open()) record_or_fail(don_, key_of(*restore), *restore);
            return;
        }
        const std::string text = behind_prompts(line);
        if (!errors || text.empty() || text.find(" was ") != std::string::npos) return;
        *errors += (errors->empty() ? "" : " ") + text;
    }

    // The operator's own lines are the ones a controller may not know;
    // the run goes on with whatever the controller took.
    static void tell_error(std::string command, const std::string& text) {
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
            command.pop_back();
        const std::string message =
            "The TNC answered " + shown(command) + " with an error: " + shown(text);
        if (con && con->wherex() != 1) wipe_row();
        textcolor(14);
        cprintf("%s\r\n", message.c_str());
        textcolor(7);
        log_entry(message);
    }

    SavedSettings& don_;
    Answers answers_;
    bool paced_ = true;
};

void enter_host_mode() {
    put("\r");
    delay(500);
    put("\x11\x18\x03HOST 7\r\n");
    delaydot(1000);
    asiclear(serial_port(), 1);
    cprintf("Entering FSM and waiting for BBSTAT.\r\n");
}

}  // namespace

std::optional<std::string> examine_capture_line(std::string line) {
    if (!starts_nocase(line, 0, "cmd:")) return std::nullopt;
    std::size_t line_offset = 4;
    while (starts_nocase(line, line_offset, "cmd:")) line_offset += 4;

    std::size_t was_ptr = line.find(" was ");
    if (was_ptr == std::string::npos) return std::nullopt;
    line.replace(was_ptr + 1, 3, "   ");

    // The controller ends its lines with CR LF and the LF is not stored. A
    // read that gave up mid-line has no CR, and its last character is part
    // of the value, so only a CR is taken off.
    if (line.back() == '\r') line.pop_back();

    if (!line.empty() && line.back() == ')') {
        std::size_t remark = line.find(" (");
        if (remark != std::string::npos) line.resize(remark);
    }
    if (starts_nocase(line, line_offset, "Opmode")) line_offset += 13;
    if (line_offset > line.size()) line_offset = line.size();
    return line.substr(line_offset);
}

namespace {

// A line of a commands file as the controller gets it: up to a NUL (which
// would end what the controller takes), without its LF, ending in CR LF.
std::string command_line(std::string line) {
    line.resize(std::strlen(line.c_str()));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line + "\r\n";
}

}  // namespace

std::size_t sndfile(const char* file, std::uint32_t room_wait_ms) {
    std::string name = existing_name(file);
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) {
        cprintf("Unable to open %s. Use at own risk !\r\n", file);
        return 0;
    }
    std::size_t sent = 0;
    std::string line;
    char end = 'N';
    while (end == 'N') {
        if (!read_text_line(f, line)) {
            end = 'Y';
            wipe_row();
            break;
        }
        progress_mark(".");
        send_line(command_line(line), room_wait_ms);
        ++sent;
    }
    std::fclose(f);
    return sent;
}

namespace {

// The commands of the set-up, each with its CR LF: the fixed ones, the
// operator's QORVAL.TNC, the calls and RESTART.
std::vector<std::string> setup_commands(const Calls& calls, int dspport) {
    std::vector<std::string> commands(std::begin(fixed_commands), std::end(fixed_commands));
    if (std::FILE* f = std::fopen(existing_name(tnc_file).c_str(), "rb")) {
        std::string line;
        while (read_text_line(f, line)) commands.push_back(command_line(line));
        std::fclose(f);
    } else {
        cprintf("Unable to open %s. Use at own risk !\r\n", tnc_file);
    }
    const std::string slash = dspport == 2 ? "/ " : "";
    commands.push_back("MYCALL " + slash + calls.mycall + "\r\n");
    commands.push_back("MFROM " + slash + "YES " + calls.bbscall + "\r\n");
    commands.push_back("RESTART\r\n");
    return commands;
}

void wait_until_sent(const char* routine) {
    const std::int32_t timeout = static_cast<std::int32_t>(ElapsedTime() + closeup_wait_ms);
    while (!_iswhat(serial_port(), 5)) {
        DspComSts();
        ChkTimeOut(timeout, routine);
        delay(poll_ms);
    }
}

// qorval.don cannot be stored: what was captured goes back to the
// controller from memory (the line that failed included), the file goes,
// and the run ends before anything is uploaded. The controller was never
// put in host mode.
void capture_failed(SavedSettings& don, int err) {
    for (const std::string& line : don.lines()) send_line(line + "\r\n", closeup_wait_ms);
    wait_until_sent("InitTnc");
    don.remove();
    end_setup(std::string("Unable to write ") + don_file + " (" + std::strerror(err) +
              "); the TNC's settings were put back. Program exits.");
}

// Not one byte came back to anything of the set-up: the controller most
// likely heard nothing either (no power, another cable, another speed), so
// it is not put in host mode, and the empty qorval.don of this run goes.
[[noreturn]] void no_answer(SavedSettings& don) {
    don.remove();
    end_setup("ERROR: Unable to set up the TNC on " + serial_device_path() +
              ": the TNC did not answer (power, cable, speed?)");
}

// The controller's command prompts ("cmd:", in any case) in what it sends,
// counted across reads.
class PromptCounter {
public:
    std::size_t count() const { return count_; }
    void take(unsigned char byte) {
        static constexpr char prompt[] = "cmd:";
        const char c = static_cast<char>(std::tolower(byte));
        if (c == prompt[matched_]) {
            if (++matched_ == std::strlen(prompt)) {
                ++count_;
                matched_ = 0;
            }
        } else {
            matched_ = c == prompt[0] ? 1 : 0;
        }
    }

private:
    std::size_t count_ = 0, matched_ = 0;
};

// In command mode the controller shows its prompt once it has taken a line,
// so a prompt for each line sent is its word that the settings went back.
// A controller that has stopped while its line still takes bytes gives
// none: the run then ends as for any controller that no longer answers,
// and qorval.don stays for the next run to give back.
void wait_for_prompts(std::size_t lines) {
    PromptCounter prompts;
    const std::int32_t timeout = static_cast<std::int32_t>(ElapsedTime() + closeup_wait_ms);
    unsigned char bytes[256];
    for (;;) {
        const int n = asigetb(serial_port(), bytes, sizeof bytes);
        for (int i = 0; i < n; ++i) prompts.take(bytes[i]);
        if (prompts.count() >= lines) return;
        if (deadline_passed(ElapsedTime(), timeout)) break;
        if (n == 0) {
            DspComSts();
            delay(poll_ms);
        }
    }
    serial_lost("no answer to the settings sent back within " +
                std::to_string(closeup_wait_ms / 1000) + " s; " + don_file +
                " is kept for the next run");
    // Only where nothing was set to end the run (a test of this routine
    // alone) does serial_lost come back; it still is no orderly end.
    Exit(2);
}

// What is still queued for the controller leaves before the rest is
// dropped: a frame cut short takes the bytes behind it, the HON that ends
// host mode among them, for its own. The wait lasts while bytes keep
// leaving (a line held by CTS stops it at once), at most closeup_wait_ms.
void let_queued_frames_leave() {
    const std::uint32_t start = ElapsedTime();
    std::uint32_t moved_at = start;
    int room = gettxfree(serial_port());
    while (!_iswhat(serial_port(), 5)) {
        const std::uint32_t now = ElapsedTime();
        if (const int r = gettxfree(serial_port()); r != room) {
            room = r;
            moved_at = now;
        }
        if (now - moved_at >= stalled_ms || now - start >= closeup_wait_ms) return;
        DspComSts();
        delay(poll_ms);
    }
}

// Steps of the orderly end up to the silent controller: out of host mode,
// qorval.don sent back, and deleted only once every byte has left and the
// controller has taken every line.
void give_back_settings() {
    let_queued_frames_leave();
    asiclear(serial_port(), 3);
    asdtr(serial_port(), 0);
    delay(1000);
    asdtr(serial_port(), 1);

    cprintf("Placing TNC in command mode... QRX\r\n");
    put(hon());
    delay(1000);
    put("\x03\x03\x03");

    cprintf("Re-Initialising TNC... Stand-by\r\n");
    // Prompts count from here: what the controller said before (on leaving
    // host mode, say) answers none of the lines below.
    asiclear(serial_port(), 1);
    put("disconnect\r\n");
    const std::size_t lines = 1 + sndfile(don_file, closeup_wait_ms);
    wait_until_sent("CloseUp");
    wait_for_prompts(lines);

    std::remove(existing_name(don_file).c_str());

    // The controller is done once it has kept quiet for a whole second.
    const std::int32_t timeout = static_cast<std::int32_t>(ElapsedTime() + closeup_wait_ms);
    do {
        asiclear(serial_port(), 1);
        delaydot(1000);
        ChkTimeOut(timeout, "CloseUp");
    } while (!_iswhat(serial_port(), 2));
}

}  // namespace

bool settings_left() { return saved_settings_exist(existing_name(don_file)); }

void restore_left_settings() {
    textcolor(14);
    cprintf("An earlier run left the TNC with its settings: they are put back first.\r\n");
    textcolor(7);
    give_back_settings();
}

void InitTnc(const Calls& calls, int dspport) {
    // Before anything reaches the controller: a run that could neither keep
    // an earlier qorval.don nor write a new one could never give the
    // controller its settings back, so it leaves the controller untouched.
    std::string don_name = existing_name(don_file);
    const bool keep_saved = saved_settings_exist(don_name);
    SavedSettings don;
    if (!keep_saved) {
        if (const int err = don.create(don_name)) refuse_start(err);
    }

    cprintf("Initialising TNC... Stand-by\r\n");
    put(hon());
    put("\x03\x03\x03\r\n");
    delaydot(500);
    put("\x11\x18\x03");
    const std::vector<std::string> commands = setup_commands(calls, dspport);
    Capture capture(don);
    capture.before_commands();
    // The operator's lines, between the fixed commands and the last three,
    // show a dot each as they are sent.
    const std::size_t first_own = std::size(fixed_commands), end_own = commands.size() - 3;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (i >= first_own && i < end_own) progress_mark(".");
        send_line(commands[i], 120000);
        capture.answer_to(commands[i]);
    }
    wipe_row();
    capture.rest();
    if (capture.heard_nothing()) no_answer(don);
    don.close();
    enter_host_mode();
}

void CloseUp(const char* s) {
    // Once the frames still queued have left, the line is cleared: what has
    // left it then is all the controller took.
    let_queued_frames_leave();
    tell_summary();
    give_back_settings();
    if (con) con->clrscr();
    asiclear(serial_port(), 1);
    asiquit(serial_port());
    show_farewell(s);
    Exit(0);
}

}  // namespace qorval
