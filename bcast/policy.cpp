// SPDX-License-Identifier: MIT
#include "bcast/policy.h"

#include <algorithm>

namespace qorval::bcast {

void directory_wants(const Directory& directory, std::uint32_t horizon, Wants& wants) {
    wants.directory = directory.holes(horizon);
    std::uint32_t newest = 0;
    for (const auto& [id, e] : directory.entries()) newest = std::max(newest, e.fields.upload_time);
    const bool only_top = wants.directory.size() == 1 && wants.directory[0].end == end_of_time &&
                          wants.directory[0].start > newest;
    wants.directory_missing =
        !wants.directory.empty() && (directory.entries().empty() || !only_top);
}

FileWant file_want(const Received& file) {
    return {file.file_id(), file.nothing_held(), file.holes()};
}

const char* state_name(Policy::State state) {
    switch (state) {
        case Policy::State::idle: return "idle";
        case Policy::State::asking: return "asking";
        case Policy::State::served: return "served";
        case Policy::State::backoff: return "backoff";
    }
    return "?";
}

Policy::Policy(const PolicySettings& settings, const ax25::Address& me)
    : settings_(settings), me_(me) {}

void Policy::heard_status(const PbStatus& status, std::uint32_t now_ms) {
    on({Kind::status, now_ms, &status});
}

void Policy::heard_file(const FileFrame& frame, std::uint32_t now_ms) {
    Event e{Kind::file, now_ms};
    e.file = &frame;
    on(e);
}

void Policy::heard_directory(const DirFrame&, std::uint32_t now_ms) {
    on({Kind::directory, now_ms});
}

void Policy::heard_answer(const Answer& answer, std::uint32_t now_ms) {
    // An answer names the station it is for; one for another SSID is not ours.
    const auto to = ax25::parse_address(answer.call);
    if (!to || !(*to == me_)) return;
    Event e{Kind::answer, now_ms};
    e.answer = &answer;
    on(e);
}

std::optional<Request> Policy::next(const Wants& wants, std::uint32_t now_ms) {
    on({Kind::time, now_ms});
    if (!may_send(now_ms)) return std::nullopt;
    auto request = choose(wants);
    if (!request) return std::nullopt;
    Event e{Kind::sent, now_ms};
    e.request = &*request;
    on(e);
    return request;
}

bool Policy::may_send(std::uint32_t now) const {
    return state_ == State::idle && heard_ && since(heard_at_, now) <= settings_.heard_within_ms &&
           pb_ == PbState::list && !listed_;
}

std::optional<Request> Policy::choose(const Wants& wants) const {
    Request r;
    if (!wants.directory.empty() && (wants.directory_missing || wants.refresh_due)) {
        DirRequest d;
        const std::size_t n = wants.directory_missing ? max_holes : 1;
        d.holes.assign(wants.directory.begin(),
                       wants.directory.begin() +
                           static_cast<std::ptrdiff_t>(std::min(n, wants.directory.size())));
        r.pid = pid_directory;
        r.info = encode_dir_request(d);
        r.directory = true;
        r.refresh = !wants.directory_missing;
        return r;
    }
    for (const FileWant& f : wants.files) {
        if (refused(f.file_id) || (!f.nothing_held && f.holes.empty())) continue;
        FileRequest q;
        q.file_id = f.file_id;
        if (f.nothing_held) {
            q.ask = FileAsk::start;
        } else {
            q.ask = FileAsk::holes;
            q.holes.assign(f.holes.begin(), f.holes.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                  max_holes, f.holes.size())));
        }
        r.pid = pid_file;
        r.info = encode_file_request(q);
        r.file_id = f.file_id;
        return r;
    }
    return std::nullopt;
}

// Whether what we asked for is seen to be over: the server takes an entry
// off its list as its last frame goes out.
bool Policy::entry_ended(const Event& e) const {
    switch (e.kind) {
        case Kind::file:
            if (asked_directory_ || e.file->file_id != asked_file_) return false;
            return e.file->last ||
                   (asked_until_ != 0 && e.file->offset + e.file->data.size() >= asked_until_);
        case Kind::status: return !e.status->lists(me_);
        case Kind::time:
            return since(last_frame_, e.now) >= settings_.quiet_ms ||
                   since(entered_, e.now) >= settings_.served_most_ms;
        default: return false;
    }
}

void Policy::on(const Event& e) {
    // What is heard is noted in every state.
    switch (e.kind) {
        case Kind::status:
            heard_ = true;
            heard_at_ = e.now;
            pb_ = e.status->state;
            listed_ = e.status->lists(me_);
            break;
        case Kind::file:
        case Kind::directory:
        case Kind::answer:
            heard_ = true;
            heard_at_ = e.now;
            break;
        default: break;
    }
    const bool ours = (e.kind == Kind::directory && asked_directory_) ||
                      (e.kind == Kind::file && !asked_directory_ && e.file->file_id == asked_file_);
    if (ours) last_frame_ = e.now;

    switch (state_) {
        case State::idle:
            switch (e.kind) {
                case Kind::sent: change(State::asking, e.now, e.request); break;
                default: break;
            }
            break;
        case State::asking:
            switch (e.kind) {
                case Kind::answer:
                    if (e.answer->ok) {
                        change(State::served, e.now);
                    } else if (e.answer->error == no_file && !asked_directory_) {
                        refused_.insert(asked_file_);
                        change(State::idle, e.now);
                    } else {
                        change(State::backoff, e.now);
                    }
                    break;
                case Kind::status:
                    // Listed without an OK heard: the OK was lost.
                    if (listed_) change(State::served, e.now);
                    break;
                case Kind::file:
                    // Served and over before its OK came (the OK waits in
                    // the server's queue behind the broadcasts).
                    if (entry_ended(e)) change(State::idle, e.now);
                    break;
                case Kind::time:
                    if (since(entered_, e.now) >= settings_.answer_ms)
                        change(State::backoff, e.now);
                    break;
                default: break;
            }
            break;
        case State::served:
            switch (e.kind) {
                case Kind::file:
                case Kind::status:
                case Kind::time:
                    if (entry_ended(e)) change(State::idle, e.now);
                    break;
                default: break;
            }
            break;
        case State::backoff:
            switch (e.kind) {
                case Kind::answer:
                    if (e.answer->ok) change(State::served, e.now);
                    break;
                case Kind::status:
                    if (listed_) change(State::served, e.now);
                    break;
                case Kind::time:
                    if (since(entered_, e.now) >= backoff_ms_) change(State::idle, e.now);
                    break;
                default: break;
            }
            break;
    }
}

void Policy::change(State next, std::uint32_t now, const Request* sent) {
    switch (next) {
        case State::idle:
            // Our entry is over: a status that listed us is out of date.
            if (state_ == State::served || state_ == State::asking) listed_ = false;
            break;
        case State::asking:
            ++sent_;
            asked_directory_ = sent->directory;
            asked_file_ = sent->file_id;
            asked_until_ = 0;
            if (!sent->directory) {
                const auto q = decode_file_request(sent->info);
                if (q && q->ask == FileAsk::holes && !q->holes.empty())
                    asked_until_ = std::uint64_t(q->holes.back().offset) + q->holes.back().length;
            }
            break;
        case State::served:
            failures_ = 0;
            last_frame_ = now;
            break;
        case State::backoff:
            backoff_ms_ = std::min<std::uint64_t>(std::uint64_t(settings_.backoff_first_ms)
                                                      << std::min(failures_, 16u),
                                                  settings_.backoff_most_ms);
            ++failures_;
            break;
    }
    state_ = next;
    entered_ = now;
}

}  // namespace qorval::bcast
