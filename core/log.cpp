// SPDX-License-Identifier: MIT
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/clock.h"
#include "core/exit.h"
#include "core/format.h"
#include "core/words.h"

namespace qorval {

namespace {
TextFile log_file;
TextFile debug_file;
// The reason written last, so that it is not written twice.
std::string reason_written;
}  // namespace

TextFile* log_stream = nullptr;
TextFile* debug_stream = nullptr;

bool TextFile::open_append(const char* name, bool create) {
    close();
    // As fopen(name, "ab") opens it, but not inherited by a program started.
    // One that must exist is no FIFO either, whose open would wait for a
    // reader.
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : O_NONBLOCK);
    do {
        fd_ = ::open(name, flags, 0666);
    } while (fd_ < 0 && errno == EINTR);
    struct stat st {};
    if (fd_ >= 0 && !create && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd_);
        fd_ = -1;
    }
    name_ = name;
    last_cr_ = false;
    reported_ = false;
    return fd_ >= 0;
}

void TextFile::close() {
    if (fd_ < 0) return;
    // Silent as closing always was: the screen that would tell may be gone.
    write_out(false);
    ::close(fd_);
    fd_ = -1;
}

void TextFile::write_out(bool report) {
    const char* from = buf_;
    std::size_t left = used_;
    used_ = 0;
    while (left > 0) {
        const ssize_t n = ::write(fd_, from, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // What is left is lost; the next write tries afresh.
            if (n == 0) errno = EIO;
            if (report) check(false);
            return;
        }
        from += n;
        left -= static_cast<std::size_t>(n);
    }
}

void TextFile::put(const char* bytes, std::size_t n) {
    while (n > 0) {
        if (used_ == sizeof buf_) write_out(true);
        const std::size_t part = std::min(n, sizeof buf_ - used_);
        std::memcpy(buf_ + used_, bytes, part);
        used_ += part;
        bytes += part;
        n -= part;
    }
}

namespace {

bool plain(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b != 0x7F) || c == '\t';
}

// Where the run of bytes stored as they are that begins at `from` ends:
// eight at a time while none of the eight is below 0x20 or DEL; the word
// that holds such a byte (or a tab) is looked at byte by byte.
std::size_t plain_run_end(const char* bytes, std::size_t from, std::size_t n) {
    std::size_t i = from;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t word = load_word(bytes + i);
        if (any_byte_below(word, 0x20) || any_byte_is(word, 0x7F)) break;
    }
    return static_cast<std::size_t>(std::find_if_not(bytes + i, bytes + n, plain) - bytes);
}

}  // namespace

void TextFile::write(const char* bytes, std::size_t n) {
    if (fd_ < 0) return;
    for (std::size_t i = 0; i < n;) {
        // Nearly every byte is stored as it is: those go a run at once.
        const std::size_t end = plain_run_end(bytes, i, n);
        if (end > i) {
            put(bytes + i, end - i);
            last_cr_ = false;
            i = end;
            continue;
        }
        char c = bytes[i++];
        // DOS text mode: "\n" is stored as CR LF. A "\r\n" that the program
        // already wrote stays as it is instead of becoming CR CR LF.
        if (c == '\n' && !last_cr_) put('\r');
        // A control byte that came from outside (in a file name, in what a
        // controller said) would act on the terminal of whoever reads the
        // file; it is stored as '?'. Line ends stay.
        if (c != '\n' && c != '\r') c = '?';
        put(c);
        last_cr_ = c == '\r';
    }
}

void TextFile::printf(const char* fmt, ...) {
    if (fd_ < 0) return;
    // Most entries have nothing to format.
    if (!std::strchr(fmt, '%')) return write(fmt, std::strlen(fmt));
    char small[512];
    std::va_list ap;
    va_start(ap, fmt);
    int n = format_text(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof small) {
        write(small, static_cast<std::size_t>(n));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    format_text(big.data(), big.size(), fmt, ap);
    va_end(ap);
    write(big.data(), static_cast<std::size_t>(n));
}

void TextFile::flush() {
    if (fd_ >= 0) write_out(true);
}

namespace {
void (*trouble_teller)(const std::string& text) = nullptr;
}  // namespace

void on_log_trouble(void (*tell)(const std::string& text)) { trouble_teller = tell; }

void TextFile::check(bool ok) {
    if (ok || !report_ || reported_) return;
    reported_ = true;
    const std::string text =
        "Unable to write " + name_ + " (" + std::strerror(errno) + "); it will be incomplete.";
    if (trouble_teller) {
        trouble_teller(text);
    } else {
        std::fprintf(startup_out ? startup_out : stdout, "%s\n", text.c_str());
    }
}

std::string format_timestamp(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char prefix[48];
    format_into(prefix, sizeof prefix, "%2d/%02d/%02d %2d:%02d:%02d ", tm.tm_year, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return prefix;
}

std::string calendar_text(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64] = {};  // stays empty where a time cannot be shown
    std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y\n", &tm);
    return buf;
}

void TimeStamp() {
    // A run writes many entries in one second; its prefix is made once.
    static std::int64_t made_for = -1;
    static std::string prefix;
    const std::int64_t now = calendar_now();
    if (now != made_for) {
        prefix = format_timestamp(now);
        made_for = now;
    }
    log_stream->write(prefix.data(), prefix.size());
}

void log_entry(const std::string& text) {
    if (!log_stream) return;
    TimeStamp();
    // As a C string: the entry ends at a NUL it may hold.
    log_stream->write(text.c_str(), std::strlen(text.c_str()));
    log_stream->write("\n", 1);
    log_stream->flush();
}

void log_reason(const std::string& why) {
    if (!log_stream) return;
    for (std::size_t from = 0; from < why.size();) {
        std::size_t end = why.find('\n', from);
        if (end == std::string::npos) end = why.size();
        log_entry(why.substr(from, end - from));
        from = end + 1;
    }
    reason_written = why;
}

void log_refusal(const std::string& why) {
    if (log_stream) {
        if (reason_written != why) log_reason(why);
        return;
    }
    if (!log_file.open_append("qorval.log", false)) return;
    log_stream = &log_file;
    log_reason(why);
    close_logs();
}

namespace {
[[noreturn]] void cannot_open(const char* name) {
    last_words = std::string("Unable to open ") + name + ": " + std::strerror(errno);
    std::fprintf(startup_out ? startup_out : stdout, "%s\n", last_words.c_str());
    Exit(1);
}
}  // namespace

void open_logs(bool trace) { open_logs(trace, "qorval.log", "qorval.dbg"); }

void open_logs(bool trace, const char* log_name, const char* trace_name) {
    if (!log_file.open_append(log_name)) cannot_open(log_name);
    log_stream = &log_file;
    reason_written.clear();
    log_file.report_write_errors();
    on_exit_cleanup(close_logs);
    if (trace) {
        if (!debug_file.open_append(trace_name)) cannot_open(trace_name);
        debug_stream = &debug_file;
        debug_stream->printf("***** Program start\n");
        debug_stream->flush();
    }
}

void close_logs() {
    log_file.close();
    debug_file.close();
    log_stream = nullptr;
    debug_stream = nullptr;
}

}  // namespace qorval
