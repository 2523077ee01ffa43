// SPDX-License-Identifier: MIT
// Small text helpers shared by the layers above.
#pragma once

#include <string>

namespace qorval {

// `s` with its ASCII letters in upper case (other bytes as they are).
std::string upper(std::string s);

}  // namespace qorval
