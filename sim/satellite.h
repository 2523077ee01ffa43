// SPDX-License-Identifier: MIT
// The simulated satellite file server: a strict FTL0 upload server behind
// the simulated controller. It takes one FTL0 packet per radio frame, keeps
// its files and their state in a folder (so a continue works across runs),
// and checks PACSAT File Headers when it requires them. Its faults are
// settable, so the tests can make it refuse, drop and stay silent.
//
// Its folder holds, per server file number NO (upper-case hex): NO.len (the
// announced length) and NO.part (the bytes held) while unfinished, NO.done
// once acknowledged, and `next`, the next number to hand out. A NAK at
// DATA_END discards the upload.
//
// Its broadcast side (sim/broadcast.h) lists every acknowledged upload with
// a header it can broadcast; the radio in front of it feeds that side what
// it hears and sends what it has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/broadcast.h"

namespace qorval::sim {

struct ServerOptions {
    std::filesystem::path dir;       // where the files and their state live
    std::string call = "QQ9BBS-12";  // the server's callsign
    bool headers_required = true;
    bool selection_active = false;
    unsigned version = 3;
    unsigned login_body = 8;             // LOGIN_RESP body length (5 or more)
    std::uint32_t free_room = 1u << 20;  // largest file it takes
    std::uint32_t silence_ms = 30000;    // a silent station is disconnected
    // Faults.
    long drop_after_bytes = -1;  // drop the link after N data bytes (-1 never; once)
    int next_upload_error = 0;   // error code for the next UPLOAD_CMD (0 none; once)
    bool nak_after_end = false;  // NAK after DATA_END whatever it holds
    // From DATA_END on it answers nothing and keeps the link, however long
    // the station stays silent (a server that has hung).
    bool hang_at_data_end = false;
    // Its broadcast side (files and directory to QST-1, the PB list).
    BroadcastOptions broadcast;
};

class Satellite {
public:
    explicit Satellite(ServerOptions options);
    ~Satellite();

    ServerOptions& options();

    // The link to `station` (callsign without SSID as the controller sends
    // it) is up: LOGIN_RESP is queued.
    void link_up(const std::string& station, std::uint64_t now_ms);
    void link_down();
    // One radio frame's data from the station.
    void receive(const std::vector<std::uint8_t>& frame, std::uint64_t now_ms);
    void advance(std::uint64_t now_ms);
    // Next frame to send to the station, if any.
    bool take_frame(std::vector<std::uint8_t>& out);
    // The server wants the link dropped (after a NAK, on silence, a fault).
    bool wants_disconnect() const;

    // The status broadcast text after "<call>>BBSTAT:", e.g. "Open: A QQ1ABC"
    // or "Full: A", worded as today's servers do.
    std::string status_text() const;
    // Stations the status lists (connected ones are listed).
    void set_listed(const std::vector<std::string>& calls);
    void set_open(bool open);

    // What it holds: a finished file's bytes by server file number (an
    // unfinished one's bytes so far).
    std::vector<std::uint32_t> finished_files() const;
    std::vector<std::uint8_t> file_bytes(std::uint32_t file_no) const;
    // A PACSAT file put on board as if uploaded (a finished file of its
    // own number, in the directory), unless it holds one alike already;
    // its number, or 0 with `why`.
    std::uint32_t preload(const std::vector<std::uint8_t>& file, std::string& why);
    // The broadcast side, which the radio in front of the satellite feeds
    // with what it hears and transmits for.
    BroadcastServer& broadcast();

    // Readable lines of what it did (for the simulator's log).
    std::vector<std::string> take_log();

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace qorval::sim
