// SPDX-License-Identifier: MIT
// An in-process simulated world for whole runs over a KISS TNC: the line
// between qorval and the simulated KISS TNC (TCP or serial, it is all one
// byte stream here), and a clock that only moves when the program waits.
// It is the seams below the KISS link (kiss::Line, Stream and Clock): bytes
// cross the line at once, and every wait advances the time and runs the
// TNC, its air and the satellite up to it.
//
// The test's hands: refuse the line (as a TNC that is not there), cut it
// while running, and put any bytes on it towards qorval.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/stream.h"
#include "kiss/kiss_link.h"
#include "sim/kiss_tnc.h"
#include "sim/satellite.h"

namespace qorval::sim {

class KissWorld : public kiss::Line, public Stream, public Clock {
public:
    KissWorld(KissTncOptions tnc, ServerOptions server);
    ~KissWorld() override;

    KissTnc& tnc();
    Satellite& satellite();
    std::uint64_t now() const;
    void run_for(std::uint64_t ms);

    // kiss::Line: open unless refused by the test's hand.
    bool open(std::string& detail) override;
    Stream& stream() override { return *this; }
    void refuse(const std::string& detail);
    // The line breaks (the TNC closes it, or the machine loses it).
    void cut(const std::string& reason = "closed by the TNC");
    // Bytes towards qorval, after what the TNC has already sent.
    void inject(const std::vector<std::uint8_t>& bytes);
    // Every byte each way so far, and what qorval sent before its first
    // KISS frame (QORVAL.KIS).
    std::uint64_t bytes_from_client() const;
    std::uint64_t bytes_to_client() const;
    const std::vector<std::uint8_t>& client_bytes() const;

    // Stream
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
