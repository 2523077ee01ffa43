// SPDX-License-Identifier: MIT
// The PB list is a vector of entries served round robin from `turn`. A file
// entry keeps its holes (one hole from 0 to the end for a whole file), the
// hole being served and the next offset; a directory entry keeps its time
// holes, the hole being served, the file being sent (by number, as the
// directory may grow meanwhile) and the offset in its header.
#include "sim/broadcast.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <optional>

#include "ax25/frame.h"
#include "bcast/frames.h"
#include "core/text.h"
#include "sim/broadcast_files.h"

namespace qorval::sim {

namespace {

constexpr std::uint64_t never = UINT64_MAX;
// The frame as the server reads it: two addresses, control, PID.
constexpr std::size_t pid_at = 2 * ax25::address_size + 1;

}  // namespace

struct BroadcastServer::Impl {
    struct Entry {
        std::string call;  // as heard, SSID included
        ax25::Address address;
        bool directory = false;
        std::uint64_t since_ms = 0;
        std::size_t hole = 0;  // the hole being served
        bool in_hole = false;  // its first frame has gone
        // A file.
        std::uint32_t file_id = 0;
        std::vector<bcast::FileHole> holes;
        std::uint32_t offset = 0;
        // The directory.
        std::vector<bcast::TimeHole> times;
        std::uint32_t sending = 0;  // the file whose header goes out
        std::uint32_t header_offset = 0;
    };

    BroadcastOptions o;
    ax25::Address me;
    BroadcastFiles files;
    std::uint64_t now = 0;
    std::uint64_t last_status_s = 0;
    std::vector<Entry> list;
    std::size_t turn = 0;
    std::deque<std::vector<std::uint8_t>> out;
    std::vector<std::string> log;

    Impl(BroadcastOptions options, std::filesystem::path dir, const std::string& bbs)
        : o(std::move(options)), files(std::move(dir)) {
        const auto bbs_address = ax25::parse_address(bbs);
        const auto own = ax25::parse_address(o.call);
        me = own ? *own
                 : bcast::broadcast_call(bbs_address ? *bbs_address : ax25::Address{"QQ9BBS", 12});
        if (o.start_time == 0) o.start_time = static_cast<std::uint32_t>(std::time(nullptr));
        for (const std::string& why : files.load(now_s())) note(why);
    }

    void note(const std::string& s) { log.push_back(s); }
    std::uint32_t now_s() const { return o.start_time + static_cast<std::uint32_t>(now / 1000); }

    // ---- what it sends ----

    void answer(const Entry& who, bool ok, int error = 0) {
        bcast::Answer a;
        a.ok = ok;
        a.error = error;
        a.call = who.call;
        out.push_back(ax25::encode_ui(me, who.address, bcast::encode_answer(a), bcast::pid_file));
        note(ok ? "OK " + who.call : "NO -" + std::to_string(error) + " " + who.call);
    }

    void status() {
        bcast::PbStatus st;
        st.state = !o.open                      ? bcast::PbState::shut
                   : list.size() >= o.list_size ? bcast::PbState::full
                                                : bcast::PbState::list;
        if (st.state != bcast::PbState::shut)
            for (const Entry& e : list) st.entries.push_back({e.call, e.directory});
        const auto to = ax25::parse_address(bcast::status_destination(st.state));
        out.push_back(ax25::encode_ui(me, *to, bcast::encode_status(st), bcast::pid_status));
        last_status_s = now / 1000;
    }

    // ---- requests ----

    // Why a station cannot be listed now, or nothing.
    const char* turned_away(const std::string& call) const {
        if (!o.open) return "the PB is shut";
        if (list.size() >= o.list_size) return "the PB is full";
        for (const Entry& e : list)
            if (e.call == call) return "already listed";
        return nullptr;
    }

    void hear(const std::vector<std::uint8_t>& bytes) {
        // Only two addresses are looked at, and the PID is read where it
        // would be without digipeaters: a digipeated request is no request.
        if (bytes.size() < 2 * ax25::address_size || !(bytes[2 * ax25::address_size - 1] & 1))
            return;
        std::vector<std::uint8_t> two(bytes.begin(), bytes.begin() + 2 * ax25::address_size);
        two.push_back(0x03);  // the control byte is not looked at
        two.push_back(0);
        ax25::Frame addresses;
        if (ax25::decode(two.data(), two.size(), addresses) != ax25::Error::ok) return;
        if (upper(addresses.destination.text()) != upper(me.text())) return;
        if (bytes.size() <= pid_at) {
            note("frame from " + addresses.source.text() + " without a PID ignored");
            return;
        }
        Entry who;
        who.address = addresses.source;
        who.call = addresses.source.text();
        who.since_ms = now;
        const std::uint8_t pid = bytes[pid_at];
        const std::vector<std::uint8_t> info(bytes.begin() + pid_at + 1, bytes.end());
        if (pid == bcast::pid_file) return file_request(who, info);
        if (pid == bcast::pid_directory) return dir_request(who, info);
        note("frame from " + who.call + " with PID " + hex_upper(pid) + " ignored");
    }

