// SPDX-License-Identifier: MIT
#include "agw/session.h"

#include <algorithm>

#include "core/text.h"

namespace qorval::agw {

namespace {

// The time an acknowledgement takes, until the link has seen one.
constexpr std::uint32_t first_ack_ms = 100;
// A `Y` the TNC has not answered in this time is asked again (the count is
// what holds the data back, so a question lost must not stop it for good).
constexpr std::uint32_t reask_ms = 1000;
// A TNC that leaves a `Y` unanswered this long is as good as gone (it
// answers in well under a second, even with the radio busy).
constexpr std::uint32_t answer_limit_ms = 10000;
// While the link is up a `Y` goes at least this often, so a TNC that hangs
// while nothing is queued (the last packet out, the verdict awaited) is
// noticed within this and answer_limit_ms.
constexpr std::uint32_t keep_asking_ms = 5000;
// The longest a disconnect waits for our frames to be acknowledged.
constexpr std::uint32_t drain_ms = 10000;
// Output the stream did not take is offered again after this.
constexpr std::uint32_t stream_retry_ms = 50;
// Unanswered `Y`s remembered at most; a TNC that stops answering them
// cannot make the list grow.
constexpr std::size_t max_queries = 64;
constexpr std::size_t read_chunk = 4096;
constexpr std::uint32_t max_count = 9999;

// Whether a call in a frame is the configured `setting` (parsed once as
// `parsed`): "QQ9BBS-0" is "QQ9BBS", case does not matter. The TNC mostly
// gives back the call as we wrote it, which needs no parsing.
bool same_call(const std::string& call, const std::string& setting,
               const std::optional<ax25::Address>& parsed) {
    if (call == setting) return true;
    if (!parsed) return upper(call) == upper(setting);
    const auto a = ax25::parse_address(call);
    return a && *a == *parsed;
}

// The modem's text up to its NUL, without the trailing CR.
std::string link_text(const std::vector<std::uint8_t>& data) {
    std::string s(data.begin(), std::find(data.begin(), data.end(), 0));
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

}  // namespace

std::optional<RadioPorts> radio_ports(const std::string& list) {
    RadioPorts ports;
    std::size_t at = 0;
    while (at < list.size() && list[at] >= '0' && list[at] <= '9' && at < 4)
        ports.count = ports.count * 10 + static_cast<unsigned>(list[at++] - '0');
    if (at == 0 || (at < list.size() && list[at] != ';')) return std::nullopt;
    while (at < list.size()) {
        const std::size_t end = std::min(list.find(';', at + 1), list.size());
        if (end > at + 1) ports.names.push_back(list.substr(at + 1, end - at - 1));
        at = end;
    }
    return ports;
}

Session::Session(Stream& stream, SessionSettings settings)
    : stream_(stream),
      settings_(std::move(settings)),
      me_(ax25::parse_address(settings_.mycall)),
      server_(ax25::parse_address(settings_.bbscall)) {
    plain_.port = settings_.radio_port;
    between_us_ = plain_;
    between_us_.call_from = settings_.mycall;
    between_us_.call_to = settings_.bbscall;
}

void Session::append(char kind, std::span<const std::uint8_t> data, bool calls) {
    Frame& f = calls ? between_us_ : plain_;
    f.kind = kind;
    f.pid = kind == 'D' ? pid_plain : 0;
    if (trace_) trace_("AGW out : " + trace_line(f, data));
    encode_into(out_, f, data);
}

void Session::send(char kind, bool calls) {
    append(kind, {}, calls);
    flush();
}

void Session::put(const Frame& f) {
    if (trace_) trace_("AGW out : " + trace_line(f, f.data));
    encode_into(out_, f, f.data);
    flush();
}

void Session::flush() {
    if (lost_ || out_.empty()) return;
    const std::size_t k = stream_.write(out_.data(), out_.size());
    bytes_sent_ += k;
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(k));
    if (!stream_.open()) lose(stream_.reason());
}

void Session::ask_version() { send('R', false); }

void Session::ask_ports() { send('G', false); }

void Session::register_call() { call_frame('X'); }

void Session::unregister_call() { call_frame('x'); }

void Session::call_frame(char kind) {
    Frame f;
    f.kind = kind;
    f.call_from = settings_.mycall;
    put(f);
}

void Session::raw_frames_on() {
    send('k', false);
    raw_ = Raw::on;
}

void Session::connect() {
    switch (state_) {
        case State::idle:
            send('C');
            state_ = State::connecting;
            report_down_ = true;
            break;
        default: break;
    }
}

void Session::disconnect() {
    switch (state_) {
        case State::connecting:
            send('d');
            state_ = State::abandoned;
            break;
        case State::connected:
            state_ = State::draining;
            drain_start_ = now_;
            drain();
            break;
        default: break;
    }
}

void Session::drain() {
    if (outstanding_ == 0 || now_ - drain_start_ >= drain_ms) {
        send('d');
        state_ = State::disconnecting;
    } else if (ask_due(now_)) {
        ask_outstanding(now_);
    }
}

std::uint32_t Session::ask_spacing() const {
    if (!queries_.empty()) return reask_ms;
    // Half the time an acknowledgement took after the newest packet went,
    // then a quarter of it after each question.
    const std::uint32_t quarter = std::clamp<std::uint32_t>(ack_ms_ / 4, 1, first_ack_ms);
    std::uint32_t spacing = quarter;
    if (!queued_at_.empty()) {
        const auto first = static_cast<std::int32_t>(queued_at_.back() + ack_ms_ / 2 - last_ask_);
        spacing = std::max<std::int32_t>(first, static_cast<std::int32_t>(quarter));
    }
    return std::min(spacing, keep_asking_ms);
}

bool Session::ask_due(std::uint32_t now_ms) const { return now_ms - last_ask_ >= ask_spacing(); }

void Session::ask_outstanding(std::uint32_t now_ms) {
    send('Y');
    queries_.push_back({packets_, now_ms});
    if (queries_.size() > max_queries) queries_.pop_front();
    last_ask_ = now_ms;
}

bool Session::waiting_for_room() const {
    return state_ == State::connected && !lost_ &&
           !(queries_.empty() && baseline_ && outstanding_ < settings_.window);
}

std::uint32_t Session::quiet_ms(std::uint32_t now_ms) const {
    if (!waiting_for_room() || !out_.empty() || ask_due(now_ms)) return 0;
    return ask_spacing() - (now_ms - last_ask_);
}

std::uint32_t Session::due_in(std::uint32_t now_ms) const {
    if (lost_) return UINT32_MAX;
    if (!out_.empty()) return stream_retry_ms;
    const auto left = [now_ms](std::uint32_t from, std::uint32_t ms) {
        const std::uint32_t gone = now_ms - from;
        return gone >= ms ? 0 : ms - gone;
    };
    std::uint32_t due = UINT32_MAX;
    if ((state_ == State::connected || state_ == State::draining) && !queries_.empty())
        due = left(queries_.front().asked_at, answer_limit_ms);
    else if (state_ == State::connected)
        due = left(last_ask_, keep_asking_ms);
    if (state_ == State::draining) {
        // Nothing of ours outstanding: the d is due at once.
        if (outstanding_ == 0) return 0;
        due = std::min({due, left(drain_start_, drain_ms), left(last_ask_, ask_spacing())});
    }
    return due;
}

bool Session::may_queue(std::uint32_t now_ms) {
    if (state_ != State::connected || lost_) return false;
    if (!waiting_for_room()) return true;
    if (ask_due(now_ms)) ask_outstanding(now_ms);
    return false;
}

bool Session::arrival_waiting(std::uint32_t now_ms) {
    now_ = now_ms;
    flush();
    take_input();
    return !arrivals_.empty();
}

void Session::take_input() {
    if (!arrivals_.empty()) return;
    read();
    check_answers();
}

void Session::queue(const std::uint8_t* packet, std::size_t n, std::uint32_t now_ms) {
    if (state_ != State::connected || lost_) return;
    // The D goes to the stream with its question, in one write.
    append('D', std::span<const std::uint8_t>(packet, n));
    ++packets_;
    outstanding_ = std::min(outstanding_ + 1, max_count);
    if (queued_at_.size() < max_count) queued_at_.push_back(now_ms);
    ask_outstanding(now_ms);
}

SessionEvent Session::poll(std::uint32_t now_ms) {
    now_ = now_ms;
    if (state_ == State::draining) drain();
    if (state_ == State::connected && queries_.empty() && now_ms - last_ask_ >= keep_asking_ms)
        ask_outstanding(now_ms);
    flush();
    take_input();
    if (arrivals_.empty()) return {};
    SessionEvent a = std::move(arrivals_.front());
    arrivals_.pop_front();
    return a;
}

void Session::read() {
    if (lost_) return;
    std::uint8_t buf[read_chunk];
    const std::size_t k = stream_.read(buf, sizeof buf);
    if (k > 0 && !first_byte_) first_byte_ = buf[0];
    bytes_received_ += k;
    reader_.feed(buf, k);
    for (;;) {
        switch (reader_.next(incoming_)) {
            case FrameReader::Result::frame:
                if (trace_) trace_("AGW in : " + trace_line(incoming_, incoming_.data));
                frame(incoming_);
                continue;
            case FrameReader::Result::lost:
                lose("the TNC sent a frame of " + std::to_string(reader_.lost_length()) + " bytes");
                return;
            case FrameReader::Result::none: break;
        }
        break;
    }
    if (!stream_.open()) lose(stream_.reason());
}

void Session::check_answers() {
    if ((state_ != State::connected && state_ != State::draining) || queries_.empty()) return;
    if (now_ - queries_.front().asked_at < answer_limit_ms) return;
    lose("no answer to Y within " + std::to_string(answer_limit_ms / 1000) + " s");
}

void Session::lose(const std::string& why) {
    if (lost_) return;
    lost_ = true;
    out_.clear();
    SessionEvent a;
    a.kind = SessionEvent::Kind::lost;
    a.text = why;
    arrivals_.push_back(std::move(a));
}

void Session::drop(const Frame& f, const std::string& why) {
    SessionEvent a;
    a.kind = SessionEvent::Kind::dropped;
    a.text = "AGW frame " + kind_name(f.kind) + " of " + std::to_string(f.data.size()) +
             " bytes: " + why;
    arrivals_.push_back(std::move(a));
}

bool Session::ours(const Frame& f) const {
    if (f.port != settings_.radio_port) return false;
    const auto me = [&](const std::string& call) { return same_call(call, settings_.mycall, me_); };
    const auto server = [&](const std::string& call) {
        return same_call(call, settings_.bbscall, server_);
    };
    return (me(f.call_from) && server(f.call_to)) || (server(f.call_from) && me(f.call_to));
}

void Session::frame(Frame& f) {
    switch (f.kind) {
        case 'R': {
            if (f.data.size() < 8) return drop(f, "too short for a version");
            SessionEvent a;
            a.kind = SessionEvent::Kind::version;
            a.major = read_u32(f.data, 0);
            a.minor = read_u32(f.data, 4);
            arrivals_.push_back(std::move(a));
            return;
        }
        case 'G': {
            SessionEvent a;
            a.kind = SessionEvent::Kind::ports;
            a.text = link_text(f.data);
            arrivals_.push_back(std::move(a));
            return;
        }
        case 'X': {
            if (f.data.empty()) return drop(f, "no answer byte");
            SessionEvent a;
            a.kind = f.data[0] == 1 ? SessionEvent::Kind::registered : SessionEvent::Kind::refused;
            arrivals_.push_back(std::move(a));
            return;
        }
        case 'C':
        case 'd':
        case 'D': return link_frame(f);
        case 'K': return raw_frame(f);
        case 'Y': return y_answer(f);
        // Answers and monitoring the link does not ask for or read.
        case 'y':
        case 'U':
        case 'I':
        case 'S':
        case 'T':
        case 'H': return;
        default: return drop(f, "unknown kind");
    }
}

void Session::link_frame(Frame& f) {
    if (!ours(f)) {
        // Someone else connecting to our call: not what we are here for.
        if (f.kind == 'C') {
            put(make_frame('d', f.call_to, f.call_from, {}, f.port));
        }
        return drop(
            f, "not our link (" + shown_call(f.call_from) + " to " + shown_call(f.call_to) + ")");
    }
    SessionEvent a;
    switch (state_) {
        case State::idle:
            switch (f.kind) {
                case 'C':
                    send('d');
                    state_ = State::disconnecting;
                    report_down_ = false;
                    return drop(f, "link up that was not asked for");
                default: return drop(f, "no link");
            }
        case State::connecting:
            switch (f.kind) {
                case 'C':
                    state_ = State::connected;
                    baseline_.reset();
                    queries_.clear();
                    packets_ = 0;
                    taken_ = 0;
                    outstanding_ = 0;
                    queued_at_.clear();
                    ack_ms_ = first_ack_ms;
                    if (raw_ == Raw::on) {
                        send('k', false);
                        raw_ = Raw::paused;
                    }
                    // The count before we send anything is the baseline.
                    ask_outstanding(now_);
                    a.kind = SessionEvent::Kind::link_up;
                    a.text = link_text(f.data);
                    arrivals_.push_back(std::move(a));
                    return;
                case 'd': return link_down(f);
                default: return drop(f, "link not up yet");
            }
        case State::abandoned:
            switch (f.kind) {
                case 'C':
                    // The modem did not act on our `d` while it connected.
                    send('d');
                    state_ = State::disconnecting;
                    return;
                case 'd': return link_down(f);
                default: return drop(f, "link given up");
            }
        case State::connected:
        case State::draining:
        case State::disconnecting:
            switch (f.kind) {
                case 'D':
                    if (state_ != State::connected) return drop(f, "link going down");
                    a.kind = SessionEvent::Kind::packet;
                    a.data = std::move(f.data);
                    arrivals_.push_back(std::move(a));
                    return;
                case 'd': return link_down(f);
                default: return drop(f, "link already up");
            }
    }
}

void Session::link_down(const Frame& f) {
    state_ = State::idle;
    outstanding_ = 0;
    if (raw_ == Raw::paused) {
        send('k', false);
        raw_ = Raw::on;
    }
    if (!report_down_) return;
    SessionEvent a;
    a.kind = SessionEvent::Kind::link_down;
    a.text = link_text(f.data);
    arrivals_.push_back(std::move(a));
}

void Session::raw_frame(const Frame& f) {
    ax25::Frame ax;
    const ax25::Error e = decode_raw(f.data, ax);
    if (e != ax25::Error::ok) return drop(f, ax25::describe(e));
    // The server heard on another radio port cannot be reached on ours.
    if (!server_ || f.port != settings_.radio_port) return;
    const auto text = ax25::status_text(ax, *server_);
    if (!text) return;  // other traffic on the channel
    SessionEvent a;
    a.kind = SessionEvent::Kind::status;
    a.status = read_status(*text, settings_.mycall);
    a.text = ax.source.text() + ">BBSTAT:" + *text + "\r";
    arrivals_.push_back(std::move(a));
}

void Session::y_answer(const Frame& f) {
    if (f.data.size() < 4) return drop(f, "too short for a count");
    if (!ours(f) || (state_ != State::connected && state_ != State::draining) || queries_.empty())
        return;
    const std::uint32_t value = read_u32(f.data);
    const std::uint64_t before = queries_.front().packets_before;
    queries_.pop_front();
    if (!baseline_) {
        // The first answer on this link: what the modem counts before we
        // sent anything is not ours.
        baseline_ = value;
    }
    // A count no modem can hold is kept within one the status field shows.
    const std::uint32_t reported = std::min(value > *baseline_ ? value - *baseline_ : 0, max_count);
    const std::uint64_t since = packets_ - before;
    outstanding_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(reported + since, max_count));
    if (before > reported) taken_ = std::max(taken_, before - reported);
    // The oldest packets went first; the newest of those just counted
    // acknowledged says how long an acknowledgement took.
    std::optional<std::uint32_t> acknowledged;
    while (queued_at_.size() > outstanding_) {
        acknowledged = queued_at_.front();
        queued_at_.pop_front();
    }
    if (acknowledged) ack_ms_ = now_ - *acknowledged;
}

}  // namespace qorval::agw
