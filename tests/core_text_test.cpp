// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/text.h"
#include "core/words.h"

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

// The word tests are exact for the word: every byte value at every place
// among bytes just above, at and below the bound (and at both ends of the
// byte range) gives the answer a look at each byte gives.
TEST(Words, AnswerAsALookAtEachByteWould) {
    for (const std::uint8_t n : {1, 0x20, 0x7F, 0x80}) {
        for (const std::uint8_t fill : {0x00, 0x1F, 0x20, 0x21, 0x7E, 0x7F, 0x80, 0xFF}) {
            for (int place = 0; place < 8; ++place) {
                for (int b = 0; b < 256; ++b) {
                    std::uint8_t bytes[8];
                    std::memset(bytes, fill, sizeof bytes);
                    bytes[place] = static_cast<std::uint8_t>(b);
                    bool below = false, is_n = false;
                    for (std::uint8_t x : bytes) {
                        below = below || x < n;
                        is_n = is_n || x == n;
                    }
                    const std::uint64_t word = load_word(bytes);
                    ASSERT_EQ(any_byte_below(word, n), below)
                        << int(n) << " " << int(fill) << " " << place << " " << b;
                    ASSERT_EQ(any_byte_is(word, n), is_n)
                        << int(n) << " " << int(fill) << " " << place << " " << b;
                }
            }
        }
    }
}

}  // namespace
}  // namespace qorval
