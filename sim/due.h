// SPDX-License-Identifier: MIT
// How the simulated devices (controller, soundcard TNC, KISS TNC) move in
// time: each keeps its own `now`, says when its next thing falls due
// (next_due()) and does all that has (run_due()). run_due_until() takes it
// to a later time one due moment after another, so that each thing happens
// at its own time and not all at once at the end; time never goes back.
#pragma once

#include <algorithm>
#include <cstdint>

namespace qorval::sim {

template <class Device>
void run_due_until(Device& m, std::uint64_t to) {
    to = std::max(to, m.now);
    for (std::uint64_t t = m.next_due(); t <= to; t = m.next_due()) {
        m.now = std::max(m.now, t);
        m.run_due();
    }
    m.now = to;
}

}  // namespace qorval::sim
