// STUB: to be replaced by the frames work.
#include "tnc/frames.h"
namespace qorval {
char hon[] = "\x01\x01N0HON\x17";
char zf[] = "\x01\x01N0ZF\x17";
char di[] = "\x01\x01N0DI\x17";
char connect1[] = "\x01\x01N0CO";
char connect[20];
static char port_byte_ = '0';
void set_port_byte(int p) { port_byte_ = p == 2 ? 'A' : '0'; }
char port_byte() { return port_byte_; }
void build_connect() {}
std::vector<std::uint8_t> encode_data_frame(char, const std::uint8_t*, std::size_t) { return {}; }
int asputb(int, const std::uint8_t*, unsigned len) { return static_cast<int>(len); }
void DmpRqst() {}
}  // namespace qorval
