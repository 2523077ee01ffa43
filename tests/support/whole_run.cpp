// SPDX-License-Identifier: MIT
#include "support/whole_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "control/mainloop.h"
#include "control/startup.h"
#include "core/exit.h"
#include "dl/program.h"
#include "ftl0/packets.h"
#include "ftl0/pfh.h"
#include "tnc/serial.h"

namespace qorval::test {

namespace {

// Why a run was given up.
struct Hung {
    std::string why;
};
struct Killed {};

// The program reads the clock many times between two waits (a byte a pass,
// a pass a line), but not this many with its time standing still.
constexpr std::uint64_t most_readings_at_one_time = 1'000'000;
// Real time without a single wait of the program.
constexpr auto longest_without_a_wait = std::chrono::seconds(30);

// The world's clock, with its limits: a run that hangs in virtual time, or
// spins with its time standing still, ends the test instead of running
// until CTest's time-out.
class LimitedClock : public Clock {
public:
    LimitedClock(WholeRun& r, Clock& w, std::function<std::uint64_t()> now, std::uint64_t limit)
        : r_(r), w_(w), now_(std::move(now)), begin_(now_()), limit_(begin_ + limit) {}
    std::uint32_t now_ms() override {
        check();
        return w_.now_ms();
    }
    std::int64_t calendar() override { return w_.calendar(); }
    LineSeen wait(std::uint32_t max_ms, int fd) override {
        check();
        ++waits;
        const std::uint64_t since = now_() - begin_;
        if (r_.kill_at_ms && since >= r_.kill_at_ms) {
            r_.kill_at_ms = 0;
            throw Killed{};
        }
        // What the test does at a time (a kill included) comes then, as a
        // key or a signal would: no wait runs past it, and the wait that
        // reaches it ends with it done.
        act(since);
        if (r_.on_wait) r_.on_wait(since);
        if (armed_ && r_.waits_take_no_time_after_ms && since >= r_.waits_take_no_time_after_ms)
            return LineSeen::unknown;
        std::uint64_t next = r_.kill_at_ms ? r_.kill_at_ms : UINT64_MAX;
        for (const auto& [when, action] : r_.schedule)
            if (action) next = std::min(next, when);
        if (next != UINT64_MAX)
            max_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_ms, next - since));
        w_.wait(max_ms, fd);
        act(now_() - begin_);
        return LineSeen::unknown;
    }
    // The run is given up: what gives things back may use the clock freely.
    void disarm() { armed_ = false; }

    // Read by the watchdog: the waits so far, and the virtual time.
    std::atomic<std::uint64_t> waits{0};

private:
    void act(std::uint64_t since) {
        for (auto& [when, action] : r_.schedule) {
            if (action && since >= when) {
                auto fn = std::move(action);
                action = nullptr;
                fn();
            }
        }
    }

    void check() {
        if (!armed_) return;
        const std::uint64_t t = now_();
        if (t > limit_)
            throw Hung{"the run was still going after " + std::to_string(limit_ - begin_) +
                       " ms of virtual time"};
        if (t != still_at_) {
            still_at_ = t;
            readings_ = 0;
        } else if (++readings_ > most_readings_at_one_time) {
            throw Hung{"the run read the clock " + std::to_string(readings_) + " times at " +
                       std::to_string(t - begin_) +
                       " ms of virtual time without its time moving: it never waits"};
        }
    }

    WholeRun& r_;
    Clock& w_;
    std::function<std::uint64_t()> now_;
    std::uint64_t begin_, limit_;
    bool armed_ = true;
    std::uint64_t still_at_ = 0, readings_ = 0;
};

// Watches a run from a thread of its own: a program that spins without
// reading the clock or waiting cannot be stopped from here, so the test
// program ends, saying why (a failed test, not a CTest time-out).
class Watchdog {
public:
    explicit Watchdog(const LimitedClock& clock) : clock_(clock), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
        }
        woken_.notify_one();
        thread_.join();
    }

