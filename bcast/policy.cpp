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
    return {file.file_id(), file.nothing_held(), file.holes(holes_offered)};
}

std::vector<FileHole> joined_holes(const std::vector<FileHole>& holes, std::size_t most,
                                   std::uint32_t join_most) {
    std::vector<FileHole> out = holes;
    // The closest two first, as long as the joined hole still fits a pair
    // (a length of 0xFFFF would read as "to the end").
    while (out.size() > most) {
        std::size_t best = out.size();
        std::uint64_t best_gap = std::uint64_t(join_most) + 1;
        for (std::size_t i = 0; i + 1 < out.size(); ++i) {
            if (out[i + 1].length == to_the_end) continue;
            const std::uint64_t end = std::uint64_t(out[i].offset) + out[i].length;
            const std::uint64_t gap = out[i + 1].offset - end;
            const std::uint64_t joined =
                std::uint64_t(out[i + 1].offset) + out[i + 1].length - out[i].offset;
            if (gap < best_gap && joined < to_the_end) {
                best = i;
                best_gap = gap;
            }
        }
        if (best == out.size()) break;
        out[best].length = static_cast<std::uint16_t>(out[best + 1].offset + out[best + 1].length -
                                                      out[best].offset);
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    if (out.size() > most) out.resize(most);
    return out;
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

std::uint32_t Policy::scaled(std::uint32_t frames, std::uint32_t least, std::uint32_t most) const {
    if (frame_ms_ == 0) return most;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::max<std::uint64_t>(std::uint64_t(frames) * frame_ms_, least), most));
}

std::uint32_t Policy::answer_wait_ms() const {
    if (frame_ms_ == 0) return settings_.answer_ms;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        settings_.answer_least_ms + std::uint64_t(settings_.answer_frames) * frame_ms_,
        settings_.answer_ms));
}

std::uint32_t Policy::status_after_ms() const {
    // The time to get on the channel, and the broadcast frames the server
    // may have queued ahead of the status.
    constexpr std::uint64_t queued_frames = 4;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        settings_.answer_least_ms + queued_frames * frame_ms_, settings_.answer_ms));
}

std::uint32_t Policy::quiet_wait_ms() const {
    // The server serves its entries in turn, one frame each: with more on
    // the list, ours come further apart.
    const auto frames = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t(settings_.quiet_frames) * entries_, UINT32_MAX));
    return scaled(frames, settings_.quiet_least_ms, settings_.quiet_ms);
}

std::uint32_t Policy::backoff_first_wait_ms() const {
    return scaled(settings_.backoff_frames, settings_.backoff_least_ms, settings_.backoff_first_ms);
}

