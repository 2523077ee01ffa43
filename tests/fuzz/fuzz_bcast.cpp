// SPDX-License-Identifier: MIT
// Fuzz target for what a broadcast server (or anyone on its channel) can
// send a downloading station, and for what the station finds on its disk:
// the broadcast codec, the directory, a file being received and the
// request policy, fed records.
//
// The first input byte picks the horizon of the directory (times below it
// are of no interest) from its low nibble. The rest is records: a byte
// whose low nibble is the record's kind and whose high nibble the seconds
// that pass before it, a length byte, then that many bytes (fewer where the
// input ends):
//   0 a file broadcast's information field   1 a directory broadcast's
//   2 a PB status text (its state by the next byte's low bits)
//   3 an OK or NO text                        4 a file request
//   5 a directory request                     6 a saved directory
//   7 a saved file being received             8 the policy asked for a request
//   9 the saved forms of the directory and the file, with one byte changed
//
// Checked after every record: the decoders read only the bytes given (the
// sanitizers see to that) and what they decode encodes back to the same;
// the directory's headers check out under their file numbers, its coverage
// is sorted and apart, its holes newest first, at most 27, within the
// horizon and outside the coverage; the file's holes are ascending, apart,
// never empty, within 24 bits, and never overlap what is held; a complete
// file passes the server's checks in the store; a save loads back to the
// same save, a changed one is refused and leaves the state as it was; the
// policy sends at most one request per ask, only while idle, never while
// the PB is full or shut, at most 27 pairs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bcast/directory.h"
#include "bcast/frames.h"
#include "bcast/policy.h"
#include "bcast/received.h"
#include "ftl0/pfh.h"

namespace {

using namespace qorval;
using namespace qorval::bcast;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_bcast: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t file_id = 1;

void check_file_frame(std::span<const std::uint8_t> info, const FileFrame& f) {
    if (f.data.data() < info.data() || f.data.data() + f.data.size() > info.data() + info.size())
        finding("file frame data outside its field");
    // The server's own form (flags E or none, no length field) comes back
    // byte for byte.
    if ((info[0] & ~0x20) == 0 && Bytes(encode_file_frame(f)) != Bytes(info.begin(), info.end()))
        finding("a file frame encoded again differs");
}

void check_dir_frame(std::span<const std::uint8_t> info, const DirFrame& d) {
    if (d.data.size() + 19 != info.size()) finding("directory frame data of the wrong length");
    if ((info[0] & ~0x60) == 0 && Bytes(encode_dir_frame(d)) != Bytes(info.begin(), info.end()))
        finding("a directory frame encoded again differs");
}

void check_directory(const Directory& dir, std::uint32_t horizon) {
    for (const auto& [id, e] : dir.entries()) {
        const auto h = pfh_read_header(e.header);
        if (!h || h->file_number != id || h->length != e.header.size())
            finding("a directory entry that does not check out");
    }
    const auto& r = dir.covered().ranges();
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (r[i].begin >= r[i].end || (i > 0 && r[i].begin <= r[i - 1].end))
            finding("coverage not sorted and apart");
    }
    const auto holes = dir.holes(horizon);
    if (holes.size() > max_holes) finding("more directory holes than a request takes");
    for (std::size_t i = 0; i < holes.size(); ++i) {
        if (holes[i].start > holes[i].end || holes[i].start < horizon || holes[i].end > end_of_time)
            finding("a directory hole out of its bounds");
        if (i > 0 && holes[i].end >= holes[i - 1].start)
            finding("directory holes not newest first");
        for (const Range& c : r)
            if (c.begin <= holes[i].end && holes[i].start < c.end)
                finding("a directory hole over covered times");
    }
}