private:
    void watch() {
        std::unique_lock<std::mutex> hold(mutex_);
        std::uint64_t seen = clock_.waits;
        auto since = std::chrono::steady_clock::now();
        while (!woken_.wait_for(hold, std::chrono::milliseconds(200), [this] { return done_; })) {
            const auto now = std::chrono::steady_clock::now();
            if (clock_.waits != seen) {
                seen = clock_.waits;
                since = now;
            } else if (now - since > longest_without_a_wait) {
                std::fprintf(stderr,
                             "FAILED: the whole run made no wait in %lld s of real time: it "
                             "spins; the test program ends here.\n",
                             static_cast<long long>(longest_without_a_wait.count()));
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
    }

    const LimitedClock& clock_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool done_ = false;
    std::thread thread_;
};

// What was written to a temporary file, which is closed.
std::string read_back(std::FILE* f) {
    std::rewind(f);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
}

}  // namespace

WholeRun::WholeRun() {
    sat_dir = dir.path() / "satellite";
    std::filesystem::create_directories(sat_dir);
    std::filesystem::create_directories(dir.path() / "runtime");
    server.dir = sat_dir;
}

void WholeRun::configure(const std::string& cfg_extra, const std::string& tnc_commands) {
    const std::string agw = soundcard ? "AGW 127.0.0.1:8000\n" : "";
    const std::string kiss_line = kiss ? "KISS 127.0.0.1:8001\n" : "";
    write_file("QORVAL.CFG",
               "MYCALL QQ1ABC-3\nBBSCALL " + server.call + "\n" + agw + kiss_line + cfg_extra);
    if (!soundcard && !kiss) write_file("QORVAL.TNC", tnc_commands);
}

std::string WholeRun::upload_file(const std::string& name, const std::string& body) {
    const std::vector<std::uint8_t> file = pacsat_file({body.begin(), body.end()}, name);
    std::string content(file.begin(), file.end());
    write_file(name, content);
    return content;
}

sim::World& WholeRun::the_world() {
    if (!world) world = std::make_unique<sim::World>(controller, server, line_baud);
    return *world;
}

sim::AgwWorld& WholeRun::the_agw_world() {
    if (!agw_world) agw_world = std::make_unique<sim::AgwWorld>(tnc, server);
    return *agw_world;
}

sim::KissWorld& WholeRun::the_kiss_world() {
    if (!kiss_world) kiss_world = std::make_unique<sim::KissWorld>(kiss_tnc, server);
    return *kiss_world;
}

sim::Satellite& WholeRun::satellite() {
    if (kiss) return the_kiss_world().satellite();
    return soundcard ? the_agw_world().satellite() : the_world().satellite();
}

int WholeRun::run(std::vector<std::string> args) {
    reset_globals();
    // Made at the start, so that a run in a folder turned read-only has it.
    runtime.emplace(dir.path() / "runtime");
    if (signal_before_start) shutdown_signal = SIGTERM;
    std::vector<char*> argv{const_cast<char*>("qorval")};
    for (auto& a : args) argv.push_back(a.data());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    screen.restored = false;
    std::unique_ptr<LimitedClock> clock;
    Platform platform{nullptr, nullptr, &screen, &sound, out};
    platform.err = err;
    if (kiss) {
        sim::KissWorld& w = the_kiss_world();
        clock = std::make_unique<LimitedClock>(
            *this, w, [&w] { return w.now(); }, virtual_limit_ms);
        platform.kiss_line = &w;
    } else if (soundcard) {
        sim::AgwWorld& w = the_agw_world();
        clock = std::make_unique<LimitedClock>(
            *this, w, [&w] { return w.now(); }, virtual_limit_ms);
        platform.dialer = &w;
    } else {
        sim::World& w = the_world();
        clock = std::make_unique<LimitedClock>(
            *this, w, [&w] { return w.now(); }, virtual_limit_ms);
        platform.serial = &w;
    }
    platform.clock = clock.get();
    int code = -1;
    try {
        const Watchdog watchdog(*clock);
        code = qorval_main(static_cast<int>(argv.size()), argv.data(), platform);
    } catch (const Killed&) {
        // A killed process gives nothing back in order: the kit's buffers
        // are forgotten, nothing more is written. The bytes the line took
        // still cross it: closing the device on the way out waits for them,
        // as a serial driver does (for at most its 30 s), before the device
        // is free for the next run.
        serial_attach(nullptr, nullptr);
        if (world)
            for (int ms = 0; world->unsent() > 0 && ms < 30000; ms += 10) world->run_for(10);
        code = -9;
    } catch (const Hung& hung) {
        clock->disarm();
        run_exit_cleanup();
        std::string rows;
        for (int y = 1; y <= 25; ++y) rows += screen.row(y) + "\n";
        ADD_FAILURE() << hung.why << "; screen:\n" << rows << "log:\n" << slurp("qorval.log");
    }
    printed = read_back(out);
    errors = read_back(err);
    return code;
}

