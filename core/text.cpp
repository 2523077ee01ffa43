// SPDX-License-Identifier: MIT
#include "core/text.h"

#include <cctype>

namespace qorval {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace qorval