void check_received(const Received& rx, MemoryStore& store) {
    const auto holes = rx.holes();
    if (holes.size() > max_holes) finding("more file holes than a request takes");
    std::uint64_t last_end = 0;
    for (std::size_t i = 0; i < holes.size(); ++i) {
        const FileHole& h = holes[i];
        if (h.length == 0 || h.offset > max_offset) finding("an empty or unreachable file hole");
        if (i > 0 && h.offset < last_end) finding("file holes not ascending and apart");
        last_end = std::uint64_t(h.offset) + h.length;
    }
    if (rx.size() && rx.held() > *rx.size()) finding("more held than the file's size");
    if (rx.complete()) {
        if (!rx.size() || store.bytes().size() < *rx.size()) finding("complete without its bytes");
        const std::span<const std::uint8_t> file(store.bytes().data(), *rx.size());
        const auto h = pfh_read_header(file);
        if (!h || h->file_size != file.size() || h->file_number != file_id ||
            pfh_sum(file.subspan(h->length)) != h->body_checksum)
            finding("a complete file that fails the server's checks");
        if (!holes.empty()) finding("holes in a complete file");
    }
}

struct State {
    std::uint32_t horizon = 0;
    std::uint32_t now = 0;
    Directory dir;
    MemoryStore store;
    Received rx{file_id, store};
    Policy policy{PolicySettings{}, *ax25::parse_address("QQ1ABC")};
    PbState pb = PbState::list;
    bool heard = false;
    std::uint32_t sent_at = 0;
    bool answered = false;  // or otherwise heard something that may end a request
};

void ask(State& s) {
    s.dir.drop_old(s.now / 1000, s.horizon);
    Wants w;
    directory_wants(s.dir, s.horizon, w);
    w.refresh_due = (s.now & 1) != 0;
    w.files.push_back(file_want(s.rx));
    const auto before = s.policy.state();
    const std::uint32_t sent = s.policy.requests_sent();
    const auto r = s.policy.next(w, s.now);
    if (!r) return;
    if (s.policy.requests_sent() != sent + 1) finding("a request not counted once");
    // An outstanding request ends only by its answer, the entry's end or
    // a wait; none of them comes sooner than this after it went.
    if (before == Policy::State::asking && s.now - s.sent_at < PolicySettings{}.answer_ms &&
        !s.answered)
        finding("a request while one is outstanding");
    if (s.policy.state() != Policy::State::asking) finding("a request sent but none outstanding");
    s.sent_at = s.now;
    s.answered = false;
    if (!s.heard || s.pb != PbState::list) finding("a request while the server would refuse it");
    if (r->pid == pid_directory) {
        const auto d = decode_dir_request(r->info);
        if (!d || d->holes.empty() || d->holes.size() > max_holes)
            finding("a directory request of no or too many holes");
    } else {
        const auto q = decode_file_request(r->info);
        if (!q || q->holes.size() > max_holes) finding("a file request of too many holes");
    }
}

void reload(State& s, std::span<const std::uint8_t> bytes, bool change) {
    const Bytes dir_saved = s.dir.save();
    const Bytes rx_saved = s.rx.save();
    Directory d;
    if (!d.load(dir_saved) || d.save() != dir_saved)
        finding("a saved directory does not load back");
    MemoryStore copy = s.store;
    Received r(file_id, copy);
    for (const auto& [id, e] : s.dir.entries())
        if (id == file_id) r.know_header(e.fields);
    if (!r.load(rx_saved)) finding("a saved file does not load back");
    if (r.complete() != s.rx.complete() || r.holes() != s.rx.holes())
        finding("a loaded file differs from the saved one");
    if (!change || bytes.empty()) return;
    Bytes bad = bytes[0] & 1 ? rx_saved : dir_saved;
    const std::size_t at = (bytes.size() > 1 ? bytes[1] * 31u : 0u) % bad.size();
    bad[at] ^= static_cast<std::uint8_t>(bytes.size() > 2 && bytes[2] ? bytes[2] : 1);
    if (bytes[0] & 1 ? s.rx.load(bad) : s.dir.load(bad)) finding("a changed save was taken");
    if (s.dir.save() != dir_saved || s.rx.save() != rx_saved)
        finding("a refused load changed the state");
}

