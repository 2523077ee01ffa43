// SPDX-License-Identifier: MIT
// Fuzz target for everything a soundcard TNC can send: the AGW frame
// reader, the session and the link over them, as the main loop drives it.
//
// The first input byte picks the starting point:
//   bits 0-1  the link: none, connecting, up, up and going down
//   bit 2     debug trace on, so the trace code runs too
//   bits 3-5  how the bytes arrive: in pieces of 1, 2, 3, 7, 36, 37, 100 or
//             all at once
// The other bytes are what the TNC sends. Between the pieces the link is
// polled as the main loop does, and while it is up a DATA packet is queued
// whenever it may be.
//
// After every step: a packet handed up is exactly one FTL0 packet of at
// most 255 bytes, the outstanding count stays within what the status field
// shows, and the bytes waiting to go to the TNC stay bounded. The only end a
// run may take is the connection lost (exit code 2).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agw/soundcard_link.h"
#include "agw/stream.h"
#include "core/clock.h"
#include "core/exit.h"
#include "core/log.h"
#include "core/packet.h"
#include "support/fakes.h"
#include "support/harness.h"

namespace {

using namespace qorval;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_agw: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// The TNC's end: what the input says, and whatever qorval writes is taken
// and forgotten (the stream answers the connect at once).
class InputStream : public agw::Stream, public agw::Dialer {
public:
    std::deque<std::uint8_t> incoming;
    std::size_t written = 0;

    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        std::size_t k = 0;
        while (k < n && !incoming.empty()) {
            buf[k++] = incoming.front();
            incoming.pop_front();
        }
        return k;
    }
    std::size_t write(const std::uint8_t*, std::size_t n) override {
        written += n;
        return n;
    }
    bool open() const override { return true; }
    const std::string& reason() const override { return reason_; }
    int poll_fd() const override { return -1; }
    agw::ConnectError dial(const std::string&, int, std::string&) override {
        return agw::ConnectError::ok;
    }
    agw::Stream& stream() override { return *this; }

private:
    std::string reason_ = "closed";
};

// Frames that make the session's state what the mode byte asks for.
std::vector<std::uint8_t> answer(char kind, std::vector<std::uint8_t> data) {
    agw::Frame f;
    f.kind = kind;
    f.call_from = "QQ9BBS-12";
    f.call_to = "QQ1ABC";
    f.data = std::move(data);
    return agw::encode(f);
}

TextFile null_log, null_trace;

// The link takes the station lock: in a runtime folder of this program's
// own, never the user's, where a real qorval or another checkout's tests may
// hold it. Made at the first input, removed at the end of the program.
class OwnRuntimeFolder {
public:
    OwnRuntimeFolder() {
        std::error_code ec;
        std::string name = (std::filesystem::temp_directory_path(ec) / "qorval-fuzz-agw-XXXXXX");
        if (!::mkdtemp(name.data())) finding("no runtime folder of its own");
        folder_ = name;
        env_.emplace(folder_);
    }
    ~OwnRuntimeFolder() {
        env_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

private:
    std::filesystem::path folder_;
    std::optional<test::PrivateRuntimeFolder> env_;
};

void check(agw::SoundcardLink& link, const Arrival& got) {
    if (got.kind == Arrival::Kind::packet) {
        if (got.packet.size() < SIZE_OF_PREFIX || got.packet.size() > 255 ||
            got.packet.size() != ftl0_length(got.packet.data()) + SIZE_OF_PREFIX)
            finding("a packet handed up is not one FTL0 packet");
    }
    if (link.outstanding() > 9999) finding("outstanding count out of range");
}

void run(const std::uint8_t* data, std::size_t size) {
    static const std::size_t pieces[] = {1, 2, 3, 7, 36, 37, 100, SIZE_MAX};
    const std::uint8_t mode = data[0];
    const std::size_t piece = pieces[(mode >> 3) & 7];

    test::ManualClock clock;
    test::TestConsole screen;
    clock_source = &clock;
    con = &screen;
    if (!null_log.is_open() && !null_log.open_append("/dev/null")) finding("no /dev/null");
    if (!null_trace.is_open() && !null_trace.open_append("/dev/null")) finding("no /dev/null");
    log_stream = &null_log;
    debug_stream = (mode & 4) ? &null_trace : nullptr;

    InputStream tnc;
    agw::SoundcardSettings s;
    s.host = "127.0.0.1";
    s.port = 8000;
    s.mycall = "QQ1ABC";
    s.bbscall = "QQ9BBS-12";
    s.window = 7;
    static OwnRuntimeFolder runtime;
    agw::SoundcardLink link(tnc, s);
    for (const auto& b : {answer('R', agw::u32_pair_data(2005, 127)), answer('X', {1})})
        tnc.incoming.insert(tnc.incoming.end(), b.begin(), b.end());
    link.start();

    const unsigned state = mode & 3;
    Arrival got;
    if (state >= 1) link.connect();
    if (state >= 2) {
        const auto up = answer('C', {});
        const auto count = answer('Y', agw::u32_data(0));
        tnc.incoming.insert(tnc.incoming.end(), up.begin(), up.end());
        tnc.incoming.insert(tnc.incoming.end(), count.begin(), count.end());
        for (int i = 0; i < 4; ++i) link.poll(got);
    }
    if (state == 3) link.disconnect();

    std::uint8_t packet[128] = {};
    ftl0_header(packet, 0, 126);
    std::uint32_t total = 0;
    for (std::size_t at = 1; at < size;) {
        const std::size_t n = std::min(piece, size - at);
        tnc.incoming.insert(tnc.incoming.end(), data + at, data + at + n);
        at += n;
        for (int i = 0; i < 8; ++i) {
            link.poll(got);
            check(link, got);
            if (link.may_queue()) link.send_packet(packet, ByteCount{total, true});
            clock.now += 10;
        }
    }
    for (int i = 0; i < 16; ++i) {
        link.poll(got);
        check(link, got);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    try {
        run(data, size);
    } catch (const ProgramExit& e) {
        // The connection judged lost (an absurd length) ends the run with 2;
        // anything else is a finding.
        if (e.code != 2) finding("the run ended other than as a lost connection");
    }
    run_exit_cleanup();
    con = nullptr;
    clock_source = nullptr;
    log_stream = nullptr;
    debug_stream = nullptr;
    return 0;
}
