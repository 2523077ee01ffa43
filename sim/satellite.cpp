// SPDX-License-Identifier: MIT
// The simulated file server keeps everything in its folder, one set of files
// per server file number NO (upper-case hexadecimal, as the station names
// its unfinished files):
//
//   NO.len   the file length the first UPLOAD_CMD announced (decimal text);
//            present while the upload is unfinished
//   NO.part  the bytes held of an unfinished upload; its size is the offset
//            a continue resumes from
//   NO.done  a finished upload (the .part renamed at UL_ACK_RESP)
//   next     the next server file number to hand out (hexadecimal text)
//
// A NAK at DATA_END discards the upload (its number is then unknown). One
// link at a time; a session is idle (waiting for UPLOAD_CMD) or in data.
#include "sim/satellite.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>

#include "ftl0/packets.h"
#include "ftl0/pfh.h"
#include "ftl0/response.h"

namespace qorval::sim {

namespace fs = std::filesystem;

namespace {

// Plays the file server's end of an upload, turning received frames into queued answers and files
// on disk. link_up starts a session and queues the login; receive passes each frame to
// Impl::receive, which acts by phase: UPLOAD_CMD while idle, DATA and DATA_END in data. Answers
// wait in one queue until take_frame fetches them. Ending a link only raises a flag that
// wants_disconnect reports; the caller then has to call link_down. Upload progress lives in the
// folder, so an interrupted upload can be continued on a later link.
constexpr std::uint32_t kFirstFileNo = 0x100;

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(v));
    return buf;
}

