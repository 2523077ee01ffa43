// SPDX-License-Identifier: MIT
#include "dl/station.h"

#include <algorithm>

#include "core/text.h"
#include "ftl0/pfh.h"

namespace qorval::dl {

namespace {

// The name a header gives its file: the uploader's own file name, else the
// DOS name, else the title (a header made without a name has one).
const std::string& given_name(const PfhHeader& h) {
    if (!h.user_file_name.empty()) return h.user_file_name;
    return h.file_name.empty() ? h.title : h.file_name;
}

std::string shown_name(const PfhHeader& h) { return shown_value(given_name(h)); }

bcast::PolicySettings policy_settings(const StationSettings& s) {
    bcast::PolicySettings p;
    p.heard_within_ms = s.heard_ms;
    return p;
}

// What a partial file holds of [offset, offset + out.size()); false only
// when the OS cannot read it. Bytes past its end were lost from the disk
// (the file cut short, or gone and made again): read as zeros, they fail
// the file's checks and it is asked for again, where a read refused would
// leave it held whole and never complete.
bool read_held(const PartFile& file, std::uint32_t offset, std::span<std::uint8_t> out) {
    const auto got = file.read_upto(offset, out.data(), out.size());
    if (!got) return false;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(*got), out.end(), std::uint8_t{0});
    return true;
}

// A partial file looked at and never changed: a station at work may own
// it. A file found wrong is thrown away only by the run that holds it.
class LookingStore : public bcast::FileStore {
public:
    explicit LookingStore(const PartFile& file) : file_(file) {}
    bool write(std::uint32_t, std::span<const std::uint8_t>) override { return false; }
    bool read(std::uint32_t offset, std::span<std::uint8_t> out) override {
        return read_held(file_, offset, out);
    }
    bool clear() override { return false; }

private:
    const PartFile& file_;
};

// The policy's waits go by the frame time, down to a second and a half at
// 9600 bit/s; a look every half second keeps a wait from growing by much,
// and costs nothing while the station waits for a server it does not hear.
constexpr std::uint32_t policy_look_ms = 500;

// The first wait before a server that showed no file is asked again.
constexpr std::uint64_t empty_wait_first_ms = 10000;

}  // namespace

bool Station::PartStore::write(std::uint32_t offset, std::span<const std::uint8_t> data) {
    return file.write_at(offset, data, trouble);
}

bool Station::PartStore::read(std::uint32_t offset, std::span<std::uint8_t> out) {
    if (read_held(file, offset, out)) return true;
    trouble = "cannot read " + part_name(file.file_id());
    return false;
}

bool Station::PartStore::clear() { return file.clear(trouble); }

Station::Station(StationSettings settings)
    : settings_(std::move(settings)), policy_(policy_settings(settings_), settings_.me) {}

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
    for (std::uint32_t id : choices_.gone) policy_.refuse(id);
    for (const auto& [id, e] : directory_.entries()) known_.insert(id);
}

bool Station::wanted(std::uint32_t file_id) const {
    if (choices_.done.count(file_id) || choices_.gone.count(file_id) ||
        choices_.skip.count(file_id))
        return false;
    if (std::find(choices_.get.begin(), choices_.get.end(), file_id) != choices_.get.end())
        return true;
    const bcast::DirEntry* e = directory_.find(file_id);
    return e && e->fields.upload_time >= horizon_ &&
           wanted_by_default(e->fields, settings_.me.call, settings_.max_bytes);
}

std::vector<std::uint32_t> Station::wanted_files(std::size_t most) const {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id : choices_.get)
        if (ids.size() < most && wanted(id)) ids.push_back(id);
    for (const auto& [id, e] : directory_.entries())
        if (ids.size() < most && wanted(id) && std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    return ids;
}

