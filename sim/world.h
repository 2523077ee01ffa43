// SPDX-License-Identifier: MIT
// An in-process simulated world for whole runs: the serial line between
// qorval and the simulated controller, and a clock that only moves when the
// program waits. It is both seams of the serial kit (SerialDevice and
// Clock): bytes written by qorval cross the line at the configured speed (10
// bits a byte), and every wait advances the time and runs the controller and
// the satellite up to it. A 120000 ms deadline takes no real time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "sim/controller.h"
#include "sim/satellite.h"
#include "tnc/serial.h"

namespace qorval::sim {

class World : public SerialDevice, public Clock {
public:
    World(ControllerOptions controller, ServerOptions server, long line_baud = 9600);
    ~World() override;

    Controller& controller();
    Satellite& satellite();
    std::uint64_t now() const;
    // Runs the simulation forward by ms (used by tests between steps).
    void run_for(std::uint64_t ms);
    // Everything qorval wrote, in order (the bytes as they left the line).
    const std::vector<std::uint8_t>& host_bytes() const;
    bool opened() const;
    // Fault: the line fails as a pulled adapter does; from now on nothing
    // crosses it, and the host's device reports `why`.
    void fail_line(const std::string& why);

    // SerialDevice
    int open(const std::string& path, long baud, std::string& detail) override;
    void close() override;
    bool has_input() override;
    std::size_t read(std::uint8_t* buf, std::size_t n) override;
    std::size_t write(const std::uint8_t* buf, std::size_t n) override;
    std::size_t unsent() override;
    void discard_input() override;
    void discard_output() override;
    unsigned modem() override;
    void set_dtr(bool on) override;
    void set_rts(bool on) override;
    int poll_fd() const override { return -1; }
    std::string failure() override;

    // Clock
    std::uint32_t now_ms() override;
    std::int64_t calendar() override;
    LineSeen wait(std::uint32_t max_ms, int fd) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qorval::sim
