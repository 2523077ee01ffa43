// SPDX-License-Identifier: MIT
// Small text helpers shared by the layers above.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qorval {

// `s` with its ASCII letters in upper case (other bytes as they are).
std::string upper(std::string s);

// `n` in upper-case hexadecimal, as the server's file numbers are shown and
// named ("%lX").
std::string hex_upper(unsigned long n);

// A text from outside (a file name, a setting's value, a device's path, what
// a TNC said) as a message on the screen or in the log shows it: every
// control byte, CR, LF and tab among them, as '?', so it can neither move
// the cursor nor begin a line of its own; and at most `most` characters
// (of UTF-8, at least 3), a longer one cut and ending in "...".
constexpr std::size_t shown_most = 64;
std::string shown_value(std::string_view outside, std::size_t most = shown_most);

}  // namespace qorval
