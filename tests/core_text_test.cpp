// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace qorval {
namespace {

std::string times(std::size_t n, const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// What a message shows of a text from outside: no control byte, no line
// break, no more than 64 characters.
TEST(ShownValue, ControlBytesBecomeStandInsAndLongValuesAreCut) {
    const struct {
        std::string outside, shown;
    } cases[] = {
        {"HELLO.OUT", "HELLO.OUT"},
        {"A\r\nB.OUT", "A??B.OUT"},
        {"\x1b[2J\a", "?[2J?"},
        {std::string("QQ1\0ABC", 7), "QQ1?ABC"},
        {"\t\x7f\x1f ", "??? "},
        {"caf\xc3\xa9\xff", "caf\xc3\xa9\xff"},  // other bytes as they are
        {times(64, "x"), times(64, "x")},
        {times(65, "x"), times(61, "x") + "..."},
        {times(2000000, "x"), times(61, "x") + "..."},
        {times(64, "\xc3\xa9"), times(64, "\xc3\xa9")},  // characters, not bytes
        {times(65, "\xc3\xa9"), times(61, "\xc3\xa9") + "..."},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_value(c.outside), c.shown) << c.outside.size();
}

}  // namespace
}  // namespace qorval
