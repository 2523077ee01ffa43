// STUB: to be replaced by the serial kit work.
#include "tnc/serial.h"
namespace qorval {
SerialDevice* serial_device = nullptr;
Clock* clock_source = nullptr;
std::string serial_path;
int _aserror = 0;
static std::string detail_;
void serial_attach(SerialDevice* d, Clock* c) { serial_device = d; clock_source = c; }
const std::string& asi_error_detail() { return detail_; }
int asiopen(int, int, unsigned, unsigned, long, int, int, int, int, int) { return 0; }
int asixoff(int) { return 0; }
int asiflow(int, int, int, int, int) { return 0; }
int asiputs(int, const char*, int) { return 0; }
int asiputc(int, int) { return 0; }
int asigetb(int, unsigned char*, int) { return 0; }
int asigets_timed(int, char*, int, int, int) { return 0; }
int asiclear(int, int) { return 0; }
int asdtr(int, int) { return 0; }
int asiquit(int) { return 0; }
int gettxfree(int) { return 1024; }
int _isstat(int, int, int) { return 1; }
int _iswhat(int, int) { return 0; }
std::uint32_t ElapsedTime() { return clock_source ? clock_source->now_ms() : 0; }
void delay(std::uint32_t) {}
void serial_idle(std::uint32_t) {}
void serial_release() {}
void inzcom() {}
}  // namespace qorval
