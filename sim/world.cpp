// SPDX-License-Identifier: MIT
// The in-process world. Time is kept in microseconds so that a byte of
// 10 bits at any line speed crosses in its exact share of a second; the
// controller and the satellite see whole milliseconds. Each direction of
// the line carries one byte at a time: towards the controller only while
// its CTS is up, towards the host only while the host's RTS is up.
#include "sim/world.h"

#include <algorithm>
#include <vector>

namespace qorval::sim {

namespace {
constexpr std::size_t kDeviceQueue = 4096;   // what the line's driver takes before refusing
constexpr std::int64_t kEpoch = 1700000000;  // calendar seconds at time 0
}  // namespace

struct World::Impl {
    Satellite sat;
    Controller ctl;
    double byte_us;
    double now_us = 0;
    bool is_open = false;
    bool rts = true;

    std::deque<std::uint8_t> to_ctl;  // written by the host, not yet across
    double to_ctl_done = 0;           // when the front byte has crossed (valid while busy)
    bool to_ctl_busy = false;
    bool from_ctl_busy = false;  // one controller byte on the line
    std::uint8_t from_ctl_byte = 0;
    double from_ctl_done = 0;
    std::deque<std::uint8_t> readable;  // arrived at the host
    std::vector<std::uint8_t> host_bytes;
    std::string failure;  // set once the line has failed

    Impl(ControllerOptions c, ServerOptions s, long baud)
        : sat(std::move(s)),
          ctl(c, &sat),
          byte_us(10e6 / static_cast<double>(std::max(1L, baud))) {}

    std::uint64_t now_ms() const { return static_cast<std::uint64_t>(now_us / 1000); }

    // Starts whatever the line can carry now.
    void kick() {
        if (!to_ctl_busy && !to_ctl.empty() && ctl.cts()) {
            to_ctl_busy = true;
            to_ctl_done = now_us + byte_us;
        }
        if (!from_ctl_busy && rts && ctl.to_host_pending() > 0) {
            ctl.to_host(&from_ctl_byte, 1);
            from_ctl_busy = true;
            from_ctl_done = now_us + byte_us;
        }
    }

    double next_due_us() const {
        double t = 1e300;
        if (to_ctl_busy) t = std::min(t, to_ctl_done);
        if (from_ctl_busy) t = std::min(t, from_ctl_done);
        std::uint64_t c = ctl.next_event_ms();
        if (c != UINT64_MAX) t = std::min(t, static_cast<double>(c) * 1000);
        return t;
    }

    void run_to(double target) {
        for (;;) {
            kick();
            double t = next_due_us();
            if (t > target) break;
            now_us = std::max(now_us, t);
            ctl.advance(now_ms());
            if (to_ctl_busy && to_ctl_done <= now_us) {
                std::uint8_t b = to_ctl.front();
                to_ctl.pop_front();
                to_ctl_busy = false;
                host_bytes.push_back(b);
                ctl.from_host(&b, 1);
            }
            if (from_ctl_busy && from_ctl_done <= now_us) {
                from_ctl_busy = false;
                readable.push_back(from_ctl_byte);
            }
        }
        now_us = std::max(now_us, target);
        ctl.advance(now_ms());
        kick();
    }
};

World::World(ControllerOptions controller, ServerOptions server, long line_baud)
    : impl_(std::make_unique<Impl>(controller, std::move(server), line_baud)) {}
World::~World() = default;

Controller& World::controller() { return impl_->ctl; }
Satellite& World::satellite() { return impl_->sat; }
std::uint64_t World::now() const { return impl_->now_ms(); }
void World::run_for(std::uint64_t ms) {
    impl_->run_to(impl_->now_us + static_cast<double>(ms) * 1000);
}
const std::vector<std::uint8_t>& World::host_bytes() const { return impl_->host_bytes; }
bool World::opened() const { return impl_->is_open; }

int World::open(const std::string&, long, std::string&) {
    impl_->failure.clear();
    impl_->is_open = true;
    impl_->rts = true;
    impl_->ctl.set_dtr(true);
    return 0;
}

void World::close() { impl_->is_open = false; }

void World::fail_line(const std::string& why) {
    impl_->failure = why;
    // The byte on the wire is lost with the rest.
    impl_->to_ctl.clear();
    impl_->to_ctl_busy = false;
    impl_->readable.clear();
}

std::string World::failure() { return impl_->failure; }

bool World::has_input() {
    impl_->run_to(impl_->now_us);
    // A failed line has something to tell: its failure, at the next read.
    return !impl_->readable.empty() || !impl_->failure.empty();
}

std::size_t World::read(std::uint8_t* buf, std::size_t n) {
    impl_->run_to(impl_->now_us);
    if (!impl_->failure.empty()) return 0;
    std::size_t k = std::min(n, impl_->readable.size());
    std::copy_n(impl_->readable.begin(), k, buf);
    impl_->readable.erase(impl_->readable.begin(), impl_->readable.begin() + static_cast<long>(k));
    return k;
}

std::size_t World::write(const std::uint8_t* buf, std::size_t n) {
    if (!impl_->failure.empty()) return 0;
    std::size_t room = kDeviceQueue - std::min(kDeviceQueue, impl_->to_ctl.size());
    std::size_t k = std::min(n, room);
    impl_->to_ctl.insert(impl_->to_ctl.end(), buf, buf + k);
    impl_->kick();
    return k;
}

std::size_t World::unsent() { return impl_->to_ctl.size(); }

void World::discard_input() { impl_->readable.clear(); }

void World::discard_output() {
    // The byte already on the wire still arrives.
    Impl& m = *impl_;
    if (m.to_ctl_busy)
        m.to_ctl.erase(m.to_ctl.begin() + 1, m.to_ctl.end());
    else
        m.to_ctl.clear();
}

unsigned World::modem() {
    unsigned lines = 0;
    if (impl_->ctl.cts()) lines |= modem_cts;
    if (impl_->ctl.dsr()) lines |= modem_dsr;
    if (impl_->ctl.connected()) lines |= modem_dcd;
    return lines;
}

void World::set_dtr(bool on) { impl_->ctl.set_dtr(on); }

void World::set_rts(bool on) {
    impl_->rts = on;
    impl_->kick();
}

std::uint32_t World::now_ms() { return static_cast<std::uint32_t>(impl_->now_ms()); }

std::int64_t World::calendar() {
    return kEpoch + static_cast<std::int64_t>(impl_->now_ms() / 1000);
}

LineSeen World::wait(std::uint32_t max_ms, int) {
    Impl& m = *impl_;
    if (max_ms == 0) {
        m.run_to(m.now_us);
        return LineSeen::unknown;
    }
    m.kick();
    double limit = m.now_us + static_cast<double>(max_ms) * 1000;
    double least = m.now_us + 1000;
    m.run_to(std::min(limit, std::max(least, m.next_due_us())));
    return LineSeen::unknown;
}

}  // namespace qorval::sim
