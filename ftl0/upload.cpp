// SPDX-License-Identifier: MIT
#include "ftl0/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "console/console.h"
#include "console/screen.h"
#include "core/clock.h"
#include "core/exit.h"
#include "core/log.h"
#include "core/text.h"
#include "ftl0/guard.h"
#include "ftl0/packets.h"
#include "ftl0/run_files.h"

namespace qorval {

namespace {

UlState ul_state = ul_uninit;
char pul = ' ';
SearchRecord c_file;
// The file being sent, read straight from its descriptor (-1: none open).
int stream = -1;
std::int16_t zfree = 512;
std::int32_t timeout_zf = 0;
std::uint32_t total_bytes = 0;
// The statistics' count: the FTL0 bytes of the file that this link took.
std::uint32_t file_bytes_sent = 0;
std::int64_t start = 0;
std::int64_t stop = 0;
std::uint8_t u[256];

constexpr std::size_t data_block = 126;
constexpr std::int16_t zfree_low = 512;
constexpr std::int16_t zfree_per_packet = 50;
constexpr std::uint32_t zf_spacing_ms = 2000;
constexpr std::uint32_t data_inactivity_ms = 360000;

Link* link = nullptr;
// What the step asks of the loop.
StepOutcome outcome;
// The server's number of the current file, once its go response named it.
std::uint32_t server_no = 0;

// Packets sent on this link, counted as the link counts them.
std::uint64_t link_packets = 0;

// The file being sent, from its go response to its end or break-off: what
// the server holds of it is the offset it named and the file bytes of the
// DATA packets that the link says went beyond our reach.
struct Transfer {
    bool open = false;
    std::uint32_t offset = 0;
    std::uint64_t first_packet = 0;  // link_packets at its first DATA packet
    std::uint64_t packets = 0;       // DATA packets sent
    std::uint64_t bytes = 0;         // the file bytes they carried
};
Transfer transfer;

// The statistics of the file, and what the server holds of it unless its
// end said so. They count the FTL0 bytes of the file's packets, their two
// header bytes included: all that went to the link once the server has
// answered the end; when the transfer breaks off, only the packets the link
// took, never what a modem still held when the link failed.
void end_transfer(bool unfinished) {
    if (!transfer.open) return;
    // The file's packets that the link says went beyond our reach: its DATA
    // packets, then its end.
    const std::uint64_t taken = link->packets_taken();
    const std::uint64_t past = taken > transfer.first_packet ? taken - transfer.first_packet : 0;
    const std::uint64_t n = std::min(past, transfer.packets);
    // Every DATA packet but a file's last holds a whole block: a read is
    // short only at the end of the file (after a failed read nothing more
    // is sent).
    const std::uint64_t data = n == transfer.packets ? transfer.bytes : n * data_block;
    const std::uint64_t held = transfer.offset + data;
    file_bytes_sent = total_bytes;
    if (unfinished) {
        const bool end_taken = past > transfer.packets;
        const std::uint64_t took = data + 2 * n + (end_taken ? 2 : 0);
        file_bytes_sent = static_cast<std::uint32_t>(std::min<std::uint64_t>(total_bytes, took));
    }
    PrtNbrBytes();
    if (unfinished) file_on_server(held);
    transfer.open = false;
}

void hang_up() { outcome.hang_up = true; }

// Sends the packet in u (its debug dump written before). DATA and DATA_END
// go out in ul_data and count towards the file's bytes.
std::size_t send_u(std::size_t length) {
    ++link_packets;
    return link->send_packet(std::span<const std::uint8_t>(u, length),
                             ByteCount{total_bytes, ul_state == ul_data});
}

void close_stream() {
    if (stream >= 0) ::close(stream);
    stream = -1;
}

// timeout_zf starts at 0 and outlives each file, so on a clock that has run
// for more than 2^31 ms it can read as lying far ahead. A deadline more than
// one spacing ahead was not set by us and counts as passed; otherwise the
// data would stall until the clock came round again.
bool zf_query_due() {
    std::int32_t ahead =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(timeout_zf) - ElapsedTime());
    return ahead < 0 || ahead > static_cast<std::int32_t>(zf_spacing_ms);
}

void send_data_end() {
    ftl0_header(u, DATA_END, 0);
    DmpRqst(u);
    send_u(SIZE_OF_PREFIX);
}

// The file becomes "<server file number>.PUL", so that a later connection
// continues it. A failed rename keeps the old name; the upload goes on.
// A rename that found its name taken and took a numbered one says so.
void say_renamed(const std::string& from, const std::string& wanted, const std::string& got) {
    if (got == wanted) return;
    const std::string text =
        shown_value(wanted) + " exists: " + shown_value(from) + " is now " + shown_value(got);
    cprintf("%s\r\n", text.c_str());
    log_entry(text);
}

// A file the server has taken keeps a name that says otherwise. Every later
// file would meet the same folder, and each would cost the server a file of
// its own, so none goes in this run; the operator is told what to do.
void stuck(const std::string& name, const std::string& wanted, int err, const char* otherwise) {
    const std::string text = shown_value(name) + " is file " + hex_upper(server_no) +
                             " on the server but cannot be renamed to " + shown_value(wanted) +
                             " (" + std::strerror(err) + "): rename it to " + shown_value(wanted) +
                             " yourself, or " + otherwise +
                             ". No further file is uploaded in this run.";
    textcolor(12);
    cprintf("%s\r\n", text.c_str());
    textcolor(7);
    log_entry(text);
    outcome.end_run = true;
}

void take_server_name() {
    const std::string stem = hex_upper(server_no);
    std::string got;
    if (rename_to_free_name(c_file.name, stem, "PUL", got) != 0) {
        const int err = errno;
        std::perror("Rename --> PUL !!!");
        stuck(c_file.name, std::string(stem) + ".PUL", err,
              "the next run uploads it again as a new file");
        return;
    }
    say_renamed(c_file.name, std::string(stem) + ".PUL", got);
    c_file.name = got;
    file_renamed(got);
}

// What becomes of a file that the server has judged and that cannot take
// the name of its verdict: set aside for the run (refused, or already
// there), or the end of the run (accepted: see stuck).
enum class IfStuck { set_aside, end_run };

// Renames the current file to its base name with `ext` (or the first free
// numbered form of it) and returns the name it has now. When no rename is
// possible the file keeps its name, so that the server is not asked again
// for a file it has judged, it is set aside or the run ends. c_file keeps
// the old name and the stream stays open on the renamed file until the next
// file.
std::string change_extension(const char* ext, const char* report,
                             IfStuck if_stuck = IfStuck::set_aside) {
    const std::string& name = c_file.name;
    std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string to;
    if (rename_to_free_name(name, stem, ext, to) != 0) {
        const int err = errno;
        std::perror(report);
        const std::string wanted = stem + "." + ext;
        if (if_stuck == IfStuck::end_run)
            stuck(name, wanted, err, "the next run offers it to the server again");
        else
            set_aside(name, "cannot be renamed to " + shown_value(wanted) + " (" +
                                std::strerror(err) + ")");
        return name;
    }
    say_renamed(name, stem + "." + ext, to);
    return to;
}

// The file's end under the name it now has, in the log beside the name it
// had when it was requested.
void end_file(FileOutcome outcome, const std::string& now_called, std::string reason = {}) {
    const RunFile* f = file_ended(outcome, now_called, std::move(reason));
    if (f) log_entry(shown_value(f->local_name) + " \u2192 " + shown_value(now_called));
}

std::string server_reason(std::uint8_t code) {
    return std::string(error_text(code)) + " (" + std::to_string(code) + ")";
}

// The local file cannot be read where the server wants its data. Ending it
// with DATA_END would have the server judge a short file and the engine mark
// it refused; instead the link is given up with the file under its name, so
// a later connection continues it from the server's offset.
void abandon_file(const char* what, int err) {
    set_aside(c_file.name, std::string(what) + " it failed (" + std::strerror(err) + ")");
    hang_up();
}

UlState data_step() {
    DspComSts();
    if (!link->may_queue()) return ul_data;
    outcome.tx_timeout = static_cast<std::int32_t>(ElapsedTime() + data_inactivity_ms);
    // A link without a free count is paced by may_queue() alone.
    const bool counted = link->has_free_count();
    if (counted && zfree < zfree_low) {
        if (zf_query_due()) {
            link->ask_free_count();
            timeout_zf = static_cast<std::int32_t>(ElapsedTime() + zf_spacing_ms);
        }
        return ul_data;
    }
    // A block is filled whole unless the file ends: the length of a DATA
    // packet tells the server where the file ends, and the count of what it
    // holds rests on every packet but the last being a whole block.
    const ssize_t got = read_full(stream, info(u), data_block);
    if (got < 0) {
        abandon_file("reading", errno);
        return ul_data;
    }
    const auto ret = static_cast<std::size_t>(got);
    ftl0_header(u, DATA, static_cast<unsigned>(ret));
    if (ret > 0) {
        ++transfer.packets;
        transfer.bytes += ret;
        DmpRqst(u);
        const std::size_t send = send_u(ret + SIZE_OF_PREFIX);
        if (counted) zfree = static_cast<std::int16_t>(zfree - zfree_per_packet);
        if (send != ret + SIZE_OF_PREFIX) AssertFailed("send == ret + SIZE_OF_PREFIX", 1242);
        return ul_data;
    }
    send_data_end();
    textcolor(10);
    cprintf("File uploaded. Waiting for final hand-shake.\r\n");
    textcolor(7);
    return ul_end;
}

UlState wait_step(const Response& pass) {
    if (pass.event == event_ul_go_resp) {
        server_no = pass.server_file_no;
        file_numbered(server_no);
        transfer = Transfer{true, pass.byte_offset, link_packets, 0, 0};
        file_on_server(pass.byte_offset);
        if (pul == 'O' || pul == 'R') take_server_name();
        off_t offset = static_cast<off_t>(pass.byte_offset);
        if (::lseek(stream, offset, SEEK_SET) < 0) abandon_file("seeking in", errno);
        return ul_data;
    }
    if (pass.event != event_ul_error_resp) return ul_wait;
    const std::uint8_t code = pass.code;
    switch (code) {
        case 2:
        case 3:
        case 13:
            end_file(FileOutcome::refused, change_extension("XUL", "Rename --> XUL !!!"),
                     server_reason(code));
            return ul_cmd_ok;
        case 12:
            end_file(FileOutcome::already_uploaded, change_extension("UL", "Rename --> UL !!!"));
            return ul_cmd_ok;
        case 4:
            refused(c_file.name, code);
            pul = 'R';
            return ul_cmd_ok;
        default: refused(c_file.name, code); return ul_wait;
    }
}

UlState end_step(const Response& pass) {
    DspBytesUploaded(total_bytes);
    if (pass.event == event_ul_nak_resp) {
        const std::string now_called = change_extension("XUL", "Rename --> XUL !!!");
        end_transfer(false);
        end_file(FileOutcome::refused, now_called, server_reason(pass.code));
        return ul_cmd_ok;
    }
    if (pass.event == event_ul_ack_resp) {
        const std::string now_called =
            change_extension("UL", "Rename --> UL !!!", IfStuck::end_run);
        end_transfer(false);
        end_file(FileOutcome::accepted, now_called);
        return ul_cmd_ok;
    }
    return ul_end;
}

}  // namespace

