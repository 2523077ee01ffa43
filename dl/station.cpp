// SPDX-License-Identifier: MIT
#include "dl/station.h"

#include <algorithm>

#include "core/text.h"
#include "ftl0/pfh.h"

namespace qorval::dl {

namespace {

constexpr char held_mark[4] = {'Q', 'H', 'L', 'D'};
// The largest file a request can name: offsets are 24 bits.
constexpr std::uint32_t most_bytes = bcast::max_offset + 1;

bool passed(std::uint32_t now, std::uint32_t deadline) {
    return static_cast<std::int32_t>(now - deadline) >= 0;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::vector<std::uint8_t>& in, std::size_t at) {
    return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
           static_cast<std::uint32_t>(in[at + 2]) << 16 |
           static_cast<std::uint32_t>(in[at + 3]) << 24;
}

// The holes of a file as a request carries them: each at most 65535 bytes,
// at most max_holes of them, the first first.
std::vector<bcast::FileHole> file_holes(const std::vector<bcast::Range>& gaps) {
    std::vector<bcast::FileHole> holes;
    for (const bcast::Range& g : gaps) {
        for (std::uint64_t at = g.begin; at < g.end && holes.size() < bcast::max_holes;) {
            const std::uint64_t n = std::min<std::uint64_t>(g.end - at, 0xFFFF);
            holes.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint16_t>(n)});
            at += n;
        }
    }
    return holes;
}

// The name a header gives its file: the uploader's own file name, else the
// DOS name, else the title (a header made without a name has one).
const std::string& given_name(const PfhHeader& h) {
    if (!h.user_file_name.empty()) return h.user_file_name;
    return h.file_name.empty() ? h.title : h.file_name;
}

std::string shown_name(const PfhHeader& h) { return shown_value(given_name(h)); }

}  // namespace

Station::Station(StationSettings settings) : settings_(std::move(settings)) {}

std::uint32_t Station::horizon(std::int64_t now_s) const {
    return now_s > settings_.keep_s ? static_cast<std::uint32_t>(now_s - settings_.keep_s) : 0;
}

void Station::load(std::vector<Note>& notes) {
    if (const auto saved = read_file(directory_file)) {
        if (!directory_.load(*saved))
            notes.push_back(std::string(directory_file) +
                            " is damaged; the directory is gathered afresh.");
    }
    std::string problem;
    choices_.load(problem);
    if (!problem.empty()) notes.push_back(problem);
    for (const auto& [id, e] : directory_.entries()) known_.insert(id);
}

bool Station::wanted(std::uint32_t file_id) const {
    if (choices_.done.count(file_id) || choices_.gone.count(file_id) ||
        choices_.skip.count(file_id))
        return false;
    if (std::find(choices_.get.begin(), choices_.get.end(), file_id) != choices_.get.end())
        return true;
    const bcast::DirEntry* e = directory_.find(file_id);
    return e && e->fields.upload_time >= last_horizon_ &&
           wanted_by_default(e->fields, settings_.me.call, settings_.max_bytes);
}

std::optional<std::uint32_t> Station::next_file() const {
    for (std::uint32_t id : choices_.get)
        if (wanted(id)) return id;
    for (const auto& [id, e] : directory_.entries())
        if (wanted(id)) return id;
    return std::nullopt;
}

bool Station::nothing_to_ask(std::int64_t now_s) const {
    return directory_holes(now_s).empty() && !next_file();
}

std::vector<bcast::TimeHole> Station::directory_holes(std::int64_t now_s) const {
    std::vector<bcast::TimeHole> holes = directory_.holes(horizon(now_s), bcast::max_holes);
    const std::uint32_t filled = choices_.directory_filled;
    const bool refresh_due = filled == 0 || now_s < filled || now_s - filled >= settings_.refresh_s;
    if (!refresh_due)
        holes.erase(
            std::remove_if(holes.begin(), holes.end(),
                           [](const bcast::TimeHole& h) { return h.end == bcast::end_of_time; }),
            holes.end());
    return holes;
}

