// SPDX-License-Identifier: MIT
// audio-relay: the air between software modems that take their audio from
// files. Such a modem writes its transmitted audio in bursts and nothing
// between them, while a receiving modem needs a continuous stream of samples
// in real time. For each pair IN OUT given, the relay reads what arrives on
// IN as soon as it comes and writes OUT at the sample rate, raw 16-bit mono
// samples, with silence (zero samples) wherever IN had nothing to play.
//
// Every IN and OUT is a FIFO (made here when missing). The relay opens them
// for reading and writing both, so neither end ever sees an end of file or
// blocks on open while the modem on the other side starts or stops.
//
// SIGUSR1 mutes every path (what arrives is thrown away, silence goes out),
// SIGUSR2 unmutes; a test cuts the radio path this way. SIGINT and SIGTERM
// end it. It reports on stderr: a line when ready, each change of muting,
// each burst it heard, and the totals at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t mute_wanted = 0;
void on_stop(int sig) { stop_signal = sig; }
void on_mute(int) { mute_wanted = 1; }
void on_unmute(int) { mute_wanted = 0; }

constexpr std::size_t kSampleBytes = 2;
// What a path holds of a modem's output before it stops reading (and so
// makes the modem wait): far more than any burst.
constexpr std::size_t kQueueLimitSeconds = 30;
// Silence owed beyond this much (the receiver was not reading) is not
// caught up on: it would only delay what comes next.
constexpr double kMaxLagSeconds = 0.5;
constexpr int kTickMs = 5;
constexpr double kGatherSeconds = 0.04;

using Clock = std::chrono::steady_clock;

struct Path {
    std::string in_name, out_name;
    int in = -1, out = -1;
    std::deque<std::uint8_t> queue;                    // heard, not yet played
    std::vector<std::uint8_t> pending;                 // made for OUT, not yet taken by it
    std::uint64_t samples_out = 0;                     // played (or skipped) since the start
    std::uint64_t heard = 0, dropped = 0, played = 0;  // bytes of real audio
    // A burst starts playing once a little of it is held (or a little time
    // passed): a modem writes a burst in pieces, and a gap between two of
    // them must not become silence in the middle of a frame.
    enum class State { quiet, gathering, playing } state = State::quiet;
    std::uint64_t gathering_since = 0;  // in samples
};

int open_fifo(const std::string& name) {
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) {
        if (errno != ENOENT || mkfifo(name.c_str(), 0600) != 0) return -1;
    } else if (!S_ISFIFO(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

// Takes what IN has now. False when IN failed.
bool take_input(Path& p, bool muted, std::size_t limit) {
    std::uint8_t buf[8192];
    while (p.queue.size() < limit) {
        ssize_t n = read(p.in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) return false;
        p.heard += static_cast<std::uint64_t>(n);
        if (muted)
            p.dropped += static_cast<std::uint64_t>(n);
        else
            p.queue.insert(p.queue.end(), buf, buf + n);
    }
    return true;
}

// The burst state for what the queue holds at sample `due`.
void follow_burst(Path& p, std::uint64_t due, double rate) {
    const auto gather = static_cast<std::uint64_t>(kGatherSeconds * rate);
    switch (p.state) {
        case Path::State::quiet:
            if (p.queue.size() >= kSampleBytes) {
                p.state = Path::State::gathering;
                p.gathering_since = due;
                std::fprintf(stderr, "audio-relay: %s: burst\n", p.in_name.c_str());
            }
            break;
        case Path::State::gathering:
            if (p.queue.size() >= gather * kSampleBytes || due - p.gathering_since >= gather)
                p.state = Path::State::playing;
            break;
        case Path::State::playing:
            if (p.queue.size() < kSampleBytes) p.state = Path::State::quiet;
            break;
    }
}

// Makes the samples due by `due` (samples since the start) that are not made
// yet: what a playing burst holds first, then silence. Only whole samples leave the queue, so
// a modem's stream stays aligned however its writes were cut.
void make_samples(Path& p, std::uint64_t due, double rate) {
    if (!p.pending.empty() || due <= p.samples_out) return;
    std::uint64_t owed = due - p.samples_out;
    const auto lag = static_cast<std::uint64_t>(kMaxLagSeconds * rate);
    std::size_t real = p.state == Path::State::playing
                           ? std::min<std::size_t>(p.queue.size() / kSampleBytes, owed)
                           : 0;
    if (real == 0 && owed > lag) {
        p.samples_out += owed - lag;
        owed = lag;
    }
    // At most 20 ms a write keeps the receiver's input close to real time.
    const auto chunk = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate / 50));
    owed = std::min(owed, chunk);
    real = std::min<std::size_t>(real, owed);
    p.pending.assign(p.queue.begin(), p.queue.begin() + real * kSampleBytes);
    p.queue.erase(p.queue.begin(), p.queue.begin() + real * kSampleBytes);
    p.pending.resize(owed * kSampleBytes, 0);
    p.played += real * kSampleBytes;
    p.samples_out += owed;
}

