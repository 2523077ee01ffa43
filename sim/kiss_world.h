// SPDX-License-Identifier: MIT
// An in-process simulated world for whole runs over a KISS TNC: the line
// between qorval and the simulated KISS TNC (TCP or serial, it is all one
// byte stream here), and a clock that only moves when the program waits
// (sim/stream_world.h). It is the seams below the KISS link (kiss::Line,
// Stream and Clock): bytes cross the line at once, and every wait advances
// the time and runs the TNC, its air and the satellite up to it.
//
// The test's hands: refuse the line (as a TNC that is not there), cut it
// while running, and put any bytes on it towards qorval; client_bytes()
// shows what qorval sent before its first KISS frame (QORVAL.KIS).
#pragma once

#include <string>

#include "kiss/kiss_link.h"
#include "sim/kiss_tnc.h"
#include "sim/satellite.h"
#include "sim/stream_world.h"

namespace qorval::sim {

class KissWorld : public kiss::Line, public StreamWorld<KissTnc, KissTncOptions> {
public:
    KissWorld(KissTncOptions tnc, ServerOptions server)
        : StreamWorld(tnc, std::move(server), "not open") {}

    // kiss::Line: open unless refused by the test's hand.
    bool open(std::string& detail) override;
    using StreamWorld::open;
    Stream& stream() override { return *this; }
    void refuse(const std::string& detail) { refused_ = detail; }

private:
    std::string refused_;
};

}  // namespace qorval::sim