void record(State& s, unsigned kind, std::span<const std::uint8_t> b) {
    switch (kind) {
        case 0: {
            FileFrame f;
            if (decode_file_frame(b, f) != Error::ok) break;
            check_file_frame(b, f);
            s.heard = true;
            s.policy.heard_file(f, s.now);
            s.answered = true;
            s.rx.take(f);
            break;
        }
        case 1: {
            DirFrame d;
            if (decode_dir_frame(b, d) != Error::ok) break;
            check_dir_frame(b, d);
            s.heard = true;
            s.policy.heard_directory(d, s.now);
            s.dir.take(d);
            if (const DirEntry* e = s.dir.find(file_id)) s.rx.know_header(e->fields);
            break;
        }
        case 2: {
            const PbState state = static_cast<PbState>(b.empty() ? 0 : b[0] % 3);
            const PbStatus st = decode_status(state, b.empty() ? b : b.subspan(1));
            bool full_stop = false;
            for (const PbEntry& e : st.entries) {
                if (e.call.empty()) finding("an empty status entry");
                for (const char c : e.call)
                    if (static_cast<unsigned char>(c) <= ' ')
                        finding("a status entry with a space or control byte");
                full_stop = full_stop || e.call.back() == '.';
            }
            // An older server's full stop after the last call is not part
            // of it, so a call written with one does not come back whole.
            if (state != PbState::shut && !full_stop) {
                const PbStatus again = decode_status(state, encode_status(st));
                if (!st.entries.empty() && again.entries != st.entries)
                    finding("a status encoded again reads otherwise");
            }
            s.heard = true;
            s.pb = state;
            s.policy.heard_status(st, s.now);
            s.answered = true;
            break;
        }
        case 3: {
            const auto a = decode_answer(b);
            if (!a) break;
            const auto again = decode_answer(encode_answer(*a));
            if (!again || again->ok != a->ok || again->error != a->error || again->call != a->call)
                finding("an answer encoded again reads otherwise");
            s.heard = true;
            s.policy.heard_answer(*a, s.now);
            s.answered = true;
            break;
        }
        case 4: {
            const auto q = decode_file_request(b);
            if (!q) break;
            if (q->holes.size() != (b.size() - 7) / 5) finding("file request holes miscounted");
            if (q->ask == FileAsk::holes) {
                const auto again = decode_file_request(encode_file_request(*q));
                if (!again || again->holes != q->holes || again->file_id != q->file_id)
                    finding("a file request encoded again reads otherwise");
            }
            break;
        }
        case 5: {
            const auto q = decode_dir_request(b);
            if (!q) break;
            if (q->holes.size() != (b.size() - 3) / 8)
                finding("directory request holes miscounted");
            const auto again = decode_dir_request(encode_dir_request(*q));
            if (!again || again->holes != q->holes) finding("a directory request reads otherwise");
            break;
        }
        case 6: {
            const Bytes before = s.dir.save();
            if (!s.dir.load(b) && s.dir.save() != before) finding("a refused directory changed");
            if (const DirEntry* e = s.dir.find(file_id)) s.rx.know_header(e->fields);
            break;
        }
        case 7: {
            const Bytes before = s.rx.save();
            if (!s.rx.load(b) && s.rx.save() != before) finding("a refused file changed");
            break;
        }
        case 8: ask(s); break;
        case 9: reload(s, b, true); break;
        default: reload(s, b, false); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    State s;
    s.horizon = (data[0] & 0x0F) * 100u;
    for (std::size_t at = 1; at + 2 <= size;) {
        const unsigned kind = data[at] & 0x0F;
        s.now += (data[at] >> 4) * 1000u;
        const std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
        // A copy of its own, so a read past the record is one past the
        // allocation, where the sanitizer sees it.
        const Bytes b(data + at + 2, data + at + 2 + n);
        record(s, kind, b);
        check_directory(s.dir, s.horizon);
        check_received(s.rx, s.store);
        at += 2 + n;
    }
    return 0;
}