// False when OUT failed.
bool give_output(Path& p) {
    while (!p.pending.empty()) {
        ssize_t n = write(p.out, p.pending.data(), p.pending.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) return false;
        p.pending.erase(p.pending.begin(), p.pending.begin() + n);
    }
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: audio-relay --rate SAMPLES_PER_SECOND IN OUT [IN OUT]...\n"
                 "Plays each IN onto its OUT in real time, silence between bursts.\n"
                 "SIGUSR1 mutes, SIGUSR2 unmutes, SIGTERM ends.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long rate = 0;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rate" && i + 1 < argc) {
            char* end = nullptr;
            rate = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || rate < 1000 || rate > 384000) return usage();
        } else if (a.rfind("--", 0) == 0) {
            return usage();
        } else {
            names.push_back(a);
        }
    }
    if (rate == 0 || names.empty() || names.size() % 2 != 0) return usage();

    std::vector<Path> paths(names.size() / 2);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        Path& p = paths[i];
        p.in_name = names[2 * i];
        p.out_name = names[2 * i + 1];
        p.in = open_fifo(p.in_name);
        if (p.in < 0) {
            std::fprintf(stderr, "audio-relay: %s: %s\n", p.in_name.c_str(), std::strerror(errno));
            return 1;
        }
        p.out = open_fifo(p.out_name);
        if (p.out < 0) {
            std::fprintf(stderr, "audio-relay: %s: %s\n", p.out_name.c_str(), std::strerror(errno));
            return 1;
        }
    }

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_mute;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = on_unmute;
    sigaction(SIGUSR2, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const std::size_t limit = kQueueLimitSeconds * static_cast<std::size_t>(rate) * kSampleBytes;
    const auto start = Clock::now();
    bool muted = false;
    int status = 0;
    std::fprintf(stderr, "audio-relay: ready, %ld samples a second, %zu path(s)\n", rate,
                 paths.size());

    while (!stop_signal && status == 0) {
        if (muted != static_cast<bool>(mute_wanted)) {
            muted = mute_wanted;
            std::fprintf(stderr, "audio-relay: %s\n", muted ? "muted" : "unmuted");
            if (muted)
                for (auto& p : paths) {
                    p.dropped += p.queue.size();
                    p.queue.clear();
                    p.state = Path::State::quiet;
                }
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto due = static_cast<std::uint64_t>(elapsed * static_cast<double>(rate));
        std::vector<pollfd> fds;
        for (auto& p : paths) {
            if (!take_input(p, muted, limit)) {
                std::fprintf(stderr, "audio-relay: %s: %s\n", p.in_name.c_str(),
                             std::strerror(errno));
                status = 1;
            }
            follow_burst(p, due, static_cast<double>(rate));
            make_samples(p, due, static_cast<double>(rate));
            if (!give_output(p)) {
                std::fprintf(stderr, "audio-relay: %s: %s\n", p.out_name.c_str(),
                             std::strerror(errno));
                status = 1;
            }
            fds.push_back({p.in, static_cast<short>(p.queue.size() < limit ? POLLIN : 0), 0});
            fds.push_back({p.out, static_cast<short>(p.pending.empty() ? 0 : POLLOUT), 0});
        }
        poll(fds.data(), fds.size(), kTickMs);
    }

    for (const auto& p : paths)
        std::fprintf(
            stderr, "audio-relay: %s -> %s: %llu bytes heard, %llu played, %llu muted\n",
            p.in_name.c_str(), p.out_name.c_str(), static_cast<unsigned long long>(p.heard),
            static_cast<unsigned long long>(p.played), static_cast<unsigned long long>(p.dropped));
    if (stop_signal)
        std::fprintf(stderr, "audio-relay: stopping on %s\n",
                     stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
    return status;
}