UlState upload_ul_state() { return ul_state; }
char upload_pul() { return pul; }
const SearchRecord& upload_c_file() { return c_file; }
long upload_position() { return stream >= 0 ? ::lseek(stream, 0, SEEK_CUR) : -1; }
std::int16_t upload_zfree() { return zfree; }
std::int32_t upload_timeout_zf() { return timeout_zf; }
std::uint32_t upload_total_bytes() { return total_bytes; }
std::int64_t upload_start() { return start; }
std::int64_t upload_stop() { return stop; }
const std::uint8_t* upload_u() { return u; }

void upload_test_set_state(UlState s) {
    ul_state = s;
    // In ul_data and ul_end a file is being sent.
    transfer = Transfer{};
    transfer.open = s == ul_data || s == ul_end;
}
void upload_test_file(const std::string& name, int file) {
    close_stream();
    c_file.name = name;
    stream = file;
}
void upload_test_statistics(std::int64_t from, std::uint32_t bytes) {
    start = from;
    total_bytes = bytes;
    file_bytes_sent = bytes;
}

void upload_attach(Link* the_link) { link = the_link; }

void upload_link_up() {
    ul_state = ul_uninit;
    link_packets = 0;
}

void upload_break_off() { end_transfer(true); }

void take_free_count(int count) { zfree = static_cast<std::int16_t>(count); }

