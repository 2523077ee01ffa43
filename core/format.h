// SPDX-License-Identifier: MIT
// The printf formatting of the log, the trace and the console's texts, made
// cheap for what they format: format_text keeps vsnprintf's contract and
// output to the byte, but formats the conversions qorval's texts use itself
// (%s %c %d %i %u %x %X with no size, l, ll or z, the flags '-' and '0', a
// width up to 9999, and %%), and hands any other format (a precision, a '+',
// %p, %f, a NUL pointer for %s, ...) to vsnprintf whole, from its start.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace qorval {

// As std::vsnprintf(out, size, fmt, ap): at most size - 1 bytes and a NUL
// written to `out` (nothing when size is 0), the length of the whole text
// returned (negative on failure). `ap` is used up.
int format_text(char* out, std::size_t size, const char* fmt, std::va_list ap);
// As std::snprintf, by format_text.
int format_into(char* out, std::size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace qorval