// Text beyond 255 characters is cut off, which only shortens a log line.
std::string format(const char* fmt, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

std::vector<std::uint8_t> packet(unsigned type, std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> p(2);
    ftl0_header(p.data(), type, static_cast<unsigned>(body.size()));
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

std::vector<std::uint8_t> le32(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    put_le32(b.data(), v);
    return b;
}

// An empty vector means an empty file; nullopt means it could not be opened.
std::optional<std::vector<std::uint8_t>> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::uint32_t> parse_number(const std::string& text, int base) {
    // stoul would skip leading blanks and take a sign, so the first character has to be a digit
    // already.
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    try {
        std::size_t used = 0;
        unsigned long v = std::stoul(text, &used, base);
        // stoul stops quietly at the first character it cannot use: "12AB" in base 10 gives 12
        // with 2 of 4 characters used, and is rejected here. The upper limit matters where
        // unsigned long has 64 bits.
        if (used != text.size() || v > 0xFFFFFFFFul) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reads the first word only, so the newline that write_text adds does no harm. A missing file and
// a malformed number both give nullopt.
std::optional<std::uint32_t> read_number(const fs::path& p, int base) {
    std::ifstream in(p);
    std::string text;
    if (!(in >> text)) return std::nullopt;
    return parse_number(text, base);
}

bool write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::trunc);
    out << text << '\n';
    return static_cast<bool>(out.flush());
}

}  // namespace

struct Satellite::Impl {
    enum class Phase { idle, data };

    ServerOptions o;
    bool open = true;
    std::vector<std::string> listed;
    std::vector<std::string> log;

    // The link.
    bool connected = false;
    // Once set, Satellite::receive ignores further frames; link_up and link_down clear it.
    bool disconnect = false;
    std::string station;
    std::uint64_t last_heard = 0;
    std::deque<std::vector<std::uint8_t>> out;
    long data_bytes = 0;  // DATA body bytes on this link, for the drop fault

    // The upload in progress.
    Phase phase = Phase::idle;
    std::uint32_t file_no = 0;
    std::uint32_t length = 0;
    std::uint32_t held = 0;
    bool hung = false;  // the hang_at_data_end fault has struck
    std::unique_ptr<BroadcastServer> bcast;

    fs::path part(std::uint32_t no) const { return o.dir / (hex(no) + ".part"); }
    fs::path len(std::uint32_t no) const { return o.dir / (hex(no) + ".len"); }
    fs::path done(std::uint32_t no) const { return o.dir / (hex(no) + ".done"); }

    void note(const std::string& line) { log.push_back(station + ": " + line); }

    // Answers an UPLOAD_CMD that cannot be served. The link stays up and the phase stays idle, so
    // the station may send another command at once.
    void error_resp(std::uint8_t code) {
        out.push_back(packet(UL_ERROR_RESP, {code}));
        note(format("UL_ERROR_RESP %u (%s)", unsigned(code), error_text(code)));
    }
    void nak(std::uint8_t code) {
        out.push_back(packet(UL_NAK_RESP, {code}));
        note(format("UL_NAK_RESP %u (%s)", unsigned(code), error_text(code)));
    }
    // A breach of the protocol: a real server refuses it and drops the link.
    void refuse(std::uint8_t code, const std::string& why) {
        note(why);
        nak(code);
        // The .part and .len files are left alone, so after a breach in mid-data the upload can
        // still be continued on a new link.
        phase = Phase::idle;
        disconnect = true;
    }

    void login() {
        std::vector<std::uint8_t> body = le32(static_cast<std::uint32_t>(std::time(nullptr)));
        // With selection active, headers required and version 0 the flags are 08 | 04 = 0C.
        std::uint8_t flags = static_cast<std::uint8_t>(
            (o.selection_active ? 0x08 : 0) | (o.headers_required ? 0x04 : 0) | (o.version & 3u));
        body.push_back(flags);
        // The time and flags fill 5 bytes, so the body is never cut below them; 2047 is the most
        // that the 11-bit length of an FTL0 header can express. Added bytes are zero.
        body.resize(std::clamp(o.login_body, 5u, 2047u), 0);
        out.push_back(packet(LOGIN_RESP, std::move(body)));
        note(format("link up, LOGIN_RESP flags %02X", unsigned(flags)));
    }

    std::uint32_t new_number() {
        std::uint32_t no = read_number(o.dir / "next", 16).value_or(kFirstFileNo);
        std::error_code ec;
        // Zero is skipped because a continue number of 0 asks for a new upload. Numbers with any
        // file in the folder are passed over, so a lost or stale "next" cannot make two uploads
        // share one: without "next" and with 100.done present, the result is 101 and "next"
        // becomes 102.
        while (no == 0 || fs::exists(part(no), ec) || fs::exists(len(no), ec) ||
               fs::exists(done(no), ec))
            ++no;
        write_text(o.dir / "next", hex(no + 1));
        return no;
    }

    void upload_cmd(std::uint32_t cont, std::uint32_t file_length) {
        note(format("UPLOAD_CMD continue %X length %lu", unsigned(cont),
                    static_cast<unsigned long>(file_length)));
        if (o.next_upload_error != 0) {
            std::uint8_t code = static_cast<std::uint8_t>(o.next_upload_error);
            // Cleared before answering, so the fault hits one upload and the next command is
            // treated normally.
            o.next_upload_error = 0;
            note("fault: refusing this upload");
            error_resp(code);
            return;
        }
        std::error_code ec;
        if (cont == 0) {
            if (file_length > o.free_room) return error_resp(13);
            std::uint32_t no = new_number();
            if (!write_text(len(no), std::to_string(file_length)) ||
                !std::ofstream(part(no), std::ios::binary | std::ios::trunc)) {
                note("cannot create the files of " + hex(no) + " in " + o.dir.string());
                return error_resp(3);
            }
            start_data(no, file_length, 0);
            return;
        }
        // Has to come before the .len lookup: a finished file normally has no .len and would
        // otherwise be reported as unknown (4) instead of finished (12).
        if (fs::exists(done(cont), ec)) return error_resp(12);
        std::optional<std::uint32_t> announced = read_number(len(cont), 10);
        if (!announced) return error_resp(4);
        if (*announced != file_length) return error_resp(2);
        // A missing .part counts as nothing held, so the upload restarts at offset 0.
        std::uintmax_t size = fs::exists(part(cont), ec) ? fs::file_size(part(cont), ec) : 0;
        // Refusing an oversized part keeps held within length, which data() needs for its unsigned
        // subtraction, and makes the cast to 32 bits below lossless.
        if (ec || size > *announced) {
            note("the held part of " + hex(cont) + " is unreadable or too long");
            return error_resp(3);
        }
        start_data(cont, file_length, static_cast<std::uint32_t>(size));
    }

    void start_data(std::uint32_t no, std::uint32_t file_length, std::uint32_t offset) {
        file_no = no;
        length = file_length;
        held = offset;
        phase = Phase::data;
        std::vector<std::uint8_t> body = le32(no);
        // The body is the number and then the offset, both little-endian: file 100 hex at offset
        // 1200 gives 00 01 00 00 B0 04 00 00.
        std::vector<std::uint8_t> off = le32(offset);
        body.insert(body.end(), off.begin(), off.end());
        out.push_back(packet(UL_GO_RESP, std::move(body)));
        note(format("UL_GO_RESP file %X offset %lu", unsigned(no),
                    static_cast<unsigned long>(offset)));
    }

    void data(const std::vector<std::uint8_t>& frame) {
        std::uint32_t n = static_cast<std::uint32_t>(frame.size() - SIZE_OF_PREFIX);
        if (n == 0) return refuse(1, "DATA without data");
        // Compares with the room left rather than adding n to held, so nothing can overflow. With
        // length 1000 and 900 held, 100 bytes are taken and 101 refused.
        if (n > length - held)
            return refuse(
                1, format("DATA of %u bytes at %lu goes beyond the length %lu", n,
                          static_cast<unsigned long>(held), static_cast<unsigned long>(length)));
        std::ofstream f(part(file_no), std::ios::binary | std::ios::app);
        f.write(reinterpret_cast<const char*>(frame.data() + SIZE_OF_PREFIX), n);
        // held grows only after the flush succeeds. A continue takes its offset from the size of
        // the .part, so bytes must have reached the file before they count.
        if (!f.flush()) return refuse(3, "cannot write " + part(file_no).string());
        held += n;
        data_bytes += n;
        // The frame that reaches the limit is already stored. With a limit of 1000 and frames of
        // 400 bytes, the third one drops the link at 1200, and a continue resumes from there.
        // Setting -1 makes the fault strike once.
        if (o.drop_after_bytes >= 0 && data_bytes >= o.drop_after_bytes) {
            note(format("fault: link dropped after %ld data bytes", data_bytes));
            o.drop_after_bytes = -1;
            phase = Phase::idle;
            disconnect = true;
        }
    }

    void data_end() {
        phase = Phase::idle;
        if (o.hang_at_data_end) {
            note("fault: hung at DATA_END");
            hung = true;
            return;
        }
        std::uint8_t code = 0;
        if (held != length) {
            note(format("DATA_END with %lu of %lu bytes", static_cast<unsigned long>(held),
                        static_cast<unsigned long>(length)));
            code = 1;
        } else if (o.nak_after_end) {
            note("fault: NAK after DATA_END");
            code = 15;
        } else if (o.headers_required) {
            std::vector<std::uint8_t> bytes =
                read_all(part(file_no)).value_or(std::vector<std::uint8_t>{});
            PfhReport report = pfh_check(bytes);
            for (const PfhIssue& issue : report.issues) note("header: " + pfh_issue_text(issue));
            if (!report.ok()) code = report.only_body_wrong() ? 16 : 14;
        }
        std::error_code ec;
        if (code != 0) {
            fs::remove(part(file_no), ec);
            fs::remove(len(file_no), ec);
            note("file " + hex(file_no) + " discarded");
            return nak(code);
        }
        fs::rename(part(file_no), done(file_no), ec);
        if (ec) {
            note("cannot finish " + hex(file_no) + ": " + ec.message());
            return nak(3);
        }
        fs::remove(len(file_no), ec);
        bcast->file_finished(file_no);
        out.push_back(packet(UL_ACK_RESP, {}));
        note(format("UL_ACK_RESP file %X, %lu bytes", unsigned(file_no),
                    static_cast<unsigned long>(length)));
    }

    void receive(const std::vector<std::uint8_t>& frame) {
        if (hung) return;
        bool whole = frame.size() >= SIZE_OF_PREFIX &&
                     ftl0_length(frame.data()) + SIZE_OF_PREFIX == frame.size();
        // 32 lies outside the 5-bit type field of FTL0, so a frame too short for a header matches
        // no packet type.
        unsigned type = frame.size() >= SIZE_OF_PREFIX ? ftl0_type(frame.data()) : 32;
        if (phase == Phase::data) {
            if (!whole)
                return refuse(
                    14, format("frame of %zu bytes does not hold one FTL0 packet", frame.size()));
            if (type == DATA) return data(frame);
            if (type == DATA_END) {
                if (frame.size() != SIZE_OF_PREFIX) return refuse(1, "DATA_END with a body");
                return data_end();
            }
            return refuse(1, format("packet type %u during data", type));
        }
        if (type == UPLOAD_CMD) {
            // A malformed UPLOAD_CMD costs only an error response, while any other packet in the
            // idle phase falls through to refuse() and ends the link.
            if (!whole || frame.size() != SIZE_OF_PREFIX + 8) {
                note(format("ill-formed UPLOAD_CMD of %zu bytes", frame.size()));
                return error_resp(1);
            }
            return upload_cmd(upload_cmd::continue_file_no(frame.data()),
                              upload_cmd::file_length(frame.data()));
        }
        refuse(1, format("frame of %zu bytes, packet type %u, out of turn", frame.size(), type));
    }
};

Satellite::Satellite(ServerOptions options) : impl_(new Impl{}) {
    impl_->o = std::move(options);
    std::error_code ec;
    fs::create_directories(impl_->o.dir, ec);
    if (ec) impl_->log.push_back("cannot create " + impl_->o.dir.string() + ": " + ec.message());
    impl_->bcast =
        std::make_unique<BroadcastServer>(impl_->o.broadcast, impl_->o.dir, impl_->o.call);
}

Satellite::~Satellite() { delete impl_; }

ServerOptions& Satellite::options() { return impl_->o; }

void Satellite::link_up(const std::string& station, std::uint64_t now_ms) {
    Impl& s = *impl_;
    // Logged before station changes, so the line carries the name of the link being replaced.
    if (s.connected) s.note("link replaced by one from " + station);
    s.connected = true;
    s.disconnect = false;
    s.station = station;
    s.last_heard = now_ms;
    // Answers meant for the previous link must not reach the new station.
    s.out.clear();
    s.data_bytes = 0;
    s.phase = Impl::Phase::idle;
    if (!s.hung) s.login();
}

void Satellite::link_down() {
    Impl& s = *impl_;
    if (!s.connected) return;
    s.note(s.phase == Impl::Phase::data
               ? format("link down in the data of file %X at %lu", unsigned(s.file_no),
                        static_cast<unsigned long>(s.held))
               : std::string("link down"));
    s.connected = false;
    s.disconnect = false;
    s.phase = Impl::Phase::idle;
    s.out.clear();
}

void Satellite::receive(const std::vector<std::uint8_t>& frame, std::uint64_t now_ms) {
    Impl& s = *impl_;
    // Ignored frames do not touch last_heard either, so only frames on a live link put off the
    // silence timeout.
    if (!s.connected || s.disconnect) {
        s.log.push_back(format("frame of %zu bytes ignored: %s", frame.size(),
                               s.connected ? "the link is being dropped" : "no link"));
        return;
    }
    s.last_heard = now_ms;
    s.receive(frame);
}

void Satellite::advance(std::uint64_t now_ms) {
    Impl& s = *impl_;
    // The test against last_heard guards the unsigned subtraction: a clock behind it would
    // otherwise wrap round to a huge silence.
    if (s.connected && !s.disconnect && !s.hung && now_ms >= s.last_heard &&
        now_ms - s.last_heard >= s.o.silence_ms) {
        s.note(format("silent for %lu ms, disconnecting",
                      static_cast<unsigned long>(now_ms - s.last_heard)));
        s.disconnect = true;
    }
}

// Does not look at the disconnect flag, so a NAK queued by refuse() can still be fetched while
// wants_disconnect is already true. The caller should drain the queue before link_down, which
// empties it.
bool Satellite::take_frame(std::vector<std::uint8_t>& out) {
    if (impl_->out.empty()) return false;
    out = std::move(impl_->out.front());
    impl_->out.pop_front();
    return true;
}

bool Satellite::wants_disconnect() const { return impl_->connected && impl_->disconnect; }

std::string Satellite::status_text() const {
    std::vector<std::string> calls = impl_->listed;
    // The linked station is added only if not listed already, so its call does not appear twice.
    if (impl_->connected && std::find(calls.begin(), calls.end(), impl_->station) == calls.end())
        calls.push_back(impl_->station);
    std::string text = impl_->open ? "Open: A" : "Full: A";
    for (const std::string& c : calls) text += " " + c;
    return text;
}

void Satellite::set_listed(const std::vector<std::string>& calls) { impl_->listed = calls; }

void Satellite::set_open(bool open) { impl_->open = open; }

std::vector<std::uint32_t> Satellite::finished_files() const {
    std::vector<std::uint32_t> files;
    std::error_code ec;
    // With the error code given, a folder that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(impl_->o.dir, ec)) {
        if (entry.path().extension() != ".done") continue;
        if (auto no = parse_number(entry.path().stem().string(), 16)) files.push_back(*no);
    }
    // Directory order is unspecified; sorting makes the result repeatable and numeric.
    std::sort(files.begin(), files.end());
    return files;
}

