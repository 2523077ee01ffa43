// SPDX-License-Identifier: MIT
#include "core/text.h"

#include <cctype>
#include <charconv>

namespace qorval {

// Makes text fit to show, working on bytes: upper serves hex_upper, and shown_value counts the
// characters first, then copies up to the cut.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

namespace {
bool begins_character(unsigned char b) { return (b & 0xC0) != 0x80; }
}  // namespace

std::string hex_upper(unsigned long n) {
    // Two hex digits for each byte hold the largest value, so to_chars cannot run out of room.
    char digits[2 * sizeof n];
    const auto end = std::to_chars(digits, digits + sizeof digits, n, 16).ptr;
    return upper(std::string(digits, end));
}

std::string shown_value(std::string_view outside, std::size_t most) {
    std::size_t characters = 0;
    for (char c : outside) characters += begins_character(static_cast<unsigned char>(c));
    const bool cut = characters > most;
    // With most 64, a text of 70 characters keeps 61 and the dots fill the rest.
    const std::size_t keep = cut ? most - 3 : characters;
    std::string out;
    std::size_t taken = 0;
    for (char c : outside) {
        const auto b = static_cast<unsigned char>(c);
        // Stopping only where a character begins keeps a multi-byte one whole.
        if (begins_character(b) && taken++ == keep) break;
        out += b < 0x20 || b == 0x7F ? '?' : c;
    }
    if (cut) out += "...";
    return out;
}

}  // namespace qorval