int WholeRun::run_download(const std::filesystem::path& folder, std::vector<std::string> args) {
    reset_globals();
    runtime.emplace(dir.path() / "runtime");
    if (signal_before_start) shutdown_signal = SIGTERM;
    const std::filesystem::path back = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    std::vector<char*> argv{const_cast<char*>("qorval-dl")};
    for (auto& a : args) argv.push_back(a.data());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    screen.restored = false;
    std::unique_ptr<LimitedClock> clock;
    dl::Platform platform{nullptr, &screen, out};
    platform.err = err;
    if (soundcard) {
        sim::AgwWorld& w = the_agw_world();
        clock = std::make_unique<LimitedClock>(
            *this, w, [&w] { return w.now(); }, virtual_limit_ms);
        platform.dialer = &w;
    } else {
        sim::KissWorld& w = the_kiss_world();
        clock = std::make_unique<LimitedClock>(
            *this, w, [&w] { return w.now(); }, virtual_limit_ms);
        platform.kiss_line = &w;
    }
    platform.clock = clock.get();
    int code = -1;
    try {
        const Watchdog watchdog(*clock);
        code = dl::dl_main(static_cast<int>(argv.size()), argv.data(), platform);
    } catch (const Killed&) {
        code = -9;
    } catch (const Hung& hung) {
        clock->disarm();
        run_exit_cleanup();
        ADD_FAILURE() << hung.why << "; log:\n" << slurp("qorval-dl.log");
    }
    printed = read_back(out);
    errors = read_back(err);
    std::filesystem::current_path(back);
    return code;
}

void WholeRun::at(std::uint64_t ms, std::function<void()> action) {
    schedule.emplace_back(ms, std::move(action));
}

std::vector<SentFrame> split_host_frames(const std::vector<std::uint8_t>& bytes) {
    std::size_t from = 0;
    return split_host_frames(bytes, from);
}

std::vector<SentFrame> split_host_frames(const std::vector<std::uint8_t>& bytes,
                                         std::size_t& from) {
    constexpr std::uint8_t soh = 0x01, dle = 0x10, etb = 0x17;
    std::vector<SentFrame> frames;
    std::size_t& i = from;
    while (i < bytes.size()) {
        if (bytes[i] != soh) {
            ++i;  // command-mode text before host mode, or after it
            continue;
        }
        if (i + 1 < bytes.size() && bytes[i + 1] == soh) {
            // SOH SOH 'N' port mnemonic argument ETB, sent unescaped
            std::size_t e = i + 2;
            while (e < bytes.size() && bytes[e] != etb) ++e;
            if (e == bytes.size()) break;  // still on its way
            const std::size_t from = std::min(i + 4, e);
            frames.push_back({true, std::string(bytes.begin() + from, bytes.begin() + e)});
            i = e + 1;
            continue;
        }
        // SOH '.' port body ETB, the body escaped
        std::string body;
        std::size_t e = i + 3;
        for (; e < bytes.size() && bytes[e] != etb; ++e) {
            if (bytes[e] == dle && e + 1 < bytes.size()) ++e;
            body.push_back(static_cast<char>(bytes[e]));
        }
        if (e >= bytes.size()) break;
        frames.push_back({false, body});
        i = e + 1;
    }
    return frames;
}

