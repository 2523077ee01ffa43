// SPDX-License-Identifier: MIT
// The download station: what it makes of every frame heard, what it asks
// the server for and when, and its state on disk (dl/store.h).
//
// heard() takes every frame the TNC passes. The server's directory
// broadcasts go to the directory (bcast/directory.h), whoever asked for
// them; its file broadcasts of a file we want are written where they belong
// in that file's partial file, and the byte ranges held noted. Once a file
// holds [0, file_size) it is checked (its header whole and sound, its size
// and its body checksum as the header says); a file that fails loses its
// bytes and is asked for whole again, one that passes is written out
// (store.h) and counted done. The PB status says who the server serves.
//
// request() gives the next request to send, or nothing. The rules, as a
// state machine (a switch on the state, then on the event, every change of
// state in enter()):
//  - free: nothing outstanding. A request may go when the server was heard
//    within DLHEARD seconds, its last status is PBLIST and does not list us,
//    and the backoff has passed. First the directory's holes (newest first,
//    at most 27 pairs), the hole above the newest file only when the
//    directory was last filled more than `refresh_s` ago; then the first
//    file wanted that is not complete (the user's `get` order, then every
//    file to us or ALL within DLMAXSIZE by number): whole when nothing of
//    it is held, else its holes. Nothing to ask: nothing sent.
//  - asked: one request outstanding, until OK (served), NO (free; NO -2
//    marks the file gone for good, any other NO backs off) or no answer
//    within the answer time (free, backing off: 25 s doubled to at most
//    200 s).
//  - served: the server has us on its list. It ends (free) when a status
//    no longer lists us, when the file's last frame (E) or its last missing
//    byte arrives, after a quiet spell of the frames asked for (8 s), and
//    at the latest after 600 s, the server's own limit.
//
// Saving: the directory, the choices and each partial file's ranges are
// saved by flush() (every 2 s in the loop, and at the end), the partial
// files' data synced before the ranges that claim them. A completed file is
// written out at once.
//
// Memory: the directory bounds itself; at most `open_files` partial files
// are open at once (the others wait on disk); ranges are bounded sets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "bcast/directory.h"
#include "bcast/frames.h"
#include "bcast/intervals.h"
#include "dl/choices.h"
#include "dl/store.h"

namespace qorval::dl {

struct StationSettings {
    ax25::Address me;      // MYCALL
    ax25::Address server;  // BCASTCALL
    std::uint32_t max_bytes = 200 * 1024;
    std::uint32_t heard_ms = 30000;
    std::uint32_t keep_s = 30 * 86400;
    std::uint32_t refresh_s = 1800;
};

// What the screen shows of the station.
struct StationView {
    bool heard = false;  // the server heard within DLHEARD
    std::optional<bcast::PbStatus> status;
    std::size_t headers = 0, known = 0;  // headers held, file numbers known
    std::uint64_t frames = 0, requests = 0, completed = 0;
    // The file asked for or being received last.
    std::optional<std::uint32_t> file_id;
    std::string file_name;
    std::uint32_t file_size = 0;  // 0: not known yet
    std::uint64_t file_held = 0;
    std::size_t file_holes = 0;
    const char* state = "";
};

// Something to tell the operator and the log.
using Note = std::string;

class Station {
public:
    static constexpr std::size_t open_files = 8;
    static constexpr std::uint32_t answer_ms = 25000;
    static constexpr std::uint32_t backoff_most_ms = 200000;
    static constexpr std::uint32_t quiet_ms = 8000;
    static constexpr std::uint32_t served_most_ms = 600000;

    explicit Station(StationSettings settings);

    // Reads the state an earlier run left; what could not be read is told.
    void load(std::vector<Note>& notes);
    void heard(const ax25::Frame& frame, std::uint32_t now_ms, std::int64_t now_s,
               std::vector<Note>& notes);
    // The next request as an AX.25 UI frame to send now, if any.
    std::optional<std::vector<std::uint8_t>> request(std::uint32_t now_ms, std::int64_t now_s,
                                                     std::vector<Note>& notes);
    // How long until request() may have something new to say without a frame
    // heard (a timeout, the backoff, the heard window closing).
    std::uint32_t ms_to_next(std::uint32_t now_ms) const;
    // Saves what changed; false with the reason when the disk refuses.
    bool flush(std::string& why);

    StationView view(std::uint32_t now_ms) const;
    const bcast::Directory& directory() const { return directory_; }
    const Choices& choices() const { return choices_; }
    // How much of a file is held (0 when none of it).
    std::uint64_t held_of(std::uint32_t file_id) const;
    // Whether nothing is left to ask for (the request rules aside).
    bool nothing_to_ask(std::int64_t now_s) const;

private:
    enum class State { free, asked, served };
    enum class Event { answer_ok, answer_no, status, file_end, quiet, timeout };
    enum class Asked { directory, file };

    struct Partial {
        PartFile data;
        bcast::Intervals held{512};
        std::uint32_t size = 0;  // 0: not known yet
        bool dirty = false;
        std::uint64_t used = 0;  // when last written, for closing the oldest
    };

    void enter(State next, std::uint32_t now_ms);
    void back_off(std::uint32_t now_ms);
    void on_event(Event e, std::uint32_t now_ms, int error = 0);
    void take_file(const bcast::FileFrame& f, std::uint32_t now_ms, std::vector<Note>& notes);
    Partial* partial(std::uint32_t file_id, std::vector<Note>& notes);
    void complete(std::uint32_t file_id, Partial& p, std::vector<Note>& notes);
    bool save_partial(std::uint32_t file_id, Partial& p, std::string& why);
    bool load_partial(std::uint32_t file_id, Partial& p) const;
    bool wanted(std::uint32_t file_id) const;
    std::optional<std::uint32_t> next_file() const;
    std::vector<bcast::TimeHole> directory_holes(std::int64_t now_s) const;
    std::vector<std::uint8_t> ui(std::uint8_t pid, const std::vector<std::uint8_t>& info) const;
    std::uint32_t horizon(std::int64_t now_s) const;

    StationSettings settings_;
    bcast::Directory directory_;
    Choices choices_;
    std::map<std::uint32_t, std::unique_ptr<Partial>> partials_;
    std::set<std::uint32_t> known_;
    bool directory_dirty_ = false, choices_dirty_ = false;

    State state_ = State::free;
    Asked asked_ = Asked::directory;
    std::uint32_t asked_file_ = 0;
    std::uint32_t state_since_ = 0;   // ms when the state was entered
    std::uint32_t last_related_ = 0;  // ms of the last frame of what was asked
    std::uint32_t backoff_ms_ = 0;    // the wait before the next request after a failure
    std::uint32_t free_after_ = 0;    // ms: no request before this
    bool heard_once_ = false;
    std::uint32_t heard_at_ = 0;
    std::optional<bcast::PbStatus> status_;
    std::uint64_t frames_ = 0, requests_ = 0, completed_ = 0, uses_ = 0;
    std::optional<std::uint32_t> shown_file_;
    std::int64_t now_s_ = 0;       // the calendar at the last call
    std::int64_t dropped_at_ = 0;  // when old entries were last dropped
    std::uint32_t last_horizon_ = 0;
    bool asked_top_ = false;  // the directory request asked for the newest files
    bool brought_ = false;    // it brought a header
};

}  // namespace qorval::dl
