// SPDX-License-Identifier: MIT
// When a station sends which request: the piece that is told the time and
// everything heard from the server (its PB status, its broadcasts, its OK
// and NO), and is asked, with what is wanted, for the next request to send
// or nothing.
//
// It keeps the server's rules: a station on the PB list is refused (NO -1,
// or no answer at all to a hole list), so
//  - it sends only while the server is heard (a status, a broadcast or an
//    answer within `heard_within_ms`), never while the last status says
//    PBFULL or PBSHUT or lists our call;
//  - one request is outstanding at a time: after a request it waits for OK
//    or NO; on OK (or frames of what it asked for, when the OK was lost) it
//    waits while the server serves it, until the entry is seen to end: a
//    file's E frame, a frame reaching the end of the last hole asked for, a
//    status without our call, a run of frames for others longer than the
//    server's round robin would put between two of ours, a quiet spell
//    without a frame of what was asked, or at most `served_most_ms` (the
//    server drops an entry after 600 s). The end of our entry, seen after a
//    status that listed us, makes that status out of date: the server takes
//    the entry off its list with the last frame, and waiting for the next
//    status would cost a status period per request;
//  - a NO -1 or no answer backs off, doubled on every further failure up
//    to `backoff_most_ms`; an OK, a status that lists us or frames of what
//    was asked meanwhile mean the request was taken after all. A status
//    that does not list us, made after the request reached the server (at
//    least `answer_least_ms` and four frame times after it), says the
//    request was lost: the wait for an answer ends there;
//  - after NO -2 that file is never asked for again.
// Its waits go by the frame time heard (the gap between broadcast frames in
// a run, as the server sends them back to back): fixed waits of tens of
// seconds would dwarf a whole file at 9600 bit/s. The wait for an answer is
// `answer_least_ms` (the time to get on the channel) and `answer_frames`
// frame times (the answer queues behind the broadcasts already handed to
// the server's TNC); the gap from an answer to the frame after it times a
// frame as well; a quiet spell is `quiet_frames` frame times for every
// entry on the list, at least `quiet_least_ms`; the first backoff is
// `backoff_frames` frame times, at least `backoff_least_ms`. Until a frame
// time is heard, and as their ceiling, the waits are `answer_ms`,
// `quiet_ms` and `backoff_first_ms`.
// What it asks for: the directory's holes first (newest first, at most 27
// pairs) when a header is missing below the newest, or the directory is
// empty, or a refresh of its top (the hole above the newest file, the way
// new files are found) is due; then the wanted files in the user's order,
// whole (start) when nothing of one is held, else its holes. A file with
// more holes than a request holds has the holes closest together joined
// (up to `join_most` bytes between them, sent again) so that one request
// asks for all of them: a few frames again cost less than another request
// and its answer. Holes few enough to fit twice are asked for twice over
// (the server sends overlapping holes again): a frame lost on both passes
// is rare, so the file seldom needs yet another request; the entry's end
// is then the second pass's last frame.
//
// State machine: idle -> asking (request sent) -> served (OK) -> idle;
// asking -> backoff (NO -1, no answer) -> idle; every change of state is
// made in on(), a switch on the state, then on the event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "ax25/frame.h"
#include "bcast/directory.h"
#include "bcast/frames.h"
#include "bcast/received.h"

namespace qorval::bcast {

struct PolicySettings {
    std::uint32_t heard_within_ms = 65000;  // two status periods: one lost status is no silence
    std::uint32_t answer_ms = 30000;        // OK came up to 21 s late at 1200 bit/s
    std::uint32_t quiet_ms = 20000;
    std::uint32_t served_most_ms = 630000;
    std::uint32_t backoff_first_ms = 15000;
    std::uint32_t backoff_most_ms = 240000;
    std::uint32_t answer_least_ms = 3000;
    std::uint32_t answer_frames = 8;
    std::uint32_t quiet_least_ms = 1500;
    std::uint32_t quiet_frames = 12;
    std::uint32_t backoff_least_ms = 2000;
    std::uint32_t backoff_frames = 16;
    std::uint32_t join_most = 8 * file_chunk;
    bool holes_twice = true;
};

struct FileWant {
    std::uint32_t file_id = 0;
    bool nothing_held = true;
    std::vector<FileHole> holes;  // ascending, more than a request holds, if there are;
                                  // empty and something held: complete
};

struct Wants {
    std::vector<TimeHole> directory;  // newest first
    bool directory_missing = false;   // a hole below the newest header, or no header at all
    bool refresh_due = false;         // the top hole is to be asked for again
    std::vector<FileWant> files;      // in the user's order
};

// The directory part of Wants from a directory and the oldest time of
// interest.
void directory_wants(const Directory& directory, std::uint32_t horizon, Wants& wants);
// What is wanted of a file being received (more holes than a request
// holds, for joining).
FileWant file_want(const Received& file);
// How many of a file's holes a want offers the policy.
inline constexpr std::size_t holes_offered = 4 * max_holes;
// `holes` (ascending) in at most `most` pairs: the closest ones joined
// while the bytes between are at most `join_most`, then the first `most`.
std::vector<FileHole> joined_holes(const std::vector<FileHole>& holes, std::size_t most,
                                   std::uint32_t join_most);

struct Request {
    std::uint8_t pid = pid_directory;
    std::vector<std::uint8_t> info;
    bool directory = false;
    std::uint32_t file_id = 0;  // of a file request
    bool refresh = false;       // a directory request for its top alone
    unsigned passes = 1;        // its holes asked for this many times over
};

class Policy {
public:
    enum class State { idle, asking, served, backoff };