    // A request that ends inside its fixed part says neither what nor whose:
    // the server answers nothing, only notes it.
    void too_short(const char* kind, const Entry& who, const std::vector<std::uint8_t>& info) {
        note(std::string(kind) + " request of " + std::to_string(info.size()) + " bytes from " +
             who.call + " ignored: too short");
    }

    void file_request(Entry who, const std::vector<std::uint8_t>& info) {
        const auto r = bcast::decode_file_request(info);
        if (!r) return too_short("file", who, info);
        if (files.find(r->file_id) == files.by_time().size()) {
            note("file " + hex_upper(r->file_id) + " asked for by " + who.call + ": not listed");
            return answer(who, false, bcast::no_file);
        }
        const char* away = turned_away(who.call);
        switch (r->ask) {
            case bcast::FileAsk::start:
                if (away) {
                    note(std::string("file request of ") + who.call + ": " + away);
                    return answer(who, false, bcast::no_temporary);
                }
                who.file_id = r->file_id;  // no holes: the whole file
                break;
            case bcast::FileAsk::stop:
                note("stop request of " + who.call + " for file " + hex_upper(r->file_id) +
                     ": not acted on");
                return;
            case bcast::FileAsk::holes:
                if (r->holes.empty()) return answer(who, false, bcast::no_bad_request);
                if (away) {
                    note(std::string("hole request of ") + who.call + ": " + away + ", no answer");
                    return;
                }
                who.holes = r->holes;
                who.file_id = r->file_id;
                break;
            case bcast::FileAsk::invalid: return answer(who, false, bcast::no_bad_request);
        }
        note("listed " + who.call + " for file " + hex_upper(who.file_id) + " (" +
             (who.holes.empty() ? std::string("whole")
                                : std::to_string(who.holes.size()) + " holes") +
             ")");
        list.push_back(who);
        answer(who, true);
    }

    void dir_request(Entry who, const std::vector<std::uint8_t>& info) {
        const auto r = bcast::decode_dir_request(info);
        if (!r) return too_short("directory", who, info);
        if (r->cc != 0 || r->holes.empty()) return answer(who, false, bcast::no_bad_request);
        if (const char* away = turned_away(who.call)) {
            note(std::string("directory request of ") + who.call + ": " + away);
            return answer(who, false, bcast::no_temporary);
        }
        who.directory = true;
        who.times = r->holes;
        note("listed " + who.call + " for the directory (" + std::to_string(who.times.size()) +
             " holes)");
        list.push_back(who);
        answer(who, true);
    }

    // ---- the turns ----

    void pass(std::size_t queued) {
        if (now / 1000 > last_status_s + o.status_period_s) {
            for (std::uint32_t id : files.expire(now_s(), o.max_age_s))
                note("file " + hex_upper(id) + " expired: deleted");
            status();
        }
        if (list.empty()) return;
        if (turn >= list.size()) turn = 0;
        Entry& e = list[turn];
        if (now - e.since_ms >= std::uint64_t{o.entry_limit_s} * 1000) {
            note(e.call + " leaves the PB: its time is up");
            return drop();
        }
        if (queued > o.max_queued) return;
        const bool done = e.directory ? dir_frame(e) : file_frame(e);
        if (done) {
            note(e.call + " served");
            return drop();
        }
        turn = (turn + 1) % list.size();
    }

    void drop() {
        list.erase(list.begin() + static_cast<long>(turn));
        if (turn >= list.size()) turn = 0;
    }

    // One chunk of the file; whether the entry is done.
    bool file_frame(Entry& e) {
        const std::size_t at = files.find(e.file_id);
        if (at == files.by_time().size()) {
            note("file " + hex_upper(e.file_id) + " is gone");
            return true;
        }
        const ListedFile& file = files.by_time()[at];
        const bool whole = e.holes.empty();
        if (!e.in_hole) {
            e.offset = whole ? 0 : e.holes[e.hole].offset;
            e.in_hole = true;
        }
        const std::vector<std::uint8_t> data = files.read(file, e.offset, bcast::file_chunk);
        if (data.empty() && e.offset < file.size) {
            note("file " + hex_upper(e.file_id) + " cannot be read");
            return true;
        }
        bcast::FileFrame f;
        f.file_id = file.id;
        f.offset = e.offset;
        f.last = e.offset + data.size() >= file.size;
        f.data = data;
        out.push_back(
            ax25::encode_ui(me, bcast::qst(), bcast::encode_file_frame(f), bcast::pid_file));
        // A hole at or past the end: the frame says so, and the rest of
        // the request is not served.
        if (data.empty()) return true;
        e.offset += static_cast<std::uint32_t>(data.size());
        const std::uint64_t end =
            whole ? file.size : std::uint64_t{e.holes[e.hole].offset} + e.holes[e.hole].length;
        if (e.offset < end && e.offset < file.size) return false;
        e.in_hole = false;
        return whole || ++e.hole >= e.holes.size();
    }

