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
// request() gives the next request to send, or nothing, as the request
// policy (bcast/policy.h) decides from all it was told: the directory's
// holes first, then the first files wanted that are not complete (the
// user's `get` order, then every file to us or ALL within DLMAXSIZE, by
// number), whole when nothing of one is held, else by its holes. The hole
// above the newest file (how new files are found) is asked for again only
// when the directory was last filled more than `refresh_s` ago, a time kept
// across runs; while no file of the server was ever heard, the whole
// directory is asked for after waits that double, from 10 s up to that: a
// station with nothing to ask sends nothing. A file the server no longer
// has (NO -2) is never asked for again, in later runs neither.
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
#include <span>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "bcast/directory.h"
#include "bcast/frames.h"
#include "bcast/intervals.h"
#include "bcast/policy.h"
#include "bcast/received.h"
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
    // The wanted files offered to the policy at a time.
    static constexpr std::size_t files_offered = 4;

    explicit Station(StationSettings settings);

    // Reads the state an earlier run left; what could not be read is told.
    void load(std::vector<Note>& notes);
    void heard(const ax25::Frame& frame, std::uint32_t now_ms, std::int64_t now_s,
               std::vector<Note>& notes);
    // The next request as an AX.25 UI frame to send now, if any.
    std::optional<std::vector<std::uint8_t>> request(std::uint32_t now_ms, std::int64_t now_s,
                                                     std::vector<Note>& notes);
    // How long the loop may rest before request() may have something new to
    // say without a frame heard (an answer overdue, a backoff over).
    std::uint32_t ms_to_next() const;
    // Saves what changed; false with the reason when the disk refuses.
    bool flush(std::string& why);
    bool dirty() const;

    StationView view(std::uint32_t now_ms) const;
    const bcast::Directory& directory() const { return directory_; }
    const Choices& choices() const { return choices_; }
    // How much of a file is held (0 when none of it).
    std::uint64_t held_of(std::uint32_t file_id);

private:
    // A file's bytes in its partial file, as the file being received keeps
    // them.
    class PartStore : public bcast::FileStore {
    public:
        PartFile file;
        std::string trouble;  // the last failure's reason
        bool write(std::uint32_t offset, std::span<const std::uint8_t> data) override;
        bool read(std::uint32_t offset, std::span<std::uint8_t> out) override;
        bool clear() override;
    };
    struct Partial {
        explicit Partial(std::uint32_t file_id) : file(file_id, store) {}
        PartStore store;
        bcast::Received file;
        bool dirty = false;
        std::uint64_t used = 0;  // when last used, for closing the oldest
    };

    void take_file(const bcast::FileFrame& f, std::vector<Note>& notes);
    Partial* partial(std::uint32_t file_id, std::vector<Note>& notes);
    void write_out(std::uint32_t file_id, Partial& p, std::vector<Note>& notes);
    // A file whole but wrong, its bytes dropped: told, and its ranges saved.
    void thrown_away(std::uint32_t file_id, Partial& p, std::vector<Note>& notes);
    bool save_partial(std::uint32_t file_id, Partial& p, std::string& why);
    bool wanted(std::uint32_t file_id) const;
    std::vector<std::uint32_t> wanted_files(std::size_t most) const;
    std::vector<std::uint8_t> ui(std::uint8_t pid, const std::vector<std::uint8_t>& info) const;
    std::uint32_t horizon(std::int64_t now_s) const;
    // What is left of the wait before an empty server is asked again.
    std::uint32_t empty_wait_left_ms() const;
    void drop_old(std::int64_t now_s);

    StationSettings settings_;
    bcast::Directory directory_;
    bcast::Policy policy_;
    Choices choices_;
    std::map<std::uint32_t, std::unique_ptr<Partial>> partials_;
    std::set<std::uint32_t> known_;
    bool directory_dirty_ = false, choices_dirty_ = false;
    bool refresh_asked_ = false;  // the request outstanding asks for the newest files
    // Requests for the whole directory while no file of the server was
    // heard, and when the last went; when request() last looked.
    unsigned empty_asks_ = 0;
    std::uint32_t empty_asked_ms_ = 0, looked_ms_ = 0;
    std::int64_t now_s_ = 0;  // the calendar at the last call
    std::int64_t dropped_at_ = 0;
    std::uint32_t horizon_ = 0;
    std::uint64_t frames_ = 0, completed_ = 0, uses_ = 0;
    std::optional<std::uint32_t> shown_file_;
    bool heard_once_ = false;
    std::uint32_t heard_at_ = 0;
    bool nothing_wanted_ = false;  // the last look found nothing to ask for
    std::optional<bcast::PbStatus> status_;
};

}  // namespace qorval::dl