// Prefers the finished file, then the bytes held so far. An unknown number gives an empty vector,
// just as an empty file does.
std::vector<std::uint8_t> Satellite::file_bytes(std::uint32_t file_no) const {
    if (auto bytes = read_all(impl_->done(file_no))) return *bytes;
    return read_all(impl_->part(file_no)).value_or(std::vector<std::uint8_t>{});
}

std::uint32_t Satellite::preload(const std::vector<std::uint8_t>& file, std::string& why) {
    Impl& s = *impl_;
    const PfhReport report = pfh_check(file);
    if (!report.ok()) {
        why = pfh_issue_text(report.issues[0]);
        return 0;
    }
    for (std::uint32_t held : finished_files())
        if (read_all(s.done(held)) == file) return held;
    const std::uint32_t no = s.new_number();
    std::ofstream out(s.done(no), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    if (!out.flush()) {
        why = "cannot write " + s.done(no).string();
        return 0;
    }
    out.close();
    s.bcast->file_finished(no);
    return no;
}

BroadcastServer& Satellite::broadcast() { return *impl_->bcast; }

std::vector<std::string> Satellite::take_log() {
    std::vector<std::string> lines;
    lines.swap(impl_->log);
    for (const std::string& l : impl_->bcast->take_log()) lines.push_back("broadcast: " + l);
    return lines;
}

}  // namespace qorval::sim
