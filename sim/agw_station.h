// SPDX-License-Identifier: MIT
// The simulated satellite as a station of a real soundcard TNC: what
// `qorval-sim --agw-client HOST:PORT` runs, so that qorval can upload to it
// over a real radio link between two software modems.
//
// It talks to the TNC over an agw::Stream. It registers the server's call,
// broadcasts the satellite's status at an interval (a UI frame from the
// server's call to BBSTAT, sent raw as a `K` frame, the text ending in a NUL
// as today's servers send it; a linked station is listed, so it waits
// rather than connecting again while the server still serves it; none for
// an interval after a link comes up, while the station may still be
// waiting for it; each link's end is broadcast at once), accepts the connect of a station, and
// then passes each `D` from it to the satellite as one FTL0 packet and each
// packet of the satellite to it as one `D`. One station at a time: another
// one that connects meanwhile is disconnected; the linked one connecting
// again (over a link the TNC still held) starts a new session. Benchmarks
// keep the broadcasts off the air while a station is linked.
//
// When the satellite wants the link dropped, it first waits until the TNC
// has the last packets acknowledged (a `d` makes the TNC discard what it
// still holds), counting the link's outstanding frames from their number at
// link-up (the TNC may still count frames of an earlier link), at most
// drain_limit_ms. stop() ends in order: the link down, the call
// unregistered. A refused registration, a lost connection or a frame
// length no TNC sends make it fail with the reason.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agw/stream.h"
#include "sim/satellite.h"

namespace qorval::sim {

struct StationOptions {
    std::uint8_t radio_port = 0;              // the TNC's radio port, 0 for the first
    std::uint32_t bbstat_interval_ms = 5000;  // status broadcast period (0: none)
    bool bbstat_while_linked = true;          // no: none while a station is linked
    std::uint32_t drain_limit_ms = 30000;     // longest wait for the last packets' acks
    std::uint32_t poll_ms = 200;              // outstanding-frame queries while draining
    std::uint32_t stop_limit_ms = 10000;      // longest wait for the link down at stop()
};

class AgwStation {
public:
    AgwStation(agw::Stream& tnc, Satellite& satellite, StationOptions options);
    ~AgwStation();
    AgwStation(const AgwStation&) = delete;
    AgwStation& operator=(const AgwStation&) = delete;

    // Reads what the TNC sent, acts on it and on the time, writes what it can.
    void advance(std::uint64_t now_ms);
    // When advance() has something due without input, UINT64_MAX for never.
    std::uint64_t next_event_ms() const;
    // True while bytes wait for the stream to take them.
    bool wants_write() const;

    void stop(std::uint64_t now_ms);
    // stop() finished: the call is unregistered and nothing more is sent.
    bool stopped() const;
    bool failed() const;
    const std::string& why() const;
    // The call of the linked station, "" when none.
    const std::string& linked() const;

    // Readable lines of what it did (for the simulator's log; the
    // satellite keeps its own).
    std::vector<std::string> take_log();

private:
    struct Impl;
    Impl* impl_;
};

// Connects to the TNC at `host_port` ("HOST:PORT") and runs an AgwStation
// for the satellite in real time until `stop` becomes non-zero. `say(who,
// what)` gets every line of the log. Returns 0 after an orderly stop, 1
// when the TNC cannot be reached or the station failed.
int serve_as_station(const std::string& host_port, StationOptions station, ServerOptions server,
                     const std::function<void(const std::string&, const std::string&)>& say,
                     const volatile std::sig_atomic_t& stop);

}  // namespace qorval::sim
