// SPDX-License-Identifier: MIT
// An in-process simulated world for whole runs over a soundcard TNC: the
// TCP connection between qorval and the simulated soundcard TNC, and a
// clock that only moves when the program waits. It is the seams below the
// AGW link (agw::Dialer, agw::Stream and Clock): bytes cross the connection
// at once, and
// every wait advances the time and runs the TNC, its radio and the
// satellite up to it.
//
// The test's hands: refuse the connection (as a TNC that is not running),
// cut it while running, and put any bytes on it towards qorval.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agw/soundcard_link.h"
#include "agw/stream.h"
#include "core/clock.h"
#include "sim/satellite.h"
#include "sim/soundcard_tnc.h"

namespace qorval::sim {

class AgwWorld : public agw::Stream, public agw::Dialer, public Clock {
public:
    AgwWorld(SoundcardOptions tnc, ServerOptions server);
    ~AgwWorld() override;

    SoundcardTnc& tnc();
    Satellite& satellite();
    std::uint64_t now() const;
    void run_for(std::uint64_t ms);

    // Connecting: ok unless refused by the test's hand, then a new client
    // of the TNC.
    agw::ConnectError dial(const std::string& host, int port, std::string& detail) override;
    agw::Stream& stream() override { return *this; }
    void refuse_connections(agw::ConnectError error, const std::string& detail);
    // The TCP connection breaks (the TNC closes it, or the machine loses it).
    void cut(const std::string& reason = "closed by the TNC");
    // Bytes towards qorval, after what the TNC has already sent.
    void inject(const std::vector<std::uint8_t>& bytes);
    // Every byte each way so far.
    std::uint64_t bytes_from_client() const;
    std::uint64_t bytes_to_client() const;

    // agw::Stream
    std::size_t read(std::uint8_t* buf, std::size_t n) override;
    std::size_t write(const std::uint8_t* buf, std::size_t n) override;
    bool open() const override;
    const std::string& reason() const override;
    int poll_fd() const override { return -1; }

    // Clock
    std::uint32_t now_ms() override;
    std::int64_t calendar() override;
    void wait(std::uint32_t max_ms, int fd) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qorval::sim