std::vector<std::uint8_t> Station::ui(std::uint8_t pid,
                                      const std::vector<std::uint8_t>& info) const {
    return ax25::encode_ui(settings_.me, settings_.server, info, pid);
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
            policy_.heard_file(h.file, now_ms);
            take_file(h.file, notes);
            return;
        case bcast::Heard::Kind::directory: {
            heard_once_ = true;
            heard_at_ = now_ms;
            policy_.heard_directory(h.directory, now_ms);
            known_.insert(h.directory.file_id);
            if (directory_.take(h.directory) != bcast::Directory::Took::entry) return;
            directory_dirty_ = true;
            // A file on its way learns its size from the header.
            const auto it = partials_.find(h.directory.file_id);
            const bcast::DirEntry* e = directory_.find(h.directory.file_id);
            if (it != partials_.end() && e) {
                Partial& p = *it->second;
                const unsigned failures = p.file.failures();
                // A size smaller than was thought may show it whole: checked
                // now, and either written out or thrown away.
                p.file.know_header(e->fields);
                if (p.file.complete())
                    write_out(it->first, p, notes);
                else if (p.file.failures() != failures)
                    thrown_away(it->first, p, notes);
            }
            return;
        }
        case bcast::Heard::Kind::status:
            heard_once_ = true;
            heard_at_ = now_ms;
            status_ = h.status;
            policy_.heard_status(h.status, now_ms);
            return;
        case bcast::Heard::Kind::answer: {
            const std::set<std::uint32_t> refused_before = policy_.refused_files();
            policy_.heard_answer(h.answer, now_ms);
            if (h.answer.ok && refresh_asked_) {
                choices_.directory_filled = static_cast<std::uint32_t>(now_s);
                choices_dirty_ = true;
            }
            refresh_asked_ = false;
            for (std::uint32_t id : policy_.refused_files()) {
                if (refused_before.count(id)) continue;
                choices_.gone.insert(id);
                choices_dirty_ = true;
                notes.push_back("The server no longer has file " + hex_upper(id) +
                                " (NO -2): not asked for again.");
            }
            return;
        }
    }
}

std::uint32_t Station::empty_wait_left_ms() const {
    if (empty_asks_ == 0) return 0;
    const std::uint64_t wait = std::min<std::uint64_t>(
        std::uint64_t{settings_.refresh_s} * 1000,
        std::uint64_t{empty_wait_first_ms} << std::min(empty_asks_ - 1, 16u));
    const std::uint32_t since = looked_ms_ - empty_asked_ms_;
    return since >= wait ? 0 : static_cast<std::uint32_t>(wait - since);
}

std::uint32_t Station::ms_to_next() const {
    const bool idle = policy_.state() == bcast::Policy::State::idle;
    if (!idle || (heard_once_ && !nothing_wanted_)) return policy_look_ms;
    // Nothing to ask for until a wait for an empty server ends, if one runs.
    const std::uint32_t left = heard_once_ ? empty_wait_left_ms() : 0;
    return left > 0 ? left : UINT32_MAX;
}

