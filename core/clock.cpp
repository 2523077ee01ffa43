// SPDX-License-Identifier: MIT
#include "core/clock.h"

#include <ctime>

namespace qorval {

Clock* clock_source = nullptr;

namespace {
LineService* line_service = nullptr;
}  // namespace

void attach_line_service(LineService* service) { line_service = service; }

std::uint32_t ElapsedTime() { return clock_source ? clock_source->now_ms() : 0; }

std::int64_t calendar_now() {
    return clock_source ? clock_source->calendar() : static_cast<std::int64_t>(std::time(nullptr));
}

void delay(std::uint32_t ms) {
    // An attached service takes the whole wait, clock or not.
    if (line_service) return line_service->pause(ms);
    if (!clock_source) return;
    const std::uint32_t start = clock_source->now_ms();
    // wait may return early, so the remainder is waited for again. The unsigned difference holds
    // across the 32-bit wrap: from 0xFFFFFFF0 to 0x10 it gives 32 ms.
    for (std::uint32_t gone = 0; gone < ms; gone = clock_source->now_ms() - start)
        clock_source->wait(ms - gone, -1);
}

}  // namespace qorval
