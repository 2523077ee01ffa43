// SPDX-License-Identifier: MIT
// The download station against the simulated server behind a KISS TNC at
// 9600 bit/s, in process and in virtual time, for bench/download.sh:
//
//   qorval-bench-dl file [LOSS [SEED]]   a 50 KB file from nothing, the
//                                 air's losses drawn from SEED (default 1)
//   qorval-bench-dl directory     a directory of 200 headers from empty
//   qorval-bench-dl idle SECONDS  a station waiting for a server not heard
//
// It prints the virtual time from the station's first request to the end,
// the air time of the frames the server had to send for it (each frame's
// bytes with its AX.25 addresses, control, PID and the flags and FCS
// around it, at the radio's rate), their ratio, and the frames the station
// sent. The goals are printed beside the figures by the script. With
// QORVAL_BENCH_TIMES set it also tells, as they happen, every request the
// station sent and every broadcast frame, status and answer it heard: what
// was asked for and what of it was lost.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "bcast/directory.h"
#include "bcast/frames.h"
#include "control/mainloop.h"
#include "dl/program.h"
#include "ftl0/pfh.h"
#include "kiss/framing.h"
#include "sim/kiss_world.h"

namespace {

namespace fs = std::filesystem;
using namespace qorval;

constexpr long bps = 9600;
// Addresses (2 x 7), control and PID, and the two flags and FCS around a
// frame on the air.
constexpr std::size_t frame_overhead = 16 + 4;

// The world's clock, with a look at the station at every wait.
class WatchedClock : public Clock {
public:
    WatchedClock(sim::KissWorld& w, std::function<void()> look) : w_(w), look_(std::move(look)) {}
    std::uint32_t now_ms() override { return w_.now_ms(); }
    std::int64_t calendar() override { return w_.calendar(); }
    LineSeen wait(std::uint32_t max_ms, int fd) override {
        look_();
        w_.wait(max_ms, fd);
        look_();
        return LineSeen::unknown;
    }

private:
    sim::KissWorld& w_;
    std::function<void()> look_;
};

// One line of the story of a run: what a frame on the station's line was.
void tell_frame(std::uint64_t ms, bool sent, const std::vector<std::uint8_t>& bytes) {
    ax25::Frame f;
    if (ax25::decode(bytes.data(), bytes.size(), f) != ax25::Error::ok || !f.has_pid) return;
    const double t = static_cast<double>(ms) / 1000.0;
    if (sent) {
        if (f.pid == bcast::pid_directory) {
            std::printf("%8.1f  sent a directory request\n", t);
        } else if (const auto q = bcast::decode_file_request(f.info)) {
            std::printf("%8.1f  sent a file request (%s)", t,
                        q->ask == bcast::FileAsk::start ? "whole" : "holes");
            for (const bcast::FileHole& h : q->holes) std::printf(" %u+%u", h.offset, h.length);
            std::printf("\n");
        }
        return;
    }
    if (f.destination == bcast::qst() && f.pid == bcast::pid_file) {
        bcast::FileFrame ff;
        if (bcast::decode_file_frame(f.info, ff) == bcast::Error::ok)
            std::printf("%8.1f    heard %u+%zu%s\n", t, ff.offset, ff.data.size(),
                        ff.last ? " E" : "");
    } else if (f.pid == bcast::pid_status || f.pid == bcast::pid_file) {
        std::string text(f.info.begin(), f.info.end());
        for (char& c : text)
            if (static_cast<unsigned char>(c) < ' ') c = '.';
        std::printf("%8.1f    heard %s: %s\n", t, f.destination.call.c_str(), text.c_str());
    }
}

// The station's line: the world's, its frames counted with the time of the
// first.
class CountingLine : public kiss::Line, public Stream {
public:
    explicit CountingLine(sim::KissWorld& w) : w_(w), story_(getenv("QORVAL_BENCH_TIMES")) {}
    bool open(std::string& detail) override { return w_.open(detail); }
    Stream& stream() override { return *this; }
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        const std::size_t k = w_.read(buf, n);
        if (k > 0) last_read = w_.now();
        if (story_) tell_heard(buf, k);
        return k;
    }
    std::size_t write(const std::uint8_t* buf, std::size_t n) override {
        const std::size_t k = w_.write(buf, n);
        kiss::Received r;
        for (std::size_t used = 0, taken = 0; used < k; used += taken) {
            if (sent_.feed(buf + used, k - used, taken, r) != kiss::Decoder::Result::frame ||
                r.command() != 0)
                continue;
            ++frames_sent;
            ax25::Frame f;
            if (ax25::decode(r.data.data(), r.data.size(), f) == ax25::Error::ok && f.has_pid &&
                f.pid == bcast::pid_file)
                file_requests.push_back(w_.now());
            if (story_) tell_frame(w_.now(), true, r.data);
        }
        if (k > 0 && !first) first = w_.now();
        return k;
    }
    bool open() const override { return w_.open(); }
    const std::string& reason() const override { return w_.reason(); }
    int poll_fd() const override { return -1; }

    std::uint64_t frames_sent = 0;
    std::optional<std::uint64_t> first;
    std::uint64_t last_read = 0;
    // When each file request went: the directory's are not the file's.
    std::vector<std::uint64_t> file_requests;

private:
    void tell_heard(const std::uint8_t* buf, std::size_t n) {
        kiss::Received r;
        for (std::size_t used = 0, taken = 0; used < n; used += taken)
            if (heard_.feed(buf + used, n - used, taken, r) == kiss::Decoder::Result::frame &&
                r.command() == 0)
                tell_frame(w_.now(), false, r.data);
    }

    sim::KissWorld& w_;
    bool story_;
    kiss::Decoder heard_, sent_;
};