std::optional<std::vector<std::uint8_t>> Station::request(std::uint32_t now_ms, std::int64_t now_s,
                                                          std::vector<Note>& notes) {
    now_s_ = now_s;
    horizon_ = horizon(now_s);
    if (policy_.state() != bcast::Policy::State::idle) {
        // Only its timers can move it on; what is wanted matters once it is
        // idle, and costs a look at the directory and the files to make.
        static_cast<void>(policy_.next(bcast::Wants{}, now_ms));
        if (policy_.state() != bcast::Policy::State::idle) return std::nullopt;
    }
    bcast::Wants wants;
    bcast::directory_wants(directory_, horizon_, wants);
    const std::uint32_t filled = choices_.directory_filled;
    wants.refresh_due = filled == 0 || now_s < filled || now_s - filled >= settings_.refresh_s;
    // While no file of the server was ever heard, it may hold none: each
    // request for its whole directory then waits twice as long as the one
    // before, up to the refresh's wait (a frame lost costs a short wait, an
    // empty server a request now and then, not one at every entry's end).
    const bool nothing_known = directory_.entries().empty() && known_.empty();
    if (!nothing_known) empty_asks_ = 0;
    looked_ms_ = now_ms;
    if (empty_wait_left_ms() > 0) wants.directory_missing = wants.refresh_due = false;
    for (std::uint32_t id : wanted_files(files_offered)) {
        Partial* p = partial(id, notes);
        if (!p) continue;
        if (p->file.complete()) {
            // Whole already (a run ended before it was written out).
            write_out(id, *p, notes);
            continue;
        }
        wants.files.push_back(bcast::file_want(p->file));
    }
    const std::optional<bcast::Request> r = policy_.next(wants, now_ms);
    nothing_wanted_ = !r && wants.files.empty() &&
                      (wants.directory.empty() || !(wants.directory_missing || wants.refresh_due));
    if (!r) return std::nullopt;
    if (r->directory && nothing_known) {
        ++empty_asks_;
        empty_asked_ms_ = now_ms;
    }
    refresh_asked_ =
        r->directory && (r->refresh || (!wants.directory.empty() &&
                                        wants.directory.front().end == bcast::end_of_time));
    if (!r->directory) shown_file_ = r->file_id;
    return ui(r->pid, r->info);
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
    auto p = std::make_unique<Partial>(file_id);
    if (!p->store.file.open(file_id, why)) {
        notes.push_back(why);
        return nullptr;
    }
    // What was saved is checked again as it is loaded, and so is a file the
    // directory's size shows whole: one that fails is thrown away.
    auto checked = bcast::Received::Took::nothing;
    if (const auto saved = read_file(held_name(file_id))) p->file.load(*saved, &checked);
    const unsigned failures = p->file.failures();
    if (const bcast::DirEntry* e = directory_.find(file_id)) p->file.know_header(e->fields);
    p->used = ++uses_;
    Partial* opened = partials_.emplace(file_id, std::move(p)).first->second.get();
    if (checked == bcast::Received::Took::failed || opened->file.failures() != failures)
        thrown_away(file_id, *opened, notes);
    return opened;
}

bool Station::save_partial(std::uint32_t, Partial& p, std::string& why) {
    if (!p.dirty) return true;
    // The bytes first: the ranges saved must never claim what the disk may
    // not hold.
    if (!p.store.file.sync(why)) return false;
    if (!write_whole(held_name(p.file.file_id()), p.file.save(), why)) return false;
    p.dirty = false;
    return true;
}

void Station::take_file(const bcast::FileFrame& f, std::vector<Note>& notes) {
    known_.insert(f.file_id);
    if (!wanted(f.file_id)) return;
    Partial* p = partial(f.file_id, notes);
    if (!p) return;
    shown_file_ = f.file_id;
    switch (p->file.take(f)) {
        case bcast::Received::Took::nothing: return;
        case bcast::Received::Took::data: p->dirty = true; return;
        case bcast::Received::Took::complete: return write_out(f.file_id, *p, notes);
        case bcast::Received::Took::failed: return thrown_away(f.file_id, *p, notes);
        case bcast::Received::Took::store:
            notes.push_back("File " + hex_upper(f.file_id) + ": " + p->store.trouble);
            return;
    }
}

void Station::thrown_away(std::uint32_t file_id, Partial& p, std::vector<Note>& notes) {
    notes.push_back("File " + hex_upper(file_id) +
                    " failed its checks when whole: its bytes are dropped and it is "
                    "asked for again.");
    // Saved at once: the ranges on disk must not claim the bytes just
    // dropped from its partial file, whenever the run ends.
    p.dirty = true;
    std::string why;
    if (!save_partial(file_id, p, why)) notes.push_back(why);
}

