// SPDX-License-Identifier: MIT
// The simulated satellite's broadcast side, as strict as the real server:
// it hears requests sent as UI frames to its broadcast call and sends its
// files and directory as UI frames to QST-1, one frame per turn of its PB
// list, with its status (to PBLIST, PBFULL or PBSHUT) every 31 s.
//
// How it works. hear() takes every frame the satellite's radio hears and
// keeps those to its broadcast call (case ignored, SSID included) with two
// addresses only; it reads the PID at its fixed place whatever the control
// byte is. A request is answered at once, OK or NO with PID 0xBB:
//   file request   file not listed: NO -2 (whatever it asks, stop too);
//                  start: NO -1 when the PB is shut or full or the caller
//                  is on it, else listed, OK; stop: no answer at all;
//                  holes: none whole NO -5, shut/full/listed no answer,
//                  else listed, OK; flags 11: NO -5
//   dir request    flags other than 00, or no whole pair: NO -5;
//                  shut/full/listed NO -1; else listed, OK
// advance() is one pass of the server's loop: the status when due (busy
// radio or not), then for the entry whose turn it is: dropped when 600 s
// old, else (unless the radio holds more than max_queued frames) one frame,
// and the turn moves on. A file is sent in 191-byte chunks from its start,
// or from each hole's offset, always 191 bytes however short the hole (the
// next hole once the offset passed this one's end); a hole at or past the
// end of the file gets one empty frame with E and ends the whole entry.
// Directory holes are served in the order sent: the first file uploaded in
// the hole, else the first after it, else the newest before it, then its
// successors while they stay in it, each header in 182-byte fragments (E
// only on a header under 182 bytes, N never). An entry leaves the list when
// it is served. Stations on the list are named as heard, SSID included, so
// QQ1ABC and QQ1ABC-1 are two entries. At each status the files past their
// expire time or older than max_age_s are deleted; a request for one then
// gets NO -2.
//
// What it offers: the frames to transmit (AX.25 without flags or FCS, from
// take_frame()), when it wants the next pass, its PB list, and a log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qorval::sim {

struct BroadcastOptions {
    bool on = true;                      // off: it hears nothing and sends nothing
    std::string call;                    // its broadcast call; "" for the BBS call with SSID 11
    bool open = true;                    // the PB open (shut: PBSHUT, every request turned away)
    std::uint32_t status_period_s = 30;  // a status when more than this has passed
    std::uint32_t entry_limit_s = 600;   // the longest a station stays on the list
    std::size_t list_size = 10;
    std::size_t max_queued = 2;            // frames the radio may hold before it waits
    std::uint32_t max_age_s = 50 * 86400;  // files older are deleted
    // The Unix time at the simulated clock's 0 (upload times count from
    // it); 0 for the wall clock when the server starts.
    std::uint32_t start_time = 0;
};

class BroadcastServer {
public:
    // `dir` is the satellite's folder, `bbs_call` its BBS call.
    BroadcastServer(BroadcastOptions options, std::filesystem::path dir,
                    const std::string& bbs_call);
    ~BroadcastServer();
    BroadcastServer(const BroadcastServer&) = delete;
    BroadcastServer& operator=(const BroadcastServer&) = delete;

    const BroadcastOptions& options() const;
    // Its call as it sends from it ("QQ9BBS-11").
    std::string call() const;

    // A frame the satellite heard (AX.25 without flags or FCS).
    void hear(const std::vector<std::uint8_t>& frame, std::uint64_t now_ms);
    // One pass: `queued` is how many frames the radio holds not yet sent.
    void advance(std::uint64_t now_ms, std::size_t queued);
    // The next frame to transmit, if any.
    bool take_frame(std::vector<std::uint8_t>& out);
    // When the status falls due; and whether an entry waits for its turn
    // (the host then calls advance() as soon as its radio has room).
    std::uint64_t status_due_ms() const;
    bool serving() const;

    // The upload NO.done was acknowledged: it joins the directory.
    void file_finished(std::uint32_t no);
    // The directory's files by upload time, and the PB list as its status
    // names it ("QQ1ABC/D", "QQ2DEF-1").
    std::vector<std::uint32_t> directory() const;
    std::vector<std::string> listed() const;
    std::vector<std::string> take_log();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qorval::sim
