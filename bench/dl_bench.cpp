// SPDX-License-Identifier: MIT
// The download station against the simulated server behind a KISS TNC at
// 9600 bit/s, in process and in virtual time, for bench/download.sh:
//
//   qorval-bench-dl file [LOSS]   a 50 KB file from nothing
//   qorval-bench-dl directory     a directory of 200 headers from empty
//   qorval-bench-dl idle SECONDS  a station waiting for a server not heard
//
// It prints the virtual time from the station's first request to the end,
// the air time of the frames the server had to send for it (each frame's
// bytes with its AX.25 addresses, control, PID and the flags and FCS
// around it, at the radio's rate), their ratio, and the frames the station
// sent. The goals are printed beside the figures by the script.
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

#include "bcast/directory.h"
#include "bcast/frames.h"
#include "control/mainloop.h"
#include "dl/program.h"
#include "ftl0/pfh.h"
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

// The station's line: the world's, its frames counted with the time of the
// first.
class CountingLine : public kiss::Line, public Stream {
public:
    explicit CountingLine(sim::KissWorld& w) : w_(w) {}
    bool open(std::string& detail) override { return w_.open(detail); }
    Stream& stream() override { return *this; }
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        const std::size_t k = w_.read(buf, n);
        if (k > 0) last_read = w_.now();
        return k;
    }
    std::size_t write(const std::uint8_t* buf, std::size_t n) override {
        const std::size_t k = w_.write(buf, n);
        for (std::size_t i = 0; i < k; ++i) {
            if (buf[i] != kiss::fend) continue;
            if (fends++ % 2 == 0) sent.push_back(w_.now());
        }
        if (k > 0 && !first) first = w_.now();
        return k;
    }
    bool open() const override { return w_.open(); }
    const std::string& reason() const override { return w_.reason(); }
    int poll_fd() const override { return -1; }

    std::uint64_t fends = 0;
    std::optional<std::uint64_t> first;
    std::uint64_t last_read = 0;
    std::vector<std::uint64_t> sent;  // when each frame went

private:
    sim::KissWorld& w_;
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

int run(const std::string& what, double loss, long idle_s) {
    const fs::path top =
        fs::temp_directory_path() / ("qorval-bench-dl." + std::to_string(getpid()));
    fs::remove_all(top);
    fs::create_directories(top / "satellite");
    fs::create_directories(top / "station");
    setenv("XDG_RUNTIME_DIR", top.c_str(), 1);
    sim::KissTncOptions tnc;
    tnc.radio_bps = bps;
    tnc.loss = loss;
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
    WatchedClock clock(world, [&] {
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
                    static_cast<unsigned long long>(line.fends / 2));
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
        static_cast<unsigned long long>(line.fends / 2));
    // The directory's header comes first; the file's own time runs from its
    // first request, the station's second frame.
    if (what == "file" && line.sent.size() >= 2) {
        const double file_took = static_cast<double>(*done - line.sent[1]) / 1000.0;
        if (getenv("QORVAL_BENCH_TIMES"))
            for (std::uint64_t t : line.sent) std::printf("sent at %.1f s\n", (t - began) / 1000.0);
        std::printf("file alone: took %.1f s from its first request (%.2f times), %zu requests\n",
                    file_took, file_took / air, line.sent.size() - 1);
    }
    fs::remove_all(top);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "file";
    const double loss = what == "file" && argc > 2 ? std::atof(argv[2]) : 0.0;
    const long idle = what == "idle" && argc > 2 ? std::atol(argv[2]) : 0;
    return run(what, loss, idle);
}