std::vector<std::uint8_t> Station::ui(std::uint8_t pid,
                                      const std::vector<std::uint8_t>& info) const {
    ax25::Frame f;
    f.destination = settings_.server;
    f.source = settings_.me;
    f.role = ax25::Role::command;
    f.type = ax25::Type::UI;
    f.has_pid = true;
    f.pid = pid;
    std::vector<std::uint8_t> out;
    ax25::encode_into(out, f, info);
    return out;
}

void Station::heard(const ax25::Frame& frame, std::uint32_t now_ms, std::int64_t now_s,
                    std::vector<Note>& notes) {
    ++frames_;
    now_s_ = now_s;
    const bcast::Heard h = bcast::classify(frame, settings_.server, settings_.me);
    switch (h.kind) {
        case bcast::Heard::Kind::other:
        case bcast::Heard::Kind::damaged: return;
        case bcast::Heard::Kind::file:
            heard_once_ = true;
            heard_at_ = now_ms;
            take_file(h.file, now_ms, notes);
            return;
        case bcast::Heard::Kind::directory: {
            heard_once_ = true;
            heard_at_ = now_ms;
            known_.insert(h.directory.file_id);
            if (directory_.take(h.directory) == bcast::Directory::Took::entry) {
                directory_dirty_ = true;
                brought_ = true;
            }
            if (state_ == State::served && asked_ == Asked::directory) last_related_ = now_ms;
            return;
        }
        case bcast::Heard::Kind::status:
            heard_once_ = true;
            heard_at_ = now_ms;
            status_ = h.status;
            on_event(Event::status, now_ms);
            return;
        case bcast::Heard::Kind::answer:
            if (h.answer.ok) {
                on_event(Event::answer_ok, now_ms);
            } else {
                if (h.answer.error == bcast::no_file && state_ == State::asked &&
                    asked_ == Asked::file)
                    notes.push_back("The server no longer has file " + hex_upper(asked_file_) +
                                    " (NO -2): not asked for again.");
                on_event(Event::answer_no, now_ms, h.answer.error);
            }
            return;
    }
}

void Station::on_event(Event e, std::uint32_t now_ms, int error) {
    const bool listed = status_ && status_->lists(settings_.me);
    switch (state_) {
        case State::free: return;
        case State::asked:
            switch (e) {
                case Event::answer_ok:
                    if (asked_ == Asked::directory && asked_top_)
                        choices_.directory_filled = static_cast<std::uint32_t>(now_s_);
                    choices_dirty_ = true;
                    backoff_ms_ = 0;
                    return enter(State::served, now_ms);
                case Event::answer_no:
                    if (error == bcast::no_file && asked_ == Asked::file) {
                        choices_.gone.insert(asked_file_);
                        choices_dirty_ = true;
                    } else {
                        back_off(now_ms);
                    }
                    return enter(State::free, now_ms);
                case Event::status:
                    // The answer was lost, but the server took the request.
                    if (listed) return enter(State::served, now_ms);
                    return;
                case Event::timeout: back_off(now_ms); return enter(State::free, now_ms);
                case Event::file_end:
                case Event::quiet: return;
            }
            return;
        case State::served:
            switch (e) {
                case Event::status:
                    if (!listed) return enter(State::free, now_ms);
                    return;
                case Event::quiet:
                    // A directory request that brought nothing new would be
                    // asked again at once: wait longer each time instead.
                    if (asked_ == Asked::directory && !brought_) back_off(now_ms);
                    return enter(State::free, now_ms);
                case Event::file_end:
                case Event::timeout: return enter(State::free, now_ms);
                case Event::answer_ok:
                case Event::answer_no: return;
            }
            return;
    }
}

void Station::back_off(std::uint32_t now_ms) {
    backoff_ms_ = backoff_ms_ == 0 ? answer_ms : std::min(backoff_ms_ * 2, backoff_most_ms);
    free_after_ = now_ms + backoff_ms_;
}

void Station::enter(State next, std::uint32_t now_ms) {
    if (next == State::free && backoff_ms_ == 0) free_after_ = now_ms;
    state_ = next;
    state_since_ = now_ms;
    last_related_ = now_ms;
}

