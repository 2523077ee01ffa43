// STUB: to be replaced by the set-up work.
#include "tnc/setup.h"
#include "control/exit.h"
namespace qorval {
void InitTnc() {}
void sndfile(const char*) {}
void CloseUp(const char*) { Exit(0); }
std::optional<std::string> examine_capture_line(std::string) { return std::nullopt; }
}  // namespace qorval