std::vector<std::uint8_t> pacsat_file(const std::string& name, std::size_t body_size,
                                      unsigned seed) {
    PfhFields f;
    f.source = "QQ1ABC";
    f.destination = "ALL";
    f.title = name;
    pfh_dos_name(name, f);
    std::vector<std::uint8_t> body(body_size);
    std::uint32_t x = seed;
    for (auto& b : body) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    std::vector<std::uint8_t> file;
    pfh_build(f, body, file);
    return file;
}

double air_seconds(std::size_t bytes, std::size_t frames) {
    return static_cast<double>(bytes + frames * frame_overhead) * 8.0 / bps;
}

int run(const std::string& what, double loss, std::uint32_t seed, long idle_s) {
    const fs::path top =
        fs::temp_directory_path() / ("qorval-bench-dl." + std::to_string(getpid()));
    fs::remove_all(top);
    fs::create_directories(top / "satellite");
    fs::create_directories(top / "station");
    setenv("XDG_RUNTIME_DIR", top.c_str(), 1);
    sim::KissTncOptions tnc;
    tnc.radio_bps = bps;
    tnc.loss = loss;
    tnc.seed = seed;
    tnc.bbstat_interval_ms = 0;
    sim::ServerOptions server;
    server.dir = top / "satellite";
    server.broadcast.start_time = 1700000000;
    // Idle: nothing heard, the station waits for the server.
    server.broadcast.on = what != "idle";
    sim::KissWorld world(tnc, server);
    std::size_t file_bytes = 0, frames_needed = 0;
    std::string why;
    if (what == "file") {
        const auto file = pacsat_file("BENCH.TXT", 50 * 1024, 1);
        world.satellite().preload(file, why);
        file_bytes = file.size();
        frames_needed = (file.size() + bcast::file_chunk - 1) / bcast::file_chunk;
        file_bytes += frames_needed * 11;  // each frame's own header and CRC
    } else {
        for (int i = 0; i < 200; ++i) {
            const auto file = pacsat_file("D" + std::to_string(i) + ".TXT", 100, i + 1);
            world.satellite().preload(file, why);
            file_bytes += pfh_read_header(file)->length + 19;  // its frame's own header and CRC
        }
        frames_needed = 200;
    }
    std::ofstream(top / "station" / "QORVAL.CFG")
        << "MYCALL QQ2DEF\nBBSCALL QQ9BBS-12\nKISS 127.0.0.1:8001\n";
    fs::current_path(top / "station");
    CountingLine line(world);
    std::optional<std::uint64_t> done;
    const std::uint64_t start = world.now();
    const bool story = getenv("QORVAL_BENCH_TIMES") != nullptr;
    WatchedClock clock(world, [&] {
        if (story)
            for (const std::string& l : world.satellite().broadcast().take_log())
                std::printf("%8.1f      server: %s\n", world.now() / 1000.0, l.c_str());
        if (done) return;
        bool finished = false;
        if (what == "file") finished = fs::exists("BENCH.TXT");
        if (what == "directory") {
            // Served, and 3 s quiet since: the end is the last frame heard.
            finished = world.satellite().broadcast().listed().empty() && line.first &&
                       world.now() > *line.first + 1000 && world.now() > line.last_read + 3000;
        }
        if (what == "idle") finished = world.now() - start >= idle_s * 1000ull;
        if (finished) {
            done = what == "directory" ? line.last_read : world.now();
            shutdown_signal = SIGTERM;
        }
    });
    dl::Platform platform{&clock, nullptr, stdout};
    platform.kiss_line = &line;
    char arg0[] = "qorval-dl", arg1[] = "--quiet";
    char* argv[] = {arg0, arg1};
    const int code = dl::dl_main(2, argv, platform);
    fs::current_path(top);
    if (code != 0 || !done) {
        std::fprintf(stderr, "the run ended with %d before its end\n", code);
        return 1;
    }
    if (what == "idle") {
        std::printf("idle: waited %ld s, %llu frames sent by the station\n", idle_s,
                    static_cast<unsigned long long>(line.frames_sent));
        fs::remove_all(top);
        return 0;
    }
    const double air = air_seconds(file_bytes, frames_needed);
    const std::uint64_t began = line.first.value_or(start);
    const double took = static_cast<double>(*done - began) / 1000.0;
    if (what == "directory") {
        bcast::Directory held;
        std::ifstream in(top / "station" / "qorval-dl.dir", std::ios::binary);
        const std::vector<std::uint8_t> saved{std::istreambuf_iterator<char>(in), {}};
        held.load(saved);
        std::printf("directory: %zu headers held\n", held.entries().size());
    }
    std::printf(
        "%s: %zu frames needed, air time %.1f s, took %.1f s from the first request "
        "(%.2f times), %llu frames sent by the station\n",
        what.c_str(), frames_needed, air, took, took / air,
        static_cast<unsigned long long>(line.frames_sent));
    // The directory's header comes first; the file's own time runs from its
    // first request, and only file requests are the file's.
    if (what == "file" && !line.file_requests.empty()) {
        const double file_took = static_cast<double>(*done - line.file_requests[0]) / 1000.0;
        std::printf("file alone: took %.1f s from its first request (%.2f times), %zu requests\n",
                    file_took, file_took / air, line.file_requests.size());
    }
    fs::remove_all(top);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "file";
    const double loss = what == "file" && argc > 2 ? std::atof(argv[2]) : 0.0;
    const auto seed =
        static_cast<std::uint32_t>(what == "file" && argc > 3 ? std::atol(argv[3]) : 1);
    const long idle = what == "idle" && argc > 2 ? std::atol(argv[2]) : 0;
    return run(what, loss, seed, idle);
}
