// SPDX-License-Identifier: MIT
// The simulated data controller (TNC) at the other end of the serial line:
// its command mode (CR-ended lines, "cmd:" prompts, "NAME was OLD" reports,
// a parameter table), its host mode (frames as the host-mode layout gives
// them, HON, CO, DI, ZF, link status texts, monitored BBSTAT broadcasts)
// and a radio of configurable speed in front of the simulated satellite.
// It is driven by time: advance(now) moves everything up to `now`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qorval::sim {

class Satellite;

struct ControllerOptions {
    long radio_bps = 9600;       // radio bit rate
    int buffers = 2000;          // free-buffer count when idle
    int buffers_per_frame = 40;  // taken by each queued data frame
    std::uint32_t connect_delay_ms = 1500;
    std::uint32_t bbstat_interval_ms = 5000;  // status broadcast period (0: none)
    bool monitor_while_connected = false;     // pass monitored frames while connected
    bool answer_zf = true;                    // fault: no answer to ZF
    bool hung = false;   // fault: stopped; takes the bytes but acts on none and sends nothing
    int paclen = 128;    // larger data frames are split
    int radio_port = 1;  // the DSP port (1 or 2) the satellite is heard on
};

class Controller {
public:
    // With no satellite (tests of the radio alone) a link connects to any
    // call and its frames go nowhere.
    Controller(ControllerOptions options, Satellite* satellite);
    ~Controller();

    ControllerOptions& options();

    // Bytes that arrived on its serial port.
    void from_host(const std::uint8_t* bytes, std::size_t n);
    // Bytes it has for the host, at most n.
    std::size_t to_host(std::uint8_t* out, std::size_t n);
    std::size_t to_host_pending() const;
    void advance(std::uint64_t now_ms);
    // Earliest time something happens by itself (a timer), or UINT64_MAX.
    std::uint64_t next_event_ms() const;

    bool cts() const;
    bool dsr() const;
    void set_cts(bool on);  // the test's hand on the lines
    void set_dsr(bool on);
    void set_dtr(bool on);  // the host's DTR
    void drop_link();       // the radio link is lost (the test's hand)

    bool host_mode() const;
    bool connected() const;
    std::map<std::string, std::string> parameters() const;
    // Every line it received in command mode, in order, and every frame in
    // host mode (as raw bytes), for the tests.
    const std::vector<std::string>& command_lines() const;
    std::vector<std::string> take_log();

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace qorval::sim
