// STUB: to be replaced by the simulated controller work.
#include "sim/world.h"
namespace qorval::sim {
struct World::Impl {
    Satellite sat;
    Controller ctl;
    std::uint64_t now = 0;
    std::vector<std::uint8_t> bytes;
    Impl(ControllerOptions c, ServerOptions s) : sat(std::move(s)), ctl(c, &sat) {}
};
World::World(ControllerOptions c, ServerOptions s, long) : impl_(std::make_unique<Impl>(c, std::move(s))) {}
World::~World() = default;
Controller& World::controller() { return impl_->ctl; }
Satellite& World::satellite() { return impl_->sat; }
std::uint64_t World::now() const { return impl_->now; }
void World::run_for(std::uint64_t ms) { impl_->now += ms; }
const std::vector<std::uint8_t>& World::host_bytes() const { return impl_->bytes; }
bool World::opened() const { return false; }
int World::open(const std::string&, long, std::string&) { return 0; }
void World::close() {}
std::size_t World::read(std::uint8_t*, std::size_t) { return 0; }
std::size_t World::write(const std::uint8_t*, std::size_t n) { return n; }
std::size_t World::unsent() { return 0; }
void World::discard_input() {}
void World::discard_output() {}
unsigned World::modem() { return modem_cts | modem_dsr; }
void World::set_dtr(bool) {}
void World::set_rts(bool) {}
std::uint32_t World::now_ms() { return static_cast<std::uint32_t>(impl_->now); }
std::int64_t World::calendar() { return 1700000000 + static_cast<std::int64_t>(impl_->now / 1000); }
void World::wait(std::uint32_t max_ms, int) { impl_->now += max_ms; }
}  // namespace qorval::sim
