// SPDX-License-Identifier: MIT
// agw-bulk: the raw rate of a connected AX.25 link between two soundcard
// TNCs, as the yardstick for an upload over the same link. Two AGW clients
// in one process: the receiver registers --to on one TNC and takes the
// connect; the sender registers --from on the other, connects and sends
// --bytes in `D` frames of --frame bytes as fast as the link takes them.
// With --window N it keeps at most N frames outstanding on the link (asking
// `Y` after each frame it queued and every 100 ms while it waits, counting
// from the link's number at link-up); with --window 0 it hands the TNC
// everything at once. The receiver checks every byte. Once every byte has
// arrived the sender asks `Y` every 100 ms until nothing is left
// unacknowledged, and only then disconnects: a disconnect at once goes out
// behind the last frame and the receiving TNC answers it alone, so the last
// frame's acknowledgement would never be on the air for anyone timing the
// transfer to it.
//
// It prints one line: the bytes, the time from the sender's link-up to the
// last byte received, the rate, and the time the connect took. Exit 0 when
// every byte arrived in order, 1 otherwise (or after --timeout seconds).
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "agw/frame.h"
#include "agw/stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using qorval::agw::Frame;
using qorval::agw::FrameReader;
using qorval::agw::TcpStream;

struct Options {
    std::string send_at, receive_at;
    std::string from = "QQ1ABC", to = "QQ9BBS-12";
    long bytes = 16384, frame = 128, window = 0, timeout_s = 600;
    int port = 0;
};

std::uint8_t pattern(long i) { return static_cast<std::uint8_t>((i * 131 + i / 256) & 0xFF); }

// One AGW client: a connection, its reader and what waits to be written.
struct Client {
    const char* name;
    TcpStream tcp;
    FrameReader reader;
    std::vector<std::uint8_t> out;

    bool connect(const std::string& at) {
        std::string host, detail;
        int port = 0;
        if (!qorval::agw::split_host_port(at, host, port)) {
            std::fprintf(stderr, "agw-bulk: not HOST:PORT: %s\n", at.c_str());
            return false;
        }
        if (tcp.connect(host, port, 5000, detail) != qorval::agw::ConnectError::ok) {
            std::fprintf(stderr, "agw-bulk: %s: cannot connect to %s: %s\n", name, at.c_str(),
                         detail.c_str());
            return false;
        }
        return true;
    }
    void send(const Options& o, char kind, const std::string& from, const std::string& to,
              std::vector<std::uint8_t> data = {}) {
        Frame f;
        f.port = static_cast<std::uint8_t>(o.port);
        f.kind = kind;
        f.pid = kind == 'D' || kind == 'C' ? qorval::agw::pid_plain : 0;
        f.call_from = from;
        f.call_to = to;
        f.data = std::move(data);
        auto b = qorval::agw::encode(f);
        out.insert(out.end(), b.begin(), b.end());
    }
    void flush() {
        while (!out.empty()) {
            std::size_t n = tcp.write(out.data(), out.size());
            if (n == 0) break;
            out.erase(out.begin(), out.begin() + static_cast<long>(n));
        }
    }
    // The next frame, if one came; false in `ok` once the stream is lost.
    std::optional<Frame> next(bool& ok) {
        std::uint8_t buf[8192];
        std::size_t n;
        while ((n = tcp.read(buf, sizeof buf)) > 0) reader.feed(buf, n);
        Frame f;
        switch (reader.next(f)) {
            case FrameReader::Result::frame: return f;
            case FrameReader::Result::lost: ok = false; return std::nullopt;
            case FrameReader::Result::none: break;
        }
        if (!tcp.open()) ok = false;
        return std::nullopt;
    }
};

