// SPDX-License-Identifier: MIT
// The log qorval.log (always) and the debug trace qorval.dbg (with /D), both
// appended to and written as DOS text: every "\n" reaches the file as CR LF
// ("\r\n" in a format is not doubled). Log entries are flushed when complete.
// Control bytes other than tab, CR and LF are stored as '?', so that a name
// or a text from outside cannot act on the terminal the files are read on.
// A file keeps what was written to it, already translated, in a buffer of
// its own and hands it to the system in one write(2) when it is flushed,
// when the buffer is full, and when the file is closed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qorval {

class TextFile {
public:
    TextFile() = default;
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    ~TextFile() { close(); }

    // `create` false: only a file that exists (and is a regular file).
    bool open_append(const char* name, bool create = true);
    void close();
    bool is_open() const { return fd_ >= 0; }
    void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void write(const char* bytes, std::size_t n);
    void flush();
    // The first write or flush that fails is told on the screen, once: the
    // program goes on, but the operator knows the file is incomplete.
    void report_write_errors() { report_ = true; }

private:
    void check(bool ok);
    void put(char c) {
        if (used_ == sizeof buf_) write_out(true);
        buf_[used_++] = c;
    }
    void put(const char* bytes, std::size_t n);
    // Hands the buffer to the file; a failure is told when `report`.
    void write_out(bool report);

    int fd_ = -1;
    // A log entry or a trace line fits many times over.
    char buf_[4096];
    std::size_t used_ = 0;
    std::string name_;
    bool last_cr_ = false;
    bool report_ = false;
    bool reported_ = false;
};

// Where a write error of the log or the trace is told (once per file) while
// the screen is up; without a teller it goes to the start-up output.
void on_log_trouble(void (*tell)(const std::string& text));

// The log and the trace while they are open (null otherwise). Global
// because every layer writes entries and trace lines, and every exit path
// closes them.
extern TextFile* log_stream;
extern TextFile* debug_stream;

// Whether the trace is open (the /D switch): the byte dumps on the screen go
// with it.
inline bool tracing() { return debug_stream != nullptr; }

// Writes the time prefix "%2d/%02d/%02d %2d:%02d:%02d " (years since 1900)
// of the current local time to the log; no line end, no flush.
void TimeStamp();
// One complete log entry: the time prefix, `text`, a line end, flushed.
// Nothing happens before the log is open.
void log_entry(const std::string& text);
// Why the run ends, as an entry of the log (a line of its own for each line
// of `why`); the log's last entry, unless a later reason follows.
void log_reason(const std::string& why);
// The entry of the program's last word for a failure: its words as the
// log's last entry, unless they were logged as its reason already.
// A start-up refusal before the log was opened goes to the log an earlier
// run left, so that its last line tells this run; none is made for it.
void log_refusal(const std::string& why);
std::string format_timestamp(std::int64_t calendar_seconds);
// The 24-character calendar text and its newline: "Mon Nov 01 09:05:03 1993\n".
std::string calendar_text(std::int64_t calendar_seconds);

// Opens the log and, with `trace`, the trace ("***** Program start").
// A file that cannot be opened stops the start-up with exit code 1.
void open_logs(bool trace);
// The same for a program of its own names (the download program's
// qorval-dl.log and qorval-dl.dbg).
void open_logs(bool trace, const char* log_name, const char* trace_name);
void close_logs();

}  // namespace qorval
