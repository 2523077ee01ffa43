// SPDX-License-Identifier: MIT
// An in-process simulated world for whole runs over a soundcard TNC: the
// TCP connection between qorval and the simulated soundcard TNC, and a
// clock that only moves when the program waits (sim/stream_world.h). It is
// the seams below the AGW link (agw::Dialer, agw::Stream and Clock): bytes
// cross the connection at once, and every wait advances the time and runs
// the TNC, its radio and the satellite up to it.
//
// The test's hands: refuse the connection (as a TNC that is not running),
// cut it while running, and put any bytes on it towards qorval.
#pragma once

#include <string>

#include "agw/soundcard_link.h"
#include "agw/stream.h"
#include "sim/satellite.h"
#include "sim/soundcard_tnc.h"
#include "sim/stream_world.h"

namespace qorval::sim {

class AgwWorld : public StreamWorld<SoundcardTnc, SoundcardOptions>, public agw::Dialer {
public:
    AgwWorld(SoundcardOptions tnc, ServerOptions server)
        : StreamWorld(tnc, std::move(server), "not connected") {}

    // Connecting: ok unless refused by the test's hand, then a new client
    // of the TNC.
    agw::ConnectError dial(const std::string& host, int port, std::string& detail) override;
    agw::Stream& stream() override { return *this; }
    void refuse_connections(agw::ConnectError error, const std::string& detail);

private:
    agw::ConnectError refuse_ = agw::ConnectError::ok;
    std::string refuse_detail_;
};

}  // namespace qorval::sim