std::uint32_t Station::ms_to_next(std::uint32_t now_ms) const {
    auto until = [now_ms](std::uint32_t deadline) {
        return passed(now_ms, deadline) ? 0u : deadline - now_ms;
    };
    switch (state_) {
        case State::asked: return until(state_since_ + answer_ms);
        case State::served:
            return std::min(until(last_related_ + quiet_ms), until(state_since_ + served_most_ms));
        case State::free: break;
    }
    return until(free_after_);
}

std::optional<std::vector<std::uint8_t>> Station::request(std::uint32_t now_ms, std::int64_t now_s,
                                                          std::vector<Note>& notes) {
    now_s_ = now_s;
    last_horizon_ = horizon(now_s);
    switch (state_) {
        case State::asked:
            if (passed(now_ms, state_since_ + answer_ms)) on_event(Event::timeout, now_ms);
            break;
        case State::served:
            if (passed(now_ms, state_since_ + served_most_ms))
                on_event(Event::timeout, now_ms);
            else if (passed(now_ms, last_related_ + quiet_ms))
                on_event(Event::quiet, now_ms);
            break;
        case State::free: break;
    }
    if (state_ != State::free || !passed(now_ms, free_after_)) return std::nullopt;
    const bool heard = heard_once_ && now_ms - heard_at_ <= settings_.heard_ms;
    if (!heard || !status_ || status_->state != bcast::PbState::list ||
        status_->lists(settings_.me))
        return std::nullopt;

    const std::vector<bcast::TimeHole> holes = directory_holes(now_s);
    if (!holes.empty()) {
        bcast::DirRequest r;
        r.holes = holes;
        asked_ = Asked::directory;
        asked_top_ = holes.front().end == bcast::end_of_time;
        brought_ = false;
        ++requests_;
        enter(State::asked, now_ms);
        return ui(bcast::pid_directory, bcast::encode_dir_request(r));
    }
    const std::optional<std::uint32_t> id = next_file();
    if (!id) return std::nullopt;
    Partial* p = partial(*id, notes);
    if (!p) return std::nullopt;
    if (p->size && p->held.covers(0, p->size)) {
        // Whole already (a run ended before it was written out): nothing to
        // ask, only the checks and the writing left.
        complete(*id, *p, notes);
        // A file that could not be written waits before the next try.
        if (partials_.count(*id) && p->held.covers(0, p->size)) back_off(now_ms);
        return std::nullopt;
    }
    bcast::FileRequest r;
    r.file_id = *id;
    if (p->held.ranges().empty()) {
        r.ask = bcast::FileAsk::start;
    } else {
        r.ask = bcast::FileAsk::holes;
        const std::uint64_t top = p->held.ranges().back().end;
        std::vector<bcast::Range> gaps = p->held.gaps(0, p->size ? p->size : top);
        if (!p->size) gaps.push_back({top, top + bcast::to_the_end});
        r.holes = file_holes(gaps);
    }
    asked_ = Asked::file;
    asked_file_ = *id;
    shown_file_ = *id;
    ++requests_;
    enter(State::asked, now_ms);
    return ui(bcast::pid_file, bcast::encode_file_request(r));
}

Station::Partial* Station::partial(std::uint32_t file_id, std::vector<Note>& notes) {
    const auto it = partials_.find(file_id);
    if (it != partials_.end()) {
        it->second->used = ++uses_;
        return it->second.get();
    }
    std::string why;
    if (partials_.size() >= open_files) {
        auto oldest = std::min_element(partials_.begin(), partials_.end(), [](auto& a, auto& b) {
            return a.second->used < b.second->used;
        });
        if (!save_partial(oldest->first, *oldest->second, why)) notes.push_back(why);
        partials_.erase(oldest);
    }
    auto p = std::make_unique<Partial>();
    if (!p->data.open(file_id, why)) {
        notes.push_back(why);
        return nullptr;
    }
    load_partial(file_id, *p);
    if (const bcast::DirEntry* e = directory_.find(file_id))
        p->size = std::min(e->fields.file_size, most_bytes);
    p->used = ++uses_;
    return partials_.emplace(file_id, std::move(p)).first->second.get();
}

