// SPDX-License-Identifier: MIT
#include "control/kiss_line.h"

namespace qorval {

// Moves bytes over a serial device, and passes none until open() has succeeded.
bool SerialKissLine::open(std::string& detail) {
    opened_ = device_.open(path_, baud_, detail) == 0;
    return opened_;
}

std::size_t SerialKissLine::read(std::uint8_t* buf, std::size_t n) {
    if (!opened_ || !device_.has_input()) return 0;
    return device_.read(buf, n);
}

std::size_t SerialKissLine::write(const std::uint8_t* buf, std::size_t n) {
    return opened_ ? device_.write(buf, n) : 0;
}

const std::string& SerialKissLine::reason() const {
    // Kept in a member because the caller gets a reference, whose text the next call replaces.
    reason_ = opened_ ? device_.failure() : "not open";
    return reason_;
}

}  // namespace qorval
