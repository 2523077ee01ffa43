// SPDX-License-Identifier: MIT
// Fuzz target for everything the radio can send: the host-mode receiver, the
// handler of the server's responses and the upload engine's reaction to them.
//
// The first input byte picks the starting point:
//   bits 0-1  connection state (disconnected, bbstat, connecting, connected)
//   bits 2-4  upload state (taken modulo 5; from ul_wait on, a file is open)
//   bit 5     debug trace on, so the trace code runs too
//   bit 6     each byte goes through the serial line and a whole main-loop
//             pass; otherwise straight into receive_byte, with the upload
//             engine stepped after every packet handed over
//   bit 7     a file to continue (.PUL) lies beside the new one (.OUT)
// The other bytes are what the controller sends.
//
// After every byte: d holds no more than it can and ends in NUL, zfree stays
// within what a free-count reply can say, the states stay in their ranges,
// and nothing but printable text and the program's own few bytes reached
// the console. A failed consistency check (exit code 3) is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "console/console.h"
#include "console/sound.h"
#include "control/mainloop.h"
#include "control/startup.h"
#include "core/config.h"
#include "core/exit.h"
#include "core/files.h"
#include "core/log.h"
#include "ftl0/packets.h"
#include "ftl0/response.h"
#include "ftl0/upload.h"
#include "support/fakes.h"
#include "support/harness.h"
#include "tnc/host_link.h"
#include "tnc/receiver.h"
#include "tnc/serial.h"

namespace {

using namespace qorval;

// The scratch folder the upload files live in, made once and removed at exit.
std::filesystem::path scratch;

void remove_scratch() {
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(scratch, ec);
}

void enter_scratch() {
    if (!scratch.empty()) return;
    scratch =
        std::filesystem::temp_directory_path() / ("qorval-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    std::filesystem::current_path(scratch);
    std::atexit(remove_scratch);
}

// Fresh upload files for every input: the engine renames them as it goes.
void lay_out_files(bool with_pul) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scratch, ec))
        std::filesystem::remove_all(entry.path(), ec);
    std::string body;
    for (int i = 0; i < 300; ++i) body += static_cast<char>(i * 7);
    test::write_file(scratch / "MSG.OUT", body);
    if (with_pul) test::write_file(scratch / "1A2B.PUL", body.substr(0, 40));
}

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_receiver: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Bytes the program itself puts on the screen besides printable ASCII: the
// small square that stands for an unprintable radio byte and the progress dot.
bool shown_byte(unsigned char b) {
    return (b >= 0x20 && b <= 0x7E) || b == '\r' || b == '\n' || b == '\a' || b == 0xFE ||
           b == 0xFA;
}

const Calls calls{"QQ1ABC", "QQ9BBS-12"};

struct Run {
    test::FakeSerial line;
    test::ManualClock clock;
    test::TestConsole screen;
    HostLink link{HostSettings{{}, calls, 1}};
    std::size_t pieces_checked = 0;

    void check() {
        const int n = receiver_count();
        if (n < 0 || n > 255) finding("SatData_offset out of bounds");
        if (n > 0 && receiver_buffer()[n] != 0) finding("d does not end in NUL");
        // A reply holds at most four characters after "ZF"; a DATA packet
        // is only sent while zfree is at least 512 and takes 50 off.
        if (upload_zfree() < -999 || upload_zfree() > 9999) finding("zfree out of range");
        if (loop_state() < state_disconnected || loop_state() > state_connected)
            finding("state out of range");
        if (upload_ul_state() < ul_uninit || upload_ul_state() > ul_end)
            finding("ul_state out of range");
        if (loop_event() < event_none || loop_event() > event_ul_ack_resp)
            finding("event out of range");
        for (; pieces_checked < screen.transcript.size(); ++pieces_checked)
            for (unsigned char b : screen.transcript[pieces_checked].text)
                if (!shown_byte(b)) finding("raw control byte reached the console");
        // What the program sent is not looked at; keep the fake line small.
        line.written.clear();
    }
};

TextFile null_log;
TextFile null_trace;

void set_up(Run& run, std::uint8_t mode) {
    test::reset_globals();
    // No inotify watch: closing one costs the kernel milliseconds of wall
    // time, thousands of times over in a replay; the stamp tells as well.
    folder_forget(false);
    lay_out_files(mode & 0x80);
    loop_test_first_attempt(false);

    // The log and the trace are written in full but kept nowhere.
    if (!null_log.is_open() && !null_log.open_append("/dev/null")) finding("cannot open /dev/null");
    if (!null_trace.is_open() && !null_trace.open_append("/dev/null"))
        finding("cannot open /dev/null");
    log_stream = &null_log;
    debug_stream = (mode & 0x20) ? &null_trace : nullptr;

    serial_attach(&run.line, &run.clock);
    attach_link(&run.link);
    con = &run.screen;
    speaker = nullptr;
    if (test::open_line() != 0) finding("asiopen failed on the fake line");

    static const State states[] = {state_disconnected, state_bbstat, state_connecting,
                                   state_connected};
    loop_test_set_state(states[mode & 3]);
    receiver_connected(loop_state() == state_connected);
    const auto wanted = static_cast<UlState>(((mode >> 2) & 7) % 5);
    // From ul_wait on the engine has a file open: the one it asked the
    // server about.
    if (wanted >= ul_wait && !StartUpload()) finding("no file to upload in the scratch folder");
    upload_test_set_state(wanted);
    run.check();
}

void tear_down() {
    serial_release();
    run_exit_cleanup();
    upload_reset();
    attach_link(nullptr);
    con = nullptr;
    log_stream = nullptr;
    debug_stream = nullptr;
}

void feed_direct(Run& run, const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        Arrival got;
        const RxOutcome outcome = receive_byte(data[i], got, calls);
        if (got.kind == Arrival::Kind::free_count) take_free_count(got.free_count);
        run.check();
        if (outcome == RxOutcome::packet && loop_state() == state_connected) {
            const StepOutcome asked = UploadStep(HandleResponse(got.packet));
            if (asked.hang_up) hang_up();
            run.check();
        }
    }
}

void feed_through_main_loop(Run& run, const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        run.line.incoming.push_back(data[i]);
        MainPass();
        run.check();
    }
    // A few passes more, so the engine answers the last byte's event.
    for (int i = 0; i < 3; ++i) {
        MainPass();
        run.check();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    enter_scratch();
    auto run = std::make_unique<Run>();
    const std::uint8_t mode = data[0];
    try {
        set_up(*run, mode);
        if (mode & 0x40)
            feed_through_main_loop(*run, data + 1, size - 1);
        else
            feed_direct(*run, data + 1, size - 1);
    } catch (const ProgramExit& e) {
        // The orderly ends (no more files, a time-out) are fine; a failed
        // consistency check is not.
        if (e.code == 3) finding("consistency check failed (exit code 3)");
        run->check();
    }
    tear_down();
    return 0;
}
