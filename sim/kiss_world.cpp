// SPDX-License-Identifier: MIT
#include "sim/kiss_world.h"

#include <algorithm>
#include <deque>

namespace qorval::sim {

namespace {
constexpr std::int64_t kEpoch = 1700000000;  // calendar seconds at time 0
// The first bytes qorval sends are kept for the tests (QORVAL.KIS, the
// TNC settings); a whole upload is not.
constexpr std::size_t kept_bytes = 65536;
}  // namespace

struct KissWorld::Impl {
    Satellite sat;
    KissTnc tnc;
    std::uint64_t now = 0;
    bool is_open = false;
    std::string reason = "not open";
    std::string refused;
    std::deque<std::uint8_t> readable;  // arrived at qorval
    std::uint64_t from_client = 0, to_client = 0;
    std::vector<std::uint8_t> first_bytes;

    Impl(KissTncOptions t, ServerOptions s) : sat(std::move(s)), tnc(t, &sat) {}

    // Everything the TNC has for the client crosses at once.
    void collect() {
        if (!is_open) return;
        std::uint8_t buf[4096];
        while (std::size_t k = tnc.to_client(buf, sizeof buf)) {
            readable.insert(readable.end(), buf, buf + k);
            to_client += k;
        }
    }

    void run_to(std::uint64_t target) {
        tnc.advance(std::max(now, target));
        now = std::max(now, target);
        collect();
    }
};

KissWorld::KissWorld(KissTncOptions tnc, ServerOptions server)
    : impl_(std::make_unique<Impl>(tnc, std::move(server))) {}
KissWorld::~KissWorld() = default;

KissTnc& KissWorld::tnc() { return impl_->tnc; }
Satellite& KissWorld::satellite() { return impl_->sat; }
std::uint64_t KissWorld::now() const { return impl_->now; }
void KissWorld::run_for(std::uint64_t ms) { impl_->run_to(impl_->now + ms); }

bool KissWorld::open(std::string& detail) {
    Impl& m = *impl_;
    if (!m.refused.empty()) {
        detail = m.refused;
        return false;
    }
    if (m.is_open) m.tnc.client_gone();
    m.is_open = true;
    m.reason.clear();
    m.readable.clear();
    return true;
}

void KissWorld::refuse(const std::string& detail) { impl_->refused = detail; }

void KissWorld::cut(const std::string& reason) {
    Impl& m = *impl_;
    if (!m.is_open) return;
    m.is_open = false;
    m.reason = reason;
    m.tnc.client_gone();
}

void KissWorld::inject(const std::vector<std::uint8_t>& bytes) {
    impl_->collect();
    impl_->readable.insert(impl_->readable.end(), bytes.begin(), bytes.end());
}

std::uint64_t KissWorld::bytes_from_client() const { return impl_->from_client; }
std::uint64_t KissWorld::bytes_to_client() const { return impl_->to_client; }
const std::vector<std::uint8_t>& KissWorld::client_bytes() const { return impl_->first_bytes; }

std::size_t KissWorld::read(std::uint8_t* buf, std::size_t n) {
    Impl& m = *impl_;
    m.run_to(m.now);
    // What already crossed is still read after a cut, as from a socket.
    const std::size_t k = std::min(n, m.readable.size());
    std::copy_n(m.readable.begin(), k, buf);
    m.readable.erase(m.readable.begin(), m.readable.begin() + static_cast<long>(k));
    return k;
}

std::size_t KissWorld::write(const std::uint8_t* buf, std::size_t n) {
    Impl& m = *impl_;
    if (!m.is_open) return 0;
    m.from_client += n;
    const std::size_t keep = std::min(n, kept_bytes - std::min(kept_bytes, m.first_bytes.size()));
    m.first_bytes.insert(m.first_bytes.end(), buf, buf + keep);
    m.tnc.from_client(buf, n);
    m.collect();
    return n;
}

bool KissWorld::open() const { return impl_->is_open || !impl_->readable.empty(); }
const std::string& KissWorld::reason() const { return impl_->reason; }

std::uint32_t KissWorld::now_ms() { return static_cast<std::uint32_t>(impl_->now); }

std::int64_t KissWorld::calendar() { return kEpoch + static_cast<std::int64_t>(impl_->now / 1000); }

void KissWorld::wait(std::uint32_t max_ms, int) {
    Impl& m = *impl_;
    // Ends at the next thing the TNC does (it may have something to say),
    // at least a millisecond on so that waiting always moves time.
    const std::uint64_t limit = m.now + max_ms;
    const std::uint64_t next = std::max(m.now + 1, m.tnc.next_event_ms());
    m.run_to(max_ms == 0 ? m.now : std::min(limit, next));
}

}  // namespace qorval::sim
