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
//    or NO (`answer_ms`); on OK it waits while the server serves it, until
//    the entry is seen to end: a file's E frame, a frame reaching the end of
//    the last hole asked for, a status without our call, `quiet_ms` without
//    a frame of what was asked, or at most `served_most_ms` (the server
//    drops an entry after 600 s). The end of our entry, seen after a status
//    that listed us, makes that status out of date: the server takes the
//    entry off its list with the last frame, and waiting for the next status
//    would cost a status period per request;
//  - a NO -1 or no answer waits `backoff_first_ms`, doubled on every further
//    failure up to `backoff_most_ms`; a status that lists us meanwhile means
//    the request was taken after all;
//  - after NO -2 that file is never asked for again.
// What it asks for: the directory's holes first (newest first, at most 27
// pairs) when a header is missing below the newest, or the directory is
// empty, or a refresh of its top (the hole above the newest file, the way
// new files are found) is due; then the wanted files in the user's order,
// whole (start) when nothing of one is held, else its holes. A station with
// nothing to ask sends nothing.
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
};

struct FileWant {
    std::uint32_t file_id = 0;
    bool nothing_held = true;
    std::vector<FileHole> holes;  // ascending; empty and something held: complete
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
// What is wanted of a file being received.
FileWant file_want(const Received& file);

struct Request {
    std::uint8_t pid = pid_directory;
    std::vector<std::uint8_t> info;
    bool directory = false;
    std::uint32_t file_id = 0;  // of a file request
    bool refresh = false;       // a directory request for its top alone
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
    std::set<std::uint32_t> refused_;
    std::uint32_t sent_ = 0;
};

const char* state_name(Policy::State state);

}  // namespace qorval::bcast