    Policy(const PolicySettings& settings, const ax25::Address& me);

    void heard_status(const PbStatus& status, std::uint32_t now_ms);
    void heard_file(const FileFrame& frame, std::uint32_t now_ms);
    void heard_directory(const DirFrame& frame, std::uint32_t now_ms);
    void heard_answer(const Answer& answer, std::uint32_t now_ms);
    // The request to send now (taken as sent), or nothing.
    std::optional<Request> next(const Wants& wants, std::uint32_t now_ms);

    State state() const { return state_; }
    bool refused(std::uint32_t file_id) const { return refused_.count(file_id) != 0; }
    const std::set<std::uint32_t>& refused_files() const { return refused_; }
    void refuse(std::uint32_t file_id) { refused_.insert(file_id); }
    std::uint32_t requests_sent() const { return sent_; }
    // The frame time heard (0: none yet), and the waits it gives.
    std::uint32_t frame_ms() const { return frame_ms_; }
    std::uint32_t answer_wait_ms() const;
    // How long after a request a status must come to show whether the
    // server took it.
    std::uint32_t status_after_ms() const;
    std::uint32_t quiet_wait_ms() const;
    std::uint32_t backoff_first_wait_ms() const;

private:
    enum class Kind { status, file, directory, answer, time, sent };
    struct Event {
        Kind kind;
        std::uint32_t now;
        const PbStatus* status = nullptr;
        const FileFrame* file = nullptr;
        const Answer* answer = nullptr;
        const Request* request = nullptr;
    };
    void on(const Event& e);
    void change(State next, std::uint32_t now, const Request* sent = nullptr);
    bool entry_ended(const Event& e) const;
    bool may_send(std::uint32_t now) const;
    std::optional<Request> choose(const Wants& wants) const;
    std::uint32_t since(std::uint32_t t, std::uint32_t now) const { return now - t; }

    PolicySettings settings_;
    ax25::Address me_;
    State state_ = State::idle;
    std::uint32_t entered_ = 0;     // when the state was entered
    std::uint32_t last_frame_ = 0;  // the last frame of what was asked for
    void time_frame(std::uint32_t now);
    std::uint32_t scaled(std::uint32_t frames, std::uint32_t least, std::uint32_t most) const;

    std::uint32_t frame_ms_ = 0;
    bool frame_before_ = false;
    std::uint32_t frame_at_ = 0;      // the last broadcast frame heard
    std::uint32_t others_after_ = 0;  // frames for others since the last of ours
    std::size_t entries_ = 1;         // on the list at the last status, we counted in
    bool heard_ = false;
    std::uint32_t heard_at_ = 0;
    PbState pb_ = PbState::list;
    bool listed_ = false;
    unsigned failures_ = 0;
    std::uint32_t backoff_ms_ = 0;
    // What is outstanding.
    bool asked_directory_ = false;
    std::uint32_t asked_file_ = 0;
    std::uint64_t asked_until_ = 0;  // the end of the last hole asked for; 0: the file's end
    unsigned passes_ = 1;            // how many times the holes were asked for
    unsigned ends_seen_ = 0;         // frames of ours reaching their end
    std::set<std::uint32_t> refused_;
    std::uint32_t sent_ = 0;
};

const char* state_name(Policy::State state);

}  // namespace qorval::bcast