// The frame time: the gap between two broadcast frames in a run. A longer
// gap is a frame lost or the end of a run, and only nudges it up, so that
// a first gap too short (frames bunched by the TNC's line) does not hold it
// down for good.
void Policy::time_frame(std::uint32_t now) {
    constexpr std::uint32_t longest_ms = 10000;  // a frame of 256 bytes at 300 bit/s
    if (frame_before_) {
        const std::uint32_t gap = since(frame_at_, now);
        if (frame_ms_ == 0) {
            if (gap > 0 && gap <= longest_ms) frame_ms_ = gap;
        } else if (2 * std::uint64_t(gap) < 3 * std::uint64_t(frame_ms_)) {
            const std::int64_t moved = (std::int64_t(gap) - std::int64_t(frame_ms_)) / 8;
            frame_ms_ = static_cast<std::uint32_t>(std::max<std::int64_t>(1, frame_ms_ + moved));
        } else if (gap <= longest_ms) {
            frame_ms_ = std::min(longest_ms, frame_ms_ + std::max(1u, frame_ms_ / 16));
        }
    }
    frame_before_ = true;
    frame_at_ = now;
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
            q.holes = joined_holes(f.holes, max_holes, settings_.join_most);
            if (settings_.holes_twice && 2 * q.holes.size() <= max_holes) {
                q.holes.insert(q.holes.end(), q.holes.begin(), q.holes.end());
                r.passes = 2;
            }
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
    // Between two of our frames the round robin puts one of every other
    // entry; three rounds without one of ours (two of ours lost in a row
    // is rare) mean ours is over.
    if ((e.kind == Kind::file || e.kind == Kind::directory) && others_after_ > 3 * entries_ + 3)
        return true;
    switch (e.kind) {
        case Kind::file:
            if (asked_directory_ || e.file->file_id != asked_file_) return false;
            return ends_seen_ >= passes_;
        case Kind::status: return !e.status->lists(me_);
        case Kind::time:
            return since(last_frame_, e.now) >= quiet_wait_ms() ||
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
            entries_ = std::max<std::size_t>(1, e.status->entries.size() + (listed_ ? 0 : 1));
            break;
        case Kind::file:
        case Kind::directory:
            heard_ = true;
            heard_at_ = e.now;
            time_frame(e.now);
            break;
        case Kind::answer:
            heard_ = true;
            heard_at_ = e.now;
            // The server sends its answer and then the first frame of what
            // was asked back to back: the gap after it times a frame even
            // when the request brings a single one (a directory's top). The
            // gap before it is the short answer's own time, no frame's.
            frame_before_ = true;
            frame_at_ = e.now;
            break;
        default: break;
    }
    const bool ours = (e.kind == Kind::directory && asked_directory_) ||
                      (e.kind == Kind::file && !asked_directory_ && e.file->file_id == asked_file_);
    if (ours) {
        last_frame_ = e.now;
        others_after_ = 0;
        if (e.kind == Kind::file &&
            (e.file->last ||
             (asked_until_ != 0 && e.file->offset + e.file->data.size() >= asked_until_)))
            ++ends_seen_;
    } else if (e.kind == Kind::file || e.kind == Kind::directory) {
        ++others_after_;
    }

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
                    // Listed without an OK heard: the OK was lost. Not
                    // listed by a status made after the request reached the
                    // server: the request was lost, and no answer will come.
                    if (listed_)
                        change(State::served, e.now);
                    else if (since(entered_, e.now) >= status_after_ms())
                        change(State::backoff, e.now);
                    break;
                case Kind::file:
                    // Served and over before its OK came (the OK waits in
                    // the server's queue behind the broadcasts), or being
                    // served with the OK lost.
                    if (ours && entry_ended(e)) {
                        change(State::idle, e.now);
                    } else if (ours) {
                        change(State::served, e.now);
                    }
                    break;
                case Kind::directory:
                    if (ours) change(State::served, e.now);
                    break;
                case Kind::time:
                    if (since(entered_, e.now) >= answer_wait_ms()) change(State::backoff, e.now);
                    break;
                default: break;
            }
            break;
        case State::served:
            switch (e.kind) {
                case Kind::file:
                case Kind::directory:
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
                case Kind::file:
                case Kind::directory:
                    if (ours) change(State::served, e.now);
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
            others_after_ = 0;
            asked_directory_ = sent->directory;
            asked_file_ = sent->file_id;
            asked_until_ = 0;
            passes_ = sent->passes;
            ends_seen_ = 0;
            if (!sent->directory) {
                const auto q = decode_file_request(sent->info);
                if (q && q->ask == FileAsk::holes && !q->holes.empty())
                    asked_until_ = std::uint64_t(q->holes.back().offset) + q->holes.back().length;
            }
            break;
        case State::served:
            failures_ = 0;
            last_frame_ = now;
            others_after_ = 0;
            break;
        case State::backoff:
            backoff_ms_ = std::min<std::uint64_t>(std::uint64_t(backoff_first_wait_ms())
                                                      << std::min(failures_, 16u),
                                                  settings_.backoff_most_ms);
            ++failures_;
            break;
    }
    state_ = next;
    entered_ = now;
}

}  // namespace qorval::bcast