std::map<std::uint32_t, std::string> WholeRun::satellite_files() {
    std::map<std::uint32_t, std::string> files;
    for (std::uint32_t no : satellite().finished_files()) {
        auto bytes = satellite().file_bytes(no);
        files[no] = std::string(bytes.begin(), bytes.end());
    }
    return files;
}

std::string awkward_body(std::size_t n, unsigned seed) {
    std::string body;
    std::uint32_t x = seed * 2654435761u + 1;
    static const char specials[] = {0x01, 0x10, 0x17, 0x03, 0x03, 0x0D, 0x0A, 0x00};
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        if ((x >> 16) % 5 == 0)
            body.push_back(specials[(x >> 8) % sizeof specials]);
        else
            body.push_back(static_cast<char>(x >> 24));
    }
    return body;
}

std::set<std::string> on_board(WholeRun& r) {
    std::set<std::string> held;
    for (auto& [no, bytes] : r.satellite_files()) held.insert(bytes);
    return held;
}

void expect_files_go_up_without_tnc_file(WholeRun& r, std::string& screen) {
    const std::set<std::string> contents = {
        r.upload_file("A.OUT", awkward_body(1000, 1)),
        r.upload_file("b.out", awkward_body(5000, 2)),
    };

    ASSERT_EQ(r.run(), 0) << r.screen.all_text() << slurp("qorval.log");

    EXPECT_EQ(names_with(".UL").size(), 2u);
    EXPECT_EQ(on_board(r), contents);
    EXPECT_FALSE(std::filesystem::exists("QORVAL.TNC"));
    EXPECT_FALSE(std::filesystem::exists("qorval.don"));
    screen = r.screen.all_text();
    EXPECT_NE(screen.find("QORVAL.TNC, the TNC set-up and qorval.don do not apply"),
              std::string::npos);
    EXPECT_NE(screen.find("73 fm QQ0ZZX"), std::string::npos);
    EXPECT_EQ(screen.find("CTS"), std::string::npos);

    const std::string log = slurp("qorval.log");
    EXPECT_EQ(count(log, "Connected.\r\n"), 1u) << log;
    EXPECT_EQ(count(log, "File uploaded.\r\n"), 2u);
    EXPECT_EQ(count(log, "Disconnected.\r\n"), count(log, "Trying to connect.\r\n"));
}

void expect_a_held_lock_ends_the_start_up(WholeRun& r, const std::string& tnc, int port,
                                          const std::function<void()>& expect_tnc_heard_nothing) {
    const std::string content = r.upload_file("A.OUT", "only once on the air");
    const std::filesystem::path lock =
        station_lock_file(r.dir.path() / "runtime", "127.0.0.1", port, "QQ1ABC");
    write_file(lock, "qorval (PID 4242, in /home/qq1abc/bulletins)\n");
    const int holder = ::open(lock.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    EXPECT_EQ(r.run(), 1);
    ::close(holder);

    const std::string line = "QQ1ABC is already on the " + tnc +
                             " at 127.0.0.1:" + std::to_string(port) +
                             ", by qorval (PID 4242, in /home/qq1abc/bulletins): on the air the "
                             "server cannot tell two stations of one call apart.";
    EXPECT_NE(r.screen.all_text().find(line), std::string::npos) << r.screen.all_text();
    EXPECT_NE(r.printed.find(line), std::string::npos);
    expect_tnc_heard_nothing();
    EXPECT_EQ(names_with(".OUT"), (std::set<std::string>{"A.OUT"}));

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();
    EXPECT_EQ(on_board(r), (std::set<std::string>{content}));
}

std::size_t upload_requests(const WholeRun& r) {
    std::size_t n = 0;
    for (const auto& f : split_host_frames(r.world->host_bytes()))
        if (!f.command && f.body.size() >= 2 &&
            ftl0_type(reinterpret_cast<const std::uint8_t*>(f.body.data())) == UPLOAD_CMD)
            ++n;
    return n;
}

std::set<std::string> names_with(const std::string& ext) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("."))
        if (e.path().extension() == ext) names.insert(e.path().filename().string());
    return names;
}

}  // namespace qorval::test