    // The file a directory hole starts with, or nothing in an empty
    // directory.
    std::optional<std::size_t> first_in(const bcast::TimeHole& h) const {
        const auto& by_time = files.by_time();
        for (std::size_t i = 0; i < by_time.size(); ++i)
            if (by_time[i].upload_time >= h.start && by_time[i].upload_time <= h.end) return i;
        for (std::size_t i = 0; i < by_time.size(); ++i)
            if (by_time[i].upload_time > h.end) return i;
        for (std::size_t i = by_time.size(); i-- > 0;)
            if (by_time[i].upload_time < h.start) return i;
        return std::nullopt;
    }

    // One fragment of a header; whether the entry is done.
    bool dir_frame(Entry& e) {
        const auto& by_time = files.by_time();
        std::size_t at = files.find(e.sending);
        if (!e.in_hole || at == by_time.size()) {
            const auto first = first_in(e.times[e.hole]);
            if (!first) return true;
            at = *first;
            e.sending = by_time[at].id;
            e.header_offset = 0;
            e.in_hole = true;
        }
        const ListedFile& file = by_time[at];
        const std::vector<std::uint8_t> data = files.read(
            file, e.header_offset,
            std::min<std::size_t>(bcast::directory_chunk, file.header_length - e.header_offset));
        if (data.empty()) {
            note("the header of " + hex_upper(file.id) + " cannot be read");
            return true;
        }
        bcast::DirFrame f;
        f.file_id = file.id;
        f.offset = e.header_offset;
        f.t_old = at == 0 ? 0 : by_time[at - 1].upload_time + 1;
        f.t_new = at + 1 == by_time.size() ? file.upload_time : by_time[at + 1].upload_time - 1;
        // Only a header that fits one frame is marked as ending.
        f.last = file.header_length < bcast::directory_chunk;
        f.data = data;
        out.push_back(
            ax25::encode_ui(me, bcast::qst(), bcast::encode_dir_frame(f), bcast::pid_directory));
        e.header_offset += static_cast<std::uint32_t>(data.size());
        if (e.header_offset < file.header_length) return false;
        const bcast::TimeHole& h = e.times[e.hole];
        if (at + 1 < by_time.size() && by_time[at + 1].upload_time >= h.start &&
            by_time[at + 1].upload_time <= h.end) {
            e.sending = by_time[at + 1].id;
            e.header_offset = 0;
            return false;
        }
        e.in_hole = false;
        return ++e.hole >= e.times.size();
    }
};

BroadcastServer::BroadcastServer(BroadcastOptions options, std::filesystem::path dir,
                                 const std::string& bbs_call)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(dir), bbs_call)) {}
BroadcastServer::~BroadcastServer() = default;

const BroadcastOptions& BroadcastServer::options() const { return impl_->o; }
std::string BroadcastServer::call() const { return impl_->me.text(); }

void BroadcastServer::hear(const std::vector<std::uint8_t>& frame, std::uint64_t now_ms) {
    if (!impl_->o.on) return;
    impl_->now = std::max(impl_->now, now_ms);
    impl_->hear(frame);
}

void BroadcastServer::advance(std::uint64_t now_ms, std::size_t queued) {
    if (!impl_->o.on) return;
    impl_->now = std::max(impl_->now, now_ms);
    impl_->pass(queued);
}

bool BroadcastServer::take_frame(std::vector<std::uint8_t>& out) {
    if (impl_->out.empty()) return false;
    out = std::move(impl_->out.front());
    impl_->out.pop_front();
    return true;
}

std::uint64_t BroadcastServer::status_due_ms() const {
    if (!impl_->o.on) return never;
    return (impl_->last_status_s + impl_->o.status_period_s + 1) * 1000;
}

bool BroadcastServer::serving() const { return impl_->o.on && !impl_->list.empty(); }

void BroadcastServer::file_finished(std::uint32_t no) {
    const std::string why = impl_->files.add(no, impl_->now_s());
    impl_->note(why.empty() ? "file " + hex_upper(no) + " joins the directory" : why);
}

std::vector<std::uint32_t> BroadcastServer::directory() const {
    std::vector<std::uint32_t> ids;
    for (const ListedFile& f : impl_->files.by_time()) ids.push_back(f.id);
    return ids;
}

std::vector<std::string> BroadcastServer::listed() const {
    std::vector<std::string> calls;
    for (const auto& e : impl_->list) calls.push_back(e.call + (e.directory ? "/D" : ""));
    return calls;
}

std::vector<std::string> BroadcastServer::take_log() {
    std::vector<std::string> lines;
    lines.swap(impl_->log);
    return lines;
}

}  // namespace qorval::sim
