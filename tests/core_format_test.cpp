// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/types.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/format.h"

namespace qorval {
namespace {

// What format_text and vsnprintf make of one format and its arguments with
// `size` bytes of room: the bytes of the whole buffer (and one guard byte
// behind it) and the length returned. No format attribute: the table holds
// formats on purpose that a compiler would warn of.
struct Made {
    std::string ours, libc;
    int ours_n = 0, libc_n = 0;
};

Made both(std::size_t size, const char* fmt, ...) {
    Made m;
    std::va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    std::vector<char> a(size + 1, '#'), b(size + 1, '#');
    m.ours_n = format_text(size ? a.data() : nullptr, size, fmt, ap);
    m.libc_n = std::vsnprintf(size ? b.data() : nullptr, size, fmt, again);
    va_end(again);
    va_end(ap);
    m.ours.assign(a.begin(), a.end());
    m.libc.assign(b.begin(), b.end());
    return m;
}

#define CASE(...)                                                               \
    {                                                                           \
#__VA_ARGS__, [&](std::size_t size) { return both(size, __VA_ARGS__); } \
    }

// Every case with room to spare, with none, with one byte, and cut short:
// the same bytes and the same length as vsnprintf.
TEST(FormatText, MakesWhatVsnprintfMakes) {
    const std::string long_text(700, 'y');
    const struct {
        const char* what;
        std::function<Made(std::size_t)> make;
    } cases[] = {
        CASE("Trying to connect."),
        CASE(""),
        CASE("%s", ""),
        CASE("%s%s%s", "", "a", ""),
        CASE("Requesting upload for file %s.\n", "A.OUT"),
        CASE("%d %d %d %d", 0, -1, INT_MIN, INT_MAX),
        CASE("%i|%5d|%-5d|%05d|%-05d|%2d", -7, -42, -42, -42, 42, 12345),
        CASE("%02d:%02d:%02d", 9, 0, 59),
        CASE("%u %u %u", 0u, 1u, UINT_MAX),
        CASE("%lu %ld %ld %ld", ULONG_MAX, LONG_MIN, LONG_MAX, 0L),
        CASE("%llu %lld %lld", ULLONG_MAX, LLONG_MIN, -1LL),
        CASE("%zu %zd %zx", SIZE_MAX, static_cast<ssize_t>(-3), std::size_t{255}),
        CASE("%lX %X %x %02X %08x %2X", 0xABCDEF01UL, 0u, 0xdeadbeefu, 7u, 0x1fu, 0x1234u),
        CASE("%lX", ULONG_MAX),
        CASE("%c%c%c|%3c|%-3c|", 'a', ' ', '\xfe', 'b', 'c'),
        CASE("a%cb", '\0'),
        CASE("100%% %d%%", 5),
        CASE("%8s|%-8s|%2s|", "abc", "abc", "abcdef"),
        CASE("%s (%d)", long_text.c_str(), 7),
        CASE("%9999d", 1),
        // Not formatted here: handed to vsnprintf from the start, after
        // arguments of the known kinds before them.
        CASE("%d %s %.2f %d", 1, "x", 2.5, 3),
        CASE("%.3s|%5.1s", "abcdef", "xyz"),
        CASE("%+d % d %#x %#o %o", 5, 5, 255u, 8u, 8u),
        CASE("%hhu %hd %p", 300, 70000, static_cast<void*>(nullptr)),
        CASE("%*d|%-*d", 6, 42, 4, 1),
        CASE("%s", static_cast<const char*>(nullptr)),
        CASE("%05s|%03c", "ab", 'z'),
        CASE("%10000d", 1),
        CASE("%e %g %Lf", 1.5, 0.1, 2.0L),
    };
    for (const auto& c : cases) {
        for (std::size_t size : {0, 1, 2, 6, 64, 512, 2048}) {
            SCOPED_TRACE(std::string(c.what) + " into " + std::to_string(size));
            const Made m = c.make(size);
            EXPECT_EQ(m.ours_n, m.libc_n);
            EXPECT_EQ(m.ours, m.libc);
        }
    }
}

// A format with an unknown conversion behind the arguments that would use
// it wrongly: they are read as the format says, not as the first pass did.
TEST(FormatText, AFormatHandedOnIsReadFromItsStart) {
    const Made m = both(64, "%s %lu %c%-4d%.1f", "name", 12345UL, 'k', -9, 0.25);
    EXPECT_EQ(m.ours.substr(0, m.ours.find('\0')), "name 12345 k-9  0.2");
    EXPECT_EQ(m.ours, m.libc);
}

}  // namespace
}  // namespace qorval
