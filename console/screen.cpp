// STUB: to be replaced by the console work.
#include "console/screen.h"
namespace qorval {
void draw_banner() {}
void DspComSts() {}
void DspBytesUploaded(std::uint32_t) {}
void delaydot(std::uint16_t) {}
void progress_mark(const char*) {}
void PrtComSts() {}
void PrintEvent(const char*, int) {}
void PrintState(const char*, int) {}
void PrintUlState(const char*, int) {}
}  // namespace qorval