void Station::write_out(std::uint32_t file_id, Partial& p, std::vector<Note>& notes) {
    const std::uint32_t size = p.file.size().value_or(0);
    const auto bytes = p.store.file.read_all(size);
    const std::optional<PfhHeader>& h = p.file.header();
    std::string why, placed;
    if (!bytes || !h) {
        notes.push_back("File " + hex_upper(file_id) + " is whole but cannot be read back.");
        return;
    }
    const std::string name = safe_body_name(given_name(*h), h->compression, file_id);
    if (!write_whole(pacsat_name(file_id), *bytes, why) ||
        !place_body(name, std::span(*bytes).subspan(h->length), placed, why)) {
        notes.push_back("File " + hex_upper(file_id) + " is whole but cannot be written: " + why);
        return;
    }
    // The note is made while `p` (and the header in it) still lives: the
    // partial is let go just after.
    const std::string received =
        "File " + hex_upper(file_id) + " received: " + pacsat_name(file_id) + " and " +
        shown_value(placed) + " (" + std::to_string(size) + " bytes, " + shown_name(*h) + ").";
    choices_.done.insert(file_id);
    if (!choices_.save(why)) notes.push_back(why);
    partials_.erase(file_id);
    remove_partial(file_id);
    ++completed_;
    notes.push_back(received);
}

std::uint64_t Station::held_of(std::uint32_t file_id) {
    if (choices_.done.count(file_id)) {
        const bcast::DirEntry* e = directory_.find(file_id);
        return e ? e->fields.file_size : 0;
    }
    const auto it = partials_.find(file_id);
    if (it != partials_.end()) return it->second->file.held();
    const auto saved = read_file(held_name(file_id));
    std::string why;
    // The bytes are read from its own partial file: a file held whole is
    // checked again as it is loaded.
    PartFile part;
    if (!saved || !access_exists(part_name(file_id)) || !part.open(file_id, why)) return 0;
    LookingStore store(part);
    bcast::Received file(file_id, store);
    return file.load(*saved) ? file.held() : 0;
}

bool Station::dirty() const {
    if (directory_dirty_ || choices_dirty_) return true;
    for (const auto& [id, p] : partials_)
        if (p->dirty) return true;
    return false;
}

void Station::drop_old(std::int64_t now_s) {
    if (now_s == 0 || now_s - dropped_at_ < 60) return;
    dropped_at_ = now_s;
    if (directory_.drop_old(static_cast<std::uint32_t>(now_s), horizon(now_s)) == 0) return;
    directory_dirty_ = true;
    // What left the directory is forgotten by the choices too, so they stay
    // as small as the directory.
    for (auto it = known_.begin(); it != known_.end();) {
        if (directory_.find(*it)) {
            ++it;
            continue;
        }
        // Nor is what was held of it kept on the disk (unless the user
        // asked for it by number).
        if (std::find(choices_.get.begin(), choices_.get.end(), *it) == choices_.get.end()) {
            partials_.erase(*it);
            remove_partial(*it);
        }
        it = known_.erase(it);
    }
    std::vector<std::uint32_t> old;
    for (const std::set<std::uint32_t>* s : {&choices_.done, &choices_.gone})
        for (std::uint32_t id : *s)
            if (!directory_.find(id)) old.push_back(id);
    for (std::uint32_t id : old) choices_.forget(id);
    choices_dirty_ = choices_dirty_ || !old.empty();
}

bool Station::flush(std::string& why) {
    bool ok = true;
    for (auto& [id, p] : partials_) ok = save_partial(id, *p, why) && ok;
    drop_old(now_s_);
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
    v.requests = policy_.requests_sent();
    v.completed = completed_;
    v.state = bcast::state_name(policy_.state());
    if (!shown_file_) return v;
    v.file_id = shown_file_;
    if (const bcast::DirEntry* e = directory_.find(*shown_file_)) {
        v.file_name = shown_name(e->fields);
        v.file_size = e->fields.file_size;
    }
    const auto it = partials_.find(*shown_file_);
    if (it != partials_.end()) {
        const bcast::Received& r = it->second->file;
        if (r.size()) v.file_size = *r.size();
        v.file_held = r.held();
        v.file_holes = r.nothing_held() ? 1 : r.holes(SIZE_MAX).size();
    } else if (choices_.done.count(*shown_file_)) {
        v.file_held = v.file_size;
    }
    return v;
}

}  // namespace qorval::dl
