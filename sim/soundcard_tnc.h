// SPDX-License-Identifier: MIT
// The simulated soundcard TNC: the AGW side a client talks to over TCP and
// a half-duplex radio in front of the simulated satellite. It is driven by
// time: advance(now) moves everything up to `now`.
//
// Towards the client it answers R (version), G (its radio_ports ports), X/x (register and
// unregister a call), m/k (monitoring as U text and raw frames as K, each a
// toggle), C and v (connect), D (data: one I-frame per PACLEN piece), d
// (disconnect), Y (frames outstanding on a link) and y (frames queued on a
// port), and it sends C and d as links come and go, D for every I-frame
// the server sends, and the server's status broadcasts as UI frames from
// its call to BBSTAT.
//
// The radio is one channel shared by both ends, at radio_bps, with a key-up
// time (txdelay_ms) before every transmission. The station sends up to
// maxframe I-frames in one transmission; the server acknowledges them all
// in its next transmission (with its own I-frames, if it has any), and only
// then do they leave the outstanding count that Y reports. So Y falls in
// steps as frames are "sent and acked", as over a real link.
//
// The UI frames beside the link (the client's raw frames, the satellite's
// broadcasts and answers) share the channel: each side's go first in its
// transmission, and the satellite's transmission is kept keyed while its
// broadcasts come and the station has nothing waiting; each is heard when
// its last bit is, unless its faults lose or delay it.
//
// Two habits of the usual soundcard TNC can be switched on: a `d` while a
// connect is pending is not acted on (the link comes up anyway), and Y
// counts frames of an earlier link between the same calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agw/frame.h"

namespace qorval::sim {

class Satellite;

struct SoundcardOptions {
    long radio_bps = 9600;
    int radio_ports = 2;                      // how many it has (its port list says so)
    int radio_port = 0;                       // the radio port (0 or 1) the satellite is heard on
    std::uint32_t txdelay_ms = 300;           // key-up before each transmission
    int maxframe = 32;                        // I-frames outstanding before waiting for an ack
    int paclen = 256;                         // longer D data goes out as several I-frames
    std::uint32_t retry_out_ms = 20000;       // a connect to nobody, or a lost link, gives up
    std::uint32_t bbstat_interval_ms = 5000;  // status broadcast period (0: none)
    std::uint32_t version_major = 2005;
    std::uint32_t version_minor = 127;
    bool refuse_register = false;  // fault: X answers 0
    bool hung = false;             // fault: takes bytes and answers nothing, the connection open
    // Habits of the usual soundcard TNC.
    bool ignore_d_while_connecting = false;
    std::uint32_t stale_outstanding = 0;  // Y counts this many frames of an earlier link
    // Faults of the UI frames beside the link (the broadcasts, the raw
    // frames), each way: lost with a chance or every Nth, a delay on the
    // path.
    double ui_loss = 0;
    int ui_loss_every = 0;
    std::uint32_t ui_delay_ms = 0;
    std::uint32_t seed = 1;
};

class SoundcardTnc {
public:
    SoundcardTnc(SoundcardOptions options, Satellite* satellite);
    ~SoundcardTnc();
    SoundcardTnc(const SoundcardTnc&) = delete;
    SoundcardTnc& operator=(const SoundcardTnc&) = delete;

    SoundcardOptions& options();

    // Bytes that arrived from the client.
    void from_client(const std::uint8_t* bytes, std::size_t n);
    // Bytes it has for the client, at most n.
    std::size_t to_client(std::uint8_t* out, std::size_t n);
    std::size_t to_client_pending() const;
    // The client sent an absurd length: its stream cannot be read further,
    // and the server should close the connection.
    bool client_lost() const;
    // The client went away: its calls and toggles are forgotten, its link
    // dropped. A new client starts afresh.
    void client_gone();

    void advance(std::uint64_t now_ms);
    // Earliest time something happens by itself, or UINT64_MAX.
    std::uint64_t next_event_ms() const;

    // The radio path fails (the test's hand): nothing more is heard, and
    // after retry_out_ms the link is reported down.
    void drop_link();
    bool connected() const;
    // Frames the link's Y would count now (without stale ones).
    std::uint32_t outstanding() const;
    // Raw frames (K) passed to the client while a link was up.
    std::uint64_t raw_frames_while_linked() const;
    // Every frame the client sent, in order (for the tests).
    const std::vector<agw::Frame>& client_frames() const;
    std::vector<std::string> take_log();

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace qorval::sim
