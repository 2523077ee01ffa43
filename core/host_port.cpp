// SPDX-License-Identifier: MIT
#include "core/host_port.h"

namespace qorval {

bool split_host_port(const std::string& text, std::string& host, int& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    std::string h = text.substr(0, colon);
    // Only a matching pair is removed; "[]:80" is then left with an empty host and refused.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.empty()) return false;
    const std::string p = text.substr(colon + 1);
    // At most five digits keep the value within 99999, so the int cannot overflow; leading zeros
    // count, so "00080" is 80 but "000080" is refused.
    if (p.size() > 5) return false;
    int value = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    host = h;
    port = value;
    return true;
}

}  // namespace qorval
