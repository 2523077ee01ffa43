// SPDX-License-Identifier: MIT
// The status broadcast read from its text, as both kinds of link hear it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/status.h"

namespace qorval {
namespace {

TEST(StatusText, VerdictAndStations) {
    using V = ServerVerdict;
    struct Case {
        const char* text;
        V verdict;
        std::vector<std::string> stations;
    } cases[] = {
        {">BBSTAT:Open: A QQ2XYZ QQ7DEF\r", V::open, {"QQ2XYZ", "QQ7DEF"}},
        {"BBSTAT:Open A QQ2XYZ", V::open, {"QQ2XYZ"}},
        {"Open: A", V::open, {}},
        {"Open: A QQ7DEF QQ1ABC", V::full, {"QQ7DEF", "QQ1ABC"}},
        {"Open: B QQ1ABC-3", V::full, {"QQ1ABC-3"}},
        // Found inside a longer call too, as the status has always been read.
        {"Open: A XQQ1ABCD", V::full, {"XQQ1ABCD"}},
        {"Full: A", V::full, {}},
        {">BBSTAT:Full B QQ2XYZ", V::full, {"QQ2XYZ"}},
        {"Shut", V::neither, {}},
        // The word must be followed by a blank or a colon, and case counts.
        {"Opening soon", V::neither, {}},
        {"open: A", V::neither, {}},
        {"Fullness", V::neither, {}},
        // A full server that lists this station is still full.
        {"Full: A QQ1ABC", V::full, {"QQ1ABC"}},
        {"", V::neither, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StatusBroadcast s = read_status(c.text, "QQ1ABC");
        EXPECT_EQ(s.verdict, c.verdict);
        EXPECT_EQ(s.stations, c.stations);
    }
}

}  // namespace
}  // namespace qorval
