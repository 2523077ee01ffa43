// SPDX-License-Identifier: MIT
// What the in-process worlds over a byte stream share (AgwWorld for a
// soundcard TNC, KissWorld for a KISS TNC): the stream between qorval and
// the simulated TNC, and a clock that only moves when the program waits.
// Bytes cross the stream at once, and every wait advances the time and
// runs the TNC, its radio and the satellite up to it.
//
// The test's hands: cut the stream while running, and put any bytes on it
// towards qorval. How the stream is opened (or refused) is the world's
// own: it calls connect() for each new client.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/stream.h"
#include "sim/satellite.h"

namespace qorval::sim {

template <class Tnc, class TncOptions>
class StreamWorld : public Stream, public Clock {
public:
    // `closed_reason` is the stream's reason before it was first opened.
    StreamWorld(TncOptions tnc, ServerOptions server, std::string closed_reason)
        : sat_(std::move(server)), tnc_(tnc, &sat_), reason_(std::move(closed_reason)) {}
    StreamWorld(const StreamWorld&) = delete;  // the TNC holds the satellite's address
    StreamWorld& operator=(const StreamWorld&) = delete;

    Tnc& tnc() { return tnc_; }
    Satellite& satellite() { return sat_; }
    std::uint64_t now() const { return now_; }
    void run_for(std::uint64_t ms) { run_to(now_ + ms); }

    // The stream breaks (the TNC closes it, or the machine loses it).
    void cut(const std::string& reason = "closed by the TNC") {
        if (!is_open_) return;
        is_open_ = false;
        reason_ = reason;
        tnc_.client_gone();
    }
    // Bytes towards qorval, after what the TNC has already sent.
    void inject(const std::vector<std::uint8_t>& bytes) {
        collect();
        readable_.insert(readable_.end(), bytes.begin(), bytes.end());
    }
    // Every byte each way so far, and the first bytes qorval sent (the
    // settings it gives the TNC, not a whole upload).
    std::uint64_t bytes_from_client() const { return from_client_; }
    std::uint64_t bytes_to_client() const { return to_client_; }
    const std::vector<std::uint8_t>& client_bytes() const { return first_bytes_; }

    // Stream
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        run_to(now_);
        // What already crossed is still read after a cut, as from a socket.
        const std::size_t k = std::min(n, readable_.size());
        std::copy_n(readable_.begin(), k, buf);
        readable_.erase(readable_.begin(), readable_.begin() + static_cast<long>(k));
        return k;
    }
    std::size_t write(const std::uint8_t* buf, std::size_t n) override {
        if (!is_open_ || !tnc_reading()) return 0;
        from_client_ += n;
        const std::size_t keep =
            std::min(n, kept_bytes - std::min(kept_bytes, first_bytes_.size()));
        first_bytes_.insert(first_bytes_.end(), buf, buf + keep);
        tnc_.from_client(buf, n);
        if (tnc_.client_lost()) cut("closed by the TNC");
        collect();
        return n;
    }
    bool open() const override { return is_open_ || !readable_.empty(); }
    const std::string& reason() const override { return reason_; }
    int poll_fd() const override { return -1; }

    // Clock
    std::uint32_t now_ms() override { return static_cast<std::uint32_t>(now_); }
    std::int64_t calendar() override { return epoch + static_cast<std::int64_t>(now_ / 1000); }
    LineSeen wait(std::uint32_t max_ms, int) override {
        // Ends at the next thing the TNC does (it may have something to
        // say), at least a millisecond on so that waiting always moves time.
        const std::uint64_t limit = now_ + max_ms;
        const std::uint64_t next = std::max(now_ + 1, tnc_.next_event_ms());
        run_to(max_ms == 0 ? now_ : std::min(limit, next));
        return LineSeen::unknown;
    }

protected:
    // A new client on the stream: the TNC forgets the one before (if any),
    // and what had arrived for it is not read.
    void connect() {
        if (is_open_) tnc_.client_gone();
        is_open_ = true;
        reason_.clear();
        readable_.clear();
    }

private:
    static constexpr std::int64_t epoch = 1700000000;  // calendar seconds at time 0
    static constexpr std::size_t kept_bytes = 65536;   // of the first bytes qorval sends

    // A TNC that has stopped reading leaves the bytes with the client, as a
    // full socket or serial buffer does.
    bool tnc_reading() const {
        if constexpr (requires { tnc_.reading(); })
            return tnc_.reading();
        else
            return true;
    }

    // Everything the TNC has for the client crosses at once.
    void collect() {
        if (!is_open_) return;
        std::uint8_t buf[4096];
        while (std::size_t k = tnc_.to_client(buf, sizeof buf)) {
            readable_.insert(readable_.end(), buf, buf + k);
            to_client_ += k;
        }
    }
    void run_to(std::uint64_t target) {
        tnc_.advance(std::max(now_, target));
        now_ = std::max(now_, target);
        collect();
    }

    Satellite sat_;
    Tnc tnc_;
    std::uint64_t now_ = 0;
    bool is_open_ = false;
    std::string reason_;
    std::deque<std::uint8_t> readable_;  // arrived at qorval
    std::uint64_t from_client_ = 0, to_client_ = 0;
    std::vector<std::uint8_t> first_bytes_;
};

}  // namespace qorval::sim
