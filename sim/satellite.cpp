// STUB: to be replaced by the simulated satellite work.
#include "sim/satellite.h"
namespace qorval::sim {
struct Satellite::Impl { ServerOptions o; };
Satellite::Satellite(ServerOptions o) : impl_(new Impl{std::move(o)}) {}
Satellite::~Satellite() { delete impl_; }
ServerOptions& Satellite::options() { return impl_->o; }
void Satellite::link_up(const std::string&, std::uint64_t) {}
void Satellite::link_down() {}
void Satellite::receive(const std::vector<std::uint8_t>&, std::uint64_t) {}
void Satellite::advance(std::uint64_t) {}
bool Satellite::take_frame(std::vector<std::uint8_t>&) { return false; }
bool Satellite::wants_disconnect() const { return false; }
std::string Satellite::status_text() const { return "Open: A"; }
void Satellite::set_listed(const std::vector<std::string>&) {}
void Satellite::set_open(bool) {}
std::vector<std::uint32_t> Satellite::finished_files() const { return {}; }
std::vector<std::uint8_t> Satellite::file_bytes(std::uint32_t) const { return {}; }
std::vector<std::string> Satellite::take_log() { return {}; }
}  // namespace qorval::sim