bool Station::load_partial(std::uint32_t file_id, Partial& p) const {
    const auto saved = load_state(held_name(file_id), held_mark);
    if (!saved || saved->size() < 8) return false;
    const std::uint32_t size = get_u32(*saved, 0);
    const std::uint32_t n = get_u32(*saved, 4);
    if (n > (saved->size() - 8) / 8 || saved->size() != 8 + 8ull * n) return false;
    std::vector<bcast::Range> ranges(n);
    for (std::uint32_t i = 0; i < n; ++i)
        ranges[i] = {get_u32(*saved, 8 + 8 * i), get_u32(*saved, 12 + 8 * i)};
    if (!p.held.assign(std::move(ranges))) return false;
    p.size = size;
    return true;
}

bool Station::save_partial(std::uint32_t file_id, Partial& p, std::string& why) {
    if (!p.dirty) return true;
    // The bytes first: the ranges saved must never claim what the disk may
    // not hold.
    if (!p.data.sync(why)) return false;
    std::vector<std::uint8_t> out;
    put_u32(out, p.size);
    put_u32(out, static_cast<std::uint32_t>(p.held.ranges().size()));
    for (const bcast::Range& r : p.held.ranges()) {
        put_u32(out, static_cast<std::uint32_t>(r.begin));
        put_u32(out, static_cast<std::uint32_t>(r.end));
    }
    if (!save_state(held_name(file_id), held_mark, out, why)) return false;
    p.dirty = false;
    return true;
}

void Station::take_file(const bcast::FileFrame& f, std::uint32_t now_ms, std::vector<Note>& notes) {
    known_.insert(f.file_id);
    const bool ours = asked_ == Asked::file && asked_file_ == f.file_id;
    if (ours && state_ == State::served) last_related_ = now_ms;
    if (!wanted(f.file_id)) return;
    Partial* p = partial(f.file_id, notes);
    if (!p) return;
    shown_file_ = f.file_id;
    std::uint64_t end = std::uint64_t(f.offset) + f.data.size();
    if (!p->size && f.last && end <= most_bytes) p->size = static_cast<std::uint32_t>(end);
    // Servers read whole chunks past a file's end on disk; what lies past
    // the size the header gives is no part of the file.
    const std::uint64_t limit = p->size ? p->size : most_bytes;
    if (f.offset < limit && !f.data.empty()) {
        end = std::min(end, limit);
        std::string why;
        const auto data = f.data.first(static_cast<std::size_t>(end - f.offset));
        if (!p->data.write_at(f.offset, data, why)) {
            notes.push_back(why);
            return;
        }
        p->held.add(f.offset, end);
        p->dirty = true;
    }
    if (!p->size && !p->held.ranges().empty() && p->held.ranges().front().begin == 0) {
        // The file's own header tells its size once its first bytes are here.
        std::vector<std::uint8_t> head(
            std::min<std::uint64_t>(p->held.ranges().front().end, PFH_MAX_HEADER));
        if (p->data.read_at(0, head.data(), head.size()))
            if (const auto h = pfh_read_header(head)) p->size = std::min(h->file_size, most_bytes);
    }
    if (p->size && p->held.covers(0, p->size)) {
        complete(f.file_id, *p, notes);
        if (ours) on_event(Event::file_end, now_ms);
        return;
    }
    if (ours && f.last) on_event(Event::file_end, now_ms);
}