std::optional<std::int32_t> upload_deadline() {
    // Without room to queue, the data step asks nothing: the link's own
    // rest ends when room opens.
    if (ul_state != ul_data || !link->has_free_count() || zfree >= zfree_low || !link->may_queue())
        return std::nullopt;
    // A deadline not set by us (see zf_query_due) is due at once.
    return zf_query_due() ? static_cast<std::int32_t>(ElapsedTime() - 1) : timeout_zf;
}

bool files_waiting() {
    return find_first("pul", c_file, is_set_aside) || find_first("out", c_file, is_set_aside);
}

void upload_reset() {
    close_stream();
    ul_state = ul_uninit;
    pul = ' ';
    c_file.name.clear();
    server_no = 0;
    zfree = 512;
    timeout_zf = 0;
    total_bytes = 0;
    file_bytes_sent = 0;
    link_packets = 0;
    transfer = Transfer{};
    start = 0;
    stop = 0;
    std::fill(std::begin(u), std::end(u), 0);
    run_files_reset();
    guard_reset();
}

std::uint32_t continue_number(const char* name) {
    std::uint32_t value = 0;
    // A numbered name ("100-1.PUL", given when 100.PUL was taken) carries
    // the number before its '-'.
    for (const char* p = name; *p && *p != '.' && *p != '-'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The directory service of a case-keeping file system may give
        // "1a2b.pul" for the file the server knows as 1A2B.
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(std::toupper(c));
        std::uint32_t digit = (c >= '0' && c <= '9') ? c - 48u : c - 55u;
        value = value * 16 + digit;
    }
    return value;
}

