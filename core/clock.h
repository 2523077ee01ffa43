// SPDX-License-Identifier: MIT
// The millisecond clock, calendar time and the plain wait of the program.
//
// Clock is the seam below: the machine's monotonic clock and calendar
// (tnc/serial_posix's RealClock) or a test's virtual time. A LineService
// keeps an open line served while the program waits: the serial kit moves
// its bytes between its buffers and the device then, since nothing else
// would (there is no interrupt). Without one, a wait is a plain wait on the
// clock.
#pragma once

#include <cstdint>

namespace qorval {

// What a wait saw of the line's descriptor as it ended.
enum class LineSeen {
    unknown,  // it did not look: no descriptor, a clock that does not poll, a signal
    quiet,    // no input on it
    input,    // input waits on it
    gone,     // it hung up or failed
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint32_t now_ms() = 0;   // monotonic, wraps at 32 bits
    virtual std::int64_t calendar() = 0;  // seconds since 1970
    // Blocks for at most max_ms, returning early when the line (fd, may be
    // -1) or the keyboard has input, a signal came, or the folder's watch
    // (core/files) tells of a change. A test clock advances its time
    // instead. It tells what it last saw of fd, so that the caller need
    // not ask the line again at once; a clock that does not look at fd
    // cannot tell (unknown).
    virtual LineSeen wait(std::uint32_t max_ms, int fd) = 0;
};

class LineService {
public:
    virtual ~LineService() = default;
    // A wait of `ms`, the line served throughout.
    virtual void pause(std::uint32_t ms) = 0;
};

// The clock in use, attached once by the entry (tests attach theirs).
// Global because every wait and every time-out of every layer reads it.
extern Clock* clock_source;
void attach_line_service(LineService* service);

// Milliseconds of the clock (0 without one).
std::uint32_t ElapsedTime();
// Calendar seconds of the clock, or of the machine without one.
std::int64_t calendar_now();
// Plain millisecond delay; an attached line keeps being served meanwhile.
void delay(std::uint32_t ms);

// Deadlines: `deadline` has passed when the clock, compared as signed
// 32-bit, is strictly greater.
inline bool deadline_passed(std::uint32_t now, std::int32_t deadline) {
    return static_cast<std::int32_t>(now - static_cast<std::uint32_t>(deadline)) > 0;
}
// How long a wait lasts that ends as `deadline` passes: 0 when it has.
inline std::uint32_t ms_until_passed(std::uint32_t now, std::int32_t deadline) {
    const auto ahead = static_cast<std::int32_t>(static_cast<std::uint32_t>(deadline) - now);
    return ahead < 0 ? 0 : static_cast<std::uint32_t>(ahead) + 1;
}

}  // namespace qorval