void Station::complete(std::uint32_t file_id, Partial& p, std::vector<Note>& notes) {
    const auto bytes = p.data.read_all(p.size);
    const auto h = bytes ? pfh_read_header(*bytes) : std::nullopt;
    const bool sound = h && h->file_number == file_id && h->file_size == p.size &&
                       pfh_sum(std::span(*bytes).subspan(h->length)) == h->body_checksum;
    std::string why;
    if (!sound) {
        notes.push_back("File " + hex_upper(file_id) +
                        " failed its checks when whole: its bytes are dropped and it is asked "
                        "for again.");
        p.held.clear();
        p.dirty = true;
        if (!p.data.clear(why) || !save_partial(file_id, p, why)) notes.push_back(why);
        return;
    }
    std::string placed;
    const std::string name = safe_body_name(given_name(*h), h->compression, file_id);
    if (!write_whole(pacsat_name(file_id), *bytes, why) ||
        !place_body(name, std::span(*bytes).subspan(h->length), placed, why)) {
        notes.push_back("File " + hex_upper(file_id) + " is whole but cannot be written: " + why);
        return;
    }
    choices_.done.insert(file_id);
    if (!choices_.save(why)) notes.push_back(why);
    partials_.erase(file_id);
    remove_partial(file_id);
    ++completed_;
    notes.push_back("File " + hex_upper(file_id) + " received: " + pacsat_name(file_id) + " and " +
                    shown_value(placed) + " (" + std::to_string(h->file_size) + " bytes, " +
                    shown_name(*h) + ").");
}

std::uint64_t Station::held_of(std::uint32_t file_id) const {
    if (choices_.done.count(file_id)) {
        const bcast::DirEntry* e = directory_.find(file_id);
        return e ? e->fields.file_size : 0;
    }
    const auto it = partials_.find(file_id);
    if (it != partials_.end()) return it->second->held.held_below(bcast::max_offset + 1);
    Partial p;
    return load_partial(file_id, p) ? p.held.held_below(bcast::max_offset + 1) : 0;
}

bool Station::flush(std::string& why) {
    bool ok = true;
    for (auto& [id, p] : partials_) ok = save_partial(id, *p, why) && ok;
    if (now_s_ && now_s_ - dropped_at_ >= 60) {
        dropped_at_ = now_s_;
        if (directory_.drop_old(static_cast<std::uint32_t>(now_s_), horizon(now_s_)) > 0) {
            directory_dirty_ = true;
            // What left the directory is forgotten by the choices too, so
            // they stay as small as the directory.
            for (auto it = known_.begin(); it != known_.end();)
                it = directory_.find(*it) ? std::next(it) : known_.erase(it);
            for (const std::set<std::uint32_t>* s : {&choices_.done, &choices_.gone}) {
                std::vector<std::uint32_t> old;
                for (std::uint32_t id : *s)
                    if (!directory_.find(id)) old.push_back(id);
                for (std::uint32_t id : old) choices_.forget(id);
                choices_dirty_ = choices_dirty_ || !old.empty();
            }
        }
    }
    if (directory_dirty_) {
        if (write_whole(directory_file, directory_.save(), why))
            directory_dirty_ = false;
        else
            ok = false;
    }
    if (choices_dirty_) {
        if (choices_.save(why))
            choices_dirty_ = false;
        else
            ok = false;
    }
    return ok;
}

StationView Station::view(std::uint32_t now_ms) const {
    StationView v;
    v.heard = heard_once_ && now_ms - heard_at_ <= settings_.heard_ms;
    v.status = status_;
    v.headers = directory_.entries().size();
    v.known = std::max(known_.size(), v.headers);
    v.frames = frames_;
    v.requests = requests_;
    v.completed = completed_;
    switch (state_) {
        case State::free: v.state = "free"; break;
        case State::asked: v.state = "asked"; break;
        case State::served: v.state = "served"; break;
    }
    if (!shown_file_) return v;
    v.file_id = shown_file_;
    if (const bcast::DirEntry* e = directory_.find(*shown_file_)) {
        v.file_name = shown_name(e->fields);
        v.file_size = e->fields.file_size;
    }
    const auto it = partials_.find(*shown_file_);
    if (it != partials_.end()) {
        const Partial& p = *it->second;
        if (p.size) v.file_size = p.size;
        v.file_held = p.held.held_below(bcast::max_offset + 1);
        v.file_holes = p.size ? p.held.gaps(0, p.size).size() : 0;
    } else if (choices_.done.count(*shown_file_)) {
        v.file_held = v.file_size;
    }
    return v;
}

}  // namespace qorval::dl