int StartUpload() {
    struct stat st;
    for (;;) {
        if (pul != 'R') {
            if (find_first("pul", c_file, is_set_aside)) {
                pul = 'P';
            } else if (find_first("out", c_file, is_set_aside)) {
                pul = 'O';
            } else {
                return 0;
            }
        }
        if (!may_request(c_file.name)) {
            pul = ' ';
            continue;
        }
        close_stream();
        const char* name = c_file.name.c_str();
        stream = ::open(name, O_RDONLY | O_CLOEXEC);
        int err = errno;
        if (stream >= 0 && ::fstat(stream, &st) != 0) {
            err = errno;
            close_stream();
        }
        if (stream >= 0) break;
        cprintf("fopen %s failed\r\n", shown_value(name).c_str());
        if (tracing()) {
            debug_stream->printf("fopen %s failed\r\n", shown_value(name).c_str());
            debug_stream->flush();
        }
        // Each pass that finds no file to send sets one more file aside, so
        // the search ends.
        set_aside(c_file.name, std::string("it cannot be opened (") + std::strerror(err) + ")");
        pul = ' ';
    }
    const char* name = c_file.name.c_str();
    if (pul == 'P') {
        upload_cmd::set_continue_file_no(u, continue_number(name));
    } else {
        upload_cmd::set_continue_file_no(u, 0);
        pul = 'O';
    }
    upload_cmd::set_file_length(u, static_cast<std::uint32_t>(st.st_size));
    ftl0_header(u, UPLOAD_CMD, 8);
    upload_cmd::set_zero(u);
    DmpRqst(u);
    cprintf("Requesting upload for file %s.\r\n", shown_value(name).c_str());
    TimeStamp();
    log_stream->printf("Requesting upload for file %s.\n", shown_value(name).c_str());
    log_stream->flush();
    file_requested(name, static_cast<std::uint64_t>(st.st_size));
    send_u(10);
    return 1;
}

StepOutcome UploadStep(const Response& pass) {
    outcome = StepOutcome{};
    // The statistics of a file begin at its go response, whatever the step.
    if (pass.event == event_ul_go_resp) {
        start = calendar_now();
        total_bytes = 0;
    }
    UlState next = ul_state;
    switch (ul_state) {
        case ul_uninit:
            if (pass.event == event_login_resp) next = ul_cmd_ok;
            break;
        case ul_cmd_ok:
            if (link->has_free_count()) link->ask_free_count();
            if (StartUpload())
                next = ul_wait;
            else
                hang_up();
            break;
        case ul_wait: next = wait_step(pass); break;
        case ul_data:
            if (pass.event == event_ul_nak_resp) {
                // DATA_END goes out while still in ul_data, so it is counted.
                send_data_end();
                end_transfer(true);
                refused(c_file.name, pass.code);
                next = ul_cmd_ok;
            } else {
                next = data_step();
            }
            break;
        case ul_end: next = end_step(pass); break;
    }
    // The operator sees the new stage with the fields as they stand.
    if (next != ul_state) console_refresh();
    ul_state = next;
    return outcome;
}

void DmpRqst(std::span<const std::uint8_t, 256> packet) {
    if (!tracing()) {
        textcolor(7);
        return;
    }
    textcolor(12);
    const unsigned length = ftl0_length(packet.data());
    if (debug_stream) debug_stream->printf("Command : ");
    for (unsigned i = 0; i < length + 2 && i < packet.size(); ++i) {
        textcolor(12);
        dump_byte(packet[i]);
    }
    cprintf("\r\n");
    if (debug_stream) {
        debug_stream->printf("\r\n");
        debug_stream->flush();
    }
    textcolor(7);
}

void PrtNbrBytes() {
    stop = calendar_now();
    // Statistics in the same second as the go response (or after the clock
    // was set back) show the bytes as the rate of that one second.
    std::int64_t seconds = stop - start;
    if (seconds < 1) seconds = 1;
    unsigned long bytes = file_bytes_sent;
    unsigned long rate = static_cast<unsigned long>(file_bytes_sent / seconds);
    TimeStamp();
    log_stream->printf("Number of bytes uploaded = %lu\n", bytes);
    TimeStamp();
    log_stream->printf("Throughput = %lu bytes/second.\n", rate);
    log_stream->flush();
    cprintf("Total number of bytes uploaded = %lu\r\nThroughput = %lu bytes/second.\r\n", bytes,
            rate);
}

}  // namespace qorval
