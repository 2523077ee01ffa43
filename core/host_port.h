// SPDX-License-Identifier: MIT
// "HOST:PORT", as the address of a TCP service is written in a setting:
// the last colon separates the two, the port is 1 to 65535, and a bracketed
// host ("[::1]:8000") loses its brackets.
#pragma once

#include <string>

namespace qorval {

// False (and host and port untouched) when the text is not one.
bool split_host_port(const std::string& text, std::string& host, int& port);

}  // namespace qorval
