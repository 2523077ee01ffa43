// SPDX-License-Identifier: MIT
#include "console/console.h"

#include <cstdio>
#include <string>

namespace qorval {

Console* con = nullptr;

void vcprintf(const char* fmt, std::va_list ap) {
    if (!con) return;
    char small[256];
    std::va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        con->cputs(std::string_view(small, n));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, again);
    va_end(again);
    big.resize(n);
    con->cputs(big);
}

void textcolor(int colour) {
    if (con) con->textcolor(colour);
}

void cprintf(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    vcprintf(fmt, ap);
    va_end(ap);
}

void cputs_radio(std::string_view bytes) {
    if (!con) return;
    std::string shown(bytes);
    for (char& ch : shown) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b < 0x20 || b > 0x7E) && b != '\r' && b != '\n') ch = static_cast<char>(0xFE);
    }
    con->cputs(shown);
}

void console_refresh() {
    if (con) con->refresh();
}

void console_restore() {
    if (con) con->restore();
}

}  // namespace qorval