int usage() {
    std::fprintf(stderr,
                 "usage: agw-bulk --send HOST:PORT --receive HOST:PORT [--bytes N] [--frame N]\n"
                 "       [--window N] [--from CALL] [--to CALL] [--port N] [--timeout S]\n"
                 "Sends N bytes over a connected link between two soundcard TNCs and prints\n"
                 "the rate.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        char* end = nullptr;
        long n = std::strtol(v.c_str(), &end, 10);
        bool number = !v.empty() && *end == '\0';
        if (a == "--send") {
            o.send_at = v;
        } else if (a == "--receive") {
            o.receive_at = v;
        } else if (a == "--from") {
            o.from = v;
        } else if (a == "--to") {
            o.to = v;
        } else if (a == "--bytes" && number && n > 0) {
            o.bytes = n;
        } else if (a == "--frame" && number && n > 0 && n <= 2048) {
            o.frame = n;
        } else if (a == "--window" && number && n >= 0) {
            o.window = n;
        } else if (a == "--port" && number && n >= 0 && n < 256) {
            o.port = static_cast<int>(n);
        } else if (a == "--timeout" && number && n > 0) {
            o.timeout_s = n;
        } else {
            return usage();
        }
    }
    if (argc % 2 == 0 || o.send_at.empty() || o.receive_at.empty()) return usage();

    Client tx{"sender", {}, {}, {}}, rx{"receiver", {}, {}, {}};
    if (!rx.connect(o.receive_at) || !tx.connect(o.send_at)) return 1;
    rx.send(o, 'X', o.to, "");
    tx.send(o, 'X', o.from, "");

    enum class Phase {
        registering,
        connecting,
        sending,
        draining,
        closing,
        done
    } phase = Phase::registering;
    int registered = 0;
    const auto start = Clock::now();
    const auto limit = start + std::chrono::seconds(o.timeout_s);
    Clock::time_point linked, last_byte, asked;
    std::optional<std::uint32_t> base;
    long sent = 0, received = 0, frames_sent = 0;
    std::uint32_t outstanding = 0;
    long left = -1;  // unacknowledged once every byte arrived; -1 until asked
    bool waiting_y = false, ok = true;
    std::string failure;
    auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };

    while (phase != Phase::done && ok) {
        if (Clock::now() > limit) {
            failure = "timed out after " + std::to_string(o.timeout_s) + " s with " +
                      std::to_string(received) + " bytes received";
            break;
        }
        while (auto f = rx.next(ok)) {
            if (f->kind == 'X') {
                if (f->data.empty() || f->data[0] != 1) failure = "cannot register " + o.to;
                ++registered;
            } else if (f->kind == 'D') {
                for (std::uint8_t b : f->data) {
                    if (b != pattern(received)) {
                        failure = "byte " + std::to_string(received) + " arrived changed";
                        ok = false;
                        break;
                    }
                    ++received;
                }
                last_byte = Clock::now();
                if (received >= o.bytes && phase == Phase::sending) {
                    // Only a count taken after every frame was queued can say
                    // the link is drained.
                    phase = Phase::draining;
                    left = -1;
                }
            } else if (f->kind == 'd' && phase != Phase::closing) {
                failure = "the link went down with " + std::to_string(received) + " bytes received";
                ok = false;
            }
        }
        while (auto f = tx.next(ok)) {
            if (f->kind == 'X') {
                if (f->data.empty() || f->data[0] != 1) failure = "cannot register " + o.from;
                ++registered;
            } else if (f->kind == 'C' && phase == Phase::connecting) {
                linked = Clock::now();
                phase = Phase::sending;
                tx.send(o, 'Y', o.from, o.to);
                waiting_y = true;
            } else if (f->kind == 'Y') {
                waiting_y = false;
                std::uint32_t n = qorval::agw::read_u32(f->data);
                if (!base) base = n;
                outstanding = n > *base ? n - *base : 0;
                if (phase == Phase::draining) left = outstanding;
            } else if (f->kind == 'd') {
                if (phase == Phase::closing) {
                    phase = Phase::done;
                } else {
                    failure = phase == Phase::connecting
                                  ? "the connect failed"
                                  : "the link went down with " + std::to_string(received) +
                                        " bytes received";
                    ok = false;
                }
            }
        }
        if (!failure.empty()) ok = false;
        if (registered == 2 && phase == Phase::registering) {
            phase = Phase::connecting;
            tx.send(o, 'C', o.from, o.to);
        }
        if (phase == Phase::draining && base && !waiting_y) {
            if (left == 0) {
                phase = Phase::closing;
                tx.send(o, 'd', o.from, o.to);
            } else if (Clock::now() - asked >= std::chrono::milliseconds(100)) {
                tx.send(o, 'Y', o.from, o.to);
                waiting_y = true;
                asked = Clock::now();
            }
        }
        // Queue frames while the window has room (all of them without one).
        if (phase == Phase::sending && base) {
            while (sent < o.bytes && (o.window == 0 || (!waiting_y && outstanding < o.window))) {
                long n = std::min(o.frame, o.bytes - sent);
                std::vector<std::uint8_t> data(static_cast<std::size_t>(n));
                for (long i = 0; i < n; ++i) data[static_cast<std::size_t>(i)] = pattern(sent + i);
                tx.send(o, 'D', o.from, o.to, std::move(data));
                sent += n;
                ++frames_sent;
                if (o.window > 0) {
                    tx.send(o, 'Y', o.from, o.to);
                    waiting_y = true;
                    asked = Clock::now();
                }
            }
            if (o.window > 0 && sent < o.bytes && !waiting_y &&
                Clock::now() - asked >= std::chrono::milliseconds(100)) {
                tx.send(o, 'Y', o.from, o.to);
                waiting_y = true;
                asked = Clock::now();
            }
        }
        tx.flush();
        rx.flush();
        pollfd p[2] = {
            {tx.tcp.poll_fd(), static_cast<short>(POLLIN | (tx.out.empty() ? 0 : POLLOUT)), 0},
            {rx.tcp.poll_fd(), static_cast<short>(POLLIN | (rx.out.empty() ? 0 : POLLOUT)), 0}};
        poll(p, 2, 20);
    }
    if (!ok || phase != Phase::done) {
        if (failure.empty()) failure = "a TNC closed the connection or sent an absurd frame";
        std::fprintf(stderr, "agw-bulk: %s\n", failure.c_str());
        return 1;
    }
    const auto took = ms(last_byte - linked);
    std::printf(
        "agw-bulk: %ld bytes in %ld frames of %ld in %lld ms = %.0f bytes/s (window %ld, "
        "connect %lld ms)\n",
        received, frames_sent, o.frame, static_cast<long long>(took),
        took > 0 ? received * 1000.0 / static_cast<double>(took) : 0.0, o.window,
        static_cast<long long>(ms(linked - start)));
    return 0;
}
