// STUB: to be replaced by the simulated controller work.
#include "sim/controller.h"
#include <cstdint>
namespace qorval::sim {
struct Controller::Impl { ControllerOptions o; std::vector<std::string> lines; };
Controller::Controller(ControllerOptions o, Satellite*) : impl_(new Impl{o, {}}) {}
Controller::~Controller() { delete impl_; }
ControllerOptions& Controller::options() { return impl_->o; }
void Controller::from_host(const std::uint8_t*, std::size_t) {}
std::size_t Controller::to_host(std::uint8_t*, std::size_t) { return 0; }
std::size_t Controller::to_host_pending() const { return 0; }
void Controller::advance(std::uint64_t) {}
std::uint64_t Controller::next_event_ms() const { return UINT64_MAX; }
bool Controller::cts() const { return true; }
bool Controller::dsr() const { return true; }
void Controller::set_cts(bool) {}
void Controller::set_dsr(bool) {}
void Controller::set_dtr(bool) {}
bool Controller::host_mode() const { return false; }
bool Controller::connected() const { return false; }
std::map<std::string, std::string> Controller::parameters() const { return {}; }
const std::vector<std::string>& Controller::command_lines() const { return impl_->lines; }
std::vector<std::string> Controller::take_log() { return {}; }
}  // namespace qorval::sim
