// SPDX-License-Identifier: MIT
// The simulated KISS TNC: the KISS side a client talks to (over TCP, or in
// process), a radio of its own, and the air between it and the simulated
// satellite, whose AX.25 end is modelled here too. It is driven by time:
// advance(now) moves everything up to `now`.
//
// Towards the client it is a plain KISS modem: every data frame of its port
// goes on the air as it is (it does not look inside), every frame heard
// comes back as a data frame of its port; TXDELAY, PERSIST, SLOTTIME and
// FULLDUP set its radio, C0 FF C0 is noted, anything else (another port, an
// unknown command, a bad escape) is dropped and logged.
//
// The satellite's broadcast side hears every frame that comes up, and its
// frames (answers, broadcasts, its PB status) go down on the same radio as
// the link's, with the same faults; it hands the radio a frame only while
// the radio holds no more than it lets queue.
//
// The air: up and down are separate channels at radio_bps (a satellite
// hears and sends at once). The station's radio keys up for TXDELAY before
// each transmission and sends its queued frames back to back; in half
// duplex (FULLDUP 0, as a KISS TNC starts) it first waits until the
// satellite's channel is quiet, then takes each slot with the chance
// PERSIST gives (a fixed sequence of draws, so a run repeats). The
// satellite keys up for sat_txdelay_ms. Faults, each way: every frame lost
// with a chance, or every Nth; a frame heard twice with a chance; a delay
// on the path; the air muted (the test's hand); and single frames of the
// station's I-frames lost by their count.
//
// The satellite's AX.25 end, as strict as the procedures: it takes SABME
// (unless it is told it speaks only 2.0: DM) or SABM from one station,
// takes I-frames in sequence (one REJ for a gap, the rest discarded),
// acknowledges server_t2_ms after the last it took (or with its own
// I-frames), answers a poll at once, sends the satellite's packets with up
// to server_window outstanding (again from N(R) on a REJ; after its T1 it
// polls, N2 times), answers DISC with UA, and when the satellite wants the
// link down sends DISC. A frame whose N(R) acknowledges what it never sent,
// or an I-frame too long, ends the link with DM. Frames not for it, or
// that do not decode, are ignored. Every 5 s (bbstat_interval_ms) it
// broadcasts the satellite's status as a UI frame to BBSTAT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qorval::sim {

class Satellite;

struct KissTncOptions {
    long radio_bps = 9600;
    int tnc_port = 0;  // the KISS port of its radio
    // The station's radio until the client sets it (the usual KISS start).
    std::uint32_t txdelay_ms = 500;
    int persist = 63;
    std::uint32_t slottime_ms = 100;
    bool full_duplex = false;
    std::uint32_t sat_txdelay_ms = 100;
    std::uint32_t bbstat_interval_ms = 5000;  // 0: none
    // The satellite's AX.25 end.
    int server_window = 7;
    bool server_v2_0 = false;  // answers SABME with DM
    std::uint32_t server_t1_ms = 4000;
    std::uint32_t server_t2_ms = 100;
    int server_retries = 10;
    // Faults of the air, each way.
    double loss = 0;             // the chance that a frame is lost
    int loss_every = 0;          // every Nth frame lost (0: none)
    double repeat = 0;           // the chance that a frame is heard twice
    std::uint32_t delay_ms = 0;  // on the path, each way
    std::uint32_t seed = 1;
};

class KissTnc {
public:
    KissTnc(KissTncOptions options, Satellite* satellite);
    ~KissTnc();
    KissTnc(const KissTnc&) = delete;
    KissTnc& operator=(const KissTnc&) = delete;

    KissTncOptions& options();

    // Bytes that arrived from the client.
    void from_client(const std::uint8_t* bytes, std::size_t n);
    // Bytes it has for the client, at most n.
    std::size_t to_client(std::uint8_t* out, std::size_t n);
    std::size_t to_client_pending() const;
    // A KISS stream never has to be given up (a bad frame costs only itself).
    bool client_lost() const { return false; }
    // The client went away: what it had queued is forgotten; the satellite's
    // link lives on until its own timers end it.
    void client_gone();

    void advance(std::uint64_t now_ms);
    // Earliest time something happens by itself, or UINT64_MAX.
    std::uint64_t next_event_ms() const;

    // The test's hands: nothing crosses the air while muted; the station's
    // I-frames numbered in `lost` (0 the first it sends) never arrive.
    void mute(bool on);
    void lose_station_i_frames(std::vector<unsigned> lost);

    // What happened, for the tests.
    bool linked() const;
    // "TXDELAY 10", "FULLDUP 1", "exit" as the client's commands came.
    const std::vector<std::string>& commands() const;
    std::uint64_t station_i_frames() const;  // sent by the station, repeats included
    std::uint64_t rejs_sent() const;         // by the satellite's end
    std::uint64_t frames_dropped() const;    // KISS frames it did not take
    // KISS frames each way: from the client (whatever it held), to it.
    std::uint64_t frames_from_client() const;
    std::uint64_t frames_to_client() const;
    std::vector<std::string> take_log();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qorval::sim
