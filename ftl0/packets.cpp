#include "ftl0/packets.h"

namespace qorval {

std::uint8_t u[256];

}  // namespace qorval
