// SPDX-License-Identifier: MIT
#include "sim/agw_station.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "agw/frame.h"
#include "ax25/frame.h"

namespace qorval::sim {

namespace {

// Text from the TNC as one log line: control bytes as <XX>.
std::string printable(const std::vector<std::uint8_t>& data) {
    // NUL and CR are left out rather than shown, so a text ending in CR and NUL logs without a
    // tail, while a line feed inside it shows as <0A>.
    std::string out;
    for (std::uint8_t c : data) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c != 0 && c != '\r') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "<%02X>", c);
            out += buf;
        }
    }
    return out;
}

// Cuts the SSID off: "N0CALL-7" gives "N0CALL". Without a dash find() returns npos and substr()
// takes the whole call.
std::string base_call(const std::string& call) { return call.substr(0, call.find('-')); }

// A TNC that has not told its queue within this is asked again.
constexpr std::uint64_t kQueueAnswerMs = 1000;
// How long a full queue is left before it is asked about again.
constexpr std::uint64_t kFullQueueMs = 10;

}  // namespace

struct AgwStation::Impl {
    enum class State {
        registering,  // X sent, its answer awaited
        listening,    // registered, no station linked
        linked,       // a station is linked: FTL0 both ways
        draining,     // the satellite wants the link down: last packets being acked
        unlinking,    // d sent, the TNC's d awaited
        stopped,      // unregistered; nothing more is sent
        failed,
    };
    enum class Event {
        registered,   // X answered
        link_up,      // C
        data,         // D
        link_down,    // d
        outstanding,  // Y answered
        tick,         // time passed
        stop,         // stop() asked
    };

    agw::Stream& tnc;
    Satellite& sat;
    StationOptions o;
    std::optional<ax25::Address> server;
    State state = State::registering;
    bool stopping = false;
    std::string why, station;
    std::uint64_t now = 0;
    std::uint64_t next_broadcast = 0, next_poll = UINT64_MAX, deadline = UINT64_MAX;
    std::optional<std::uint32_t> base;  // outstanding frames at link-up
    std::uint64_t packets_in = 0, packets_out = 0;
    agw::FrameReader reader;
    std::vector<std::uint8_t> out;
    std::vector<std::string> log;
    // The broadcast side: what the TNC last said it holds for the radio,
    // and when it was asked (an answer awaited).
    std::uint32_t tx_queued = 0;
    std::uint64_t queue_asked = UINT64_MAX, queue_told_at = 0;

    Impl(agw::Stream& t, Satellite& s, StationOptions opt)
        : tnc(t), sat(s), o(opt), server(ax25::parse_address(s.options().call)) {
        if (!server) {
            fail("the server's call " + s.options().call + " is not an AX.25 call");
            return;
        }
        send('R');
        send('X', server->text());
        note("registering " + server->text());
        // Requests to the broadcast call come as frames heard.
        if (s.broadcast().options().on) send('k');
    }

    void note(const std::string& line) { log.push_back(line); }

    void fail(const std::string& reason) {
        // The first reason is kept; a later failure does not replace it.
        if (state == State::failed) return;
        why = reason;
        note("failed: " + reason);
        // The satellite is told only when it had been given a link, so its link_up() and
        // link_down() calls stay paired.
        if (!station.empty()) sat.link_down();
        station.clear();
        state = State::failed;
    }

    void send(char kind, const std::string& from = "", const std::string& to = "",
              std::vector<std::uint8_t> data = {}, std::uint8_t pid = 0) {
        // Frames are appended whole and in call order, which the link-up count relies on: a `Y`
        // queued before a `D` also reaches the TNC before it.
        agw::Frame f;
        f.port = o.radio_port;
        f.kind = kind;
        f.pid = pid;
        f.call_from = from;
        f.call_to = to;
        f.data = std::move(data);
        std::vector<std::uint8_t> bytes = agw::encode(f);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }

    void broadcast() {
        std::string text = sat.status_text();
        std::vector<std::uint8_t> info(text.begin(), text.end());
        info.push_back(0);
        // The AX.25 frame begins at the second byte of the `K` data, so this zero has to be in
        // place before the frame is appended.
        std::vector<std::uint8_t> data = {0};
        std::vector<std::uint8_t> ui = ax25::encode_ui(*server, {"BBSTAT", 0}, info);
        data.insert(data.end(), ui.begin(), ui.end());
        send('K', server->text(), "BBSTAT", std::move(data));
        note("BBSTAT " + text);
    }

    void maybe_broadcast() {
        if (o.bbstat_interval_ms == 0 || now < next_broadcast) return;
        if (!station.empty() && !o.bbstat_while_linked) return;
        broadcast();
        // Counted from now and not from the time that was due, so a late tick causes no burst of
        // make-up broadcasts: with a period of 5000, one due at 10000 but sent at 10150 puts the
        // next at 15150.
        next_broadcast = now + o.bbstat_interval_ms;
    }

    void ask_outstanding() { send('Y', server->text(), station); }

    void link_up(const agw::Frame& f) {
        station = f.call_from;
        base.reset();
        packets_in = packets_out = 0;
        note("linked with " + station + " (" + printable(f.data) + ")");
        // Asked before the satellite can queue a packet for this session, since packets go out on
        // a later tick. The answer therefore counts what an earlier link left behind, and becomes
        // `base`.
        ask_outstanding();
        // The satellite gets the call without its SSID, while `station` keeps the full call for
        // addressing frames.
        sat.link_up(base_call(station), now);
        state = State::linked;
        // Not the moment to broadcast: the station may still wait for its
        // link to come up, and a status listing it then reads as "busy".
        next_broadcast = now + o.bbstat_interval_ms;
    }

    // Ends the session on this side but leaves `state` alone: the caller must follow with
    // after_link() or link_up(). The log line comes first because it still needs `station`.
    void link_down(const std::string& what) {
        note("link to " + station + " down (" + what + "), " + std::to_string(packets_in) +
             " packets in, " + std::to_string(packets_out) + " out");
        sat.link_down();
        station.clear();
        next_poll = deadline = UINT64_MAX;
    }

    // Only asks for the disconnect. `station` stays set so that the TNC's `d` can be matched to
    // it, and the deadline ends the wait if no such `d` comes.
    void unlink(const std::string& reason) {
        note("disconnecting " + station + " (" + reason + ")");
        send('d', server->text(), station);
        deadline = now + o.stop_limit_ms;
        next_poll = UINT64_MAX;
        state = State::unlinking;
    }

    void unregister() {
        send('x', server->text());
        note("unregistered " + server->text());
        state = State::stopped;
    }

    // Chooses the state that follows a finished link or a successful registration. With
    // next_broadcast set to now, the next tick sends a status at once when broadcasts are on.
    void after_link() {
        if (stopping) {
            unregister();
        } else {
            state = State::listening;
            next_broadcast = now;
        }
    }

    // Frames the satellite has for the station go out as one `D` each.
    void pass_packets() {
        std::vector<std::uint8_t> p;
        while (sat.take_frame(p)) {
            send('D', server->text(), station, p, agw::pid_plain);
            ++packets_out;
        }
    }

    bool from_station(const agw::Frame& f) const {
        // The full call is compared, so "N0CALL-1" and "N0CALL-2" are different stations. The test
        // for an empty `station` keeps a frame with a blank sender from matching when nobody is
        // linked.
        return !station.empty() && f.call_from == station;
    }

    // A `C` from another station while one is linked is sent away.
    void refuse_link(const agw::Frame& f) {
        note("refusing " + f.call_from + ": " + station + " is linked");
        send('d', server->text(), f.call_from);
    }

    // `f` is null for tick and stop. The cases that dereference it handle events that on_frame()
    // raises with a frame, and ignore() accepts null for the rest.
    void handle(Event e, const agw::Frame* f) {
        switch (state) {
            case State::registering:
                switch (e) {
                    case Event::registered:
                        // Acceptance is one data byte of value 1; an answer with another value or
                        // length counts as a refusal and ends in failed.
                        if (f->data.size() == 1 && f->data[0] == 1) {
                            note("registered " + server->text());
                            after_link();
                        } else {
                            fail("the TNC refused to register " + server->text());
                        }
                        break;
                    // The `x` goes out without waiting for the answer to `X`. If that answer still
                    // arrives, the stopped state swallows it.
                    case Event::stop: unregister(); break;
                    default: ignore(f); break;
                }
                break;
            case State::listening:
                switch (e) {
                    case Event::link_up: link_up(*f); break;
                    case Event::tick: maybe_broadcast(); break;
                    case Event::stop: unregister(); break;
                    default: ignore(f); break;
                }
                break;
            case State::linked:
            case State::draining:
                switch (e) {
                    case Event::link_up:
                        if (!from_station(*f)) {
                            refuse_link(*f);
                            break;
                        }
                        // The station connected again over a link the TNC
                        // still held: a new session for the server too.
                        link_down("connected again");
                        // link_down() must come first: it closes the satellite's old session and
                        // clears a drain deadline that would otherwise carry over. From draining,
                        // link_up() also leads back to linked.
                        link_up(*f);
                        break;
                    case Event::data:
                        // A packet that the linked station sends while draining matches neither
                        // branch and is not handed on, because the satellite has already asked for
                        // the link to end.
                        if (!from_station(*f)) {
                            ignore(f);
                        } else if (state == State::linked) {
                            ++packets_in;
                            sat.receive(f->data, now);
                        }
                        break;
                    case Event::link_down: station_link_down(f); break;
                    case Event::outstanding: {
                        std::uint32_t n = agw::read_u32(f->data);
                        // The first answer after link-up is the baseline, and later ones are
                        // compared with it only while draining. With a baseline of 2, answers of 5
                        // and 3 mean packets of this session are still unacknowledged; 2 or less
                        // ends the wait.
                        if (!base) {
                            base = n;
                            if (n > 0) note(std::to_string(n) + " frames of an earlier link");
                        } else if (state == State::draining && n <= *base) {
                            unlink("the server's last packets are acknowledged");
                        }
                        break;
                    }
                    case Event::tick:
                        maybe_broadcast();
                        if (state == State::linked) {
                            // The order matters: the satellite's timers run first, then its
                            // packets are queued, and only then is its wish to disconnect looked
                            // at. Draining takes no more packets from the satellite, so its last
                            // ones must be in `out` before the state changes.
                            sat.advance(now);
                            pass_packets();
                            if (sat.wants_disconnect()) {
                                note("the server drops the link; waiting for its last packets");
                                state = State::draining;
                                deadline = now + o.drain_limit_ms;
                                ask_outstanding();
                                next_poll = now + o.poll_ms;
                            }
                        } else if (now >= deadline) {
                            // Tested ahead of the poll time, so a drain that has run out ends even
                            // when a query is due in the same tick.
                            unlink("the last packets were not acknowledged within " +
                                   std::to_string(o.drain_limit_ms) + " ms");
                        } else if (now >= next_poll) {
                            ask_outstanding();
                            next_poll = now + o.poll_ms;
                        }
                        break;
                    case Event::stop:
                        // The flag makes after_link() unregister once the link is down. A stop
                        // during draining cuts the wait for acknowledgements short.
                        stopping = true;
                        unlink("stopping");
                        break;
                    default: ignore(f); break;
                }
                break;
            case State::unlinking:
                switch (e) {
                    case Event::link_down: station_link_down(f); break;
                    case Event::tick:
                        // Reached when the TNC did not report the link down within stop_limit_ms
                        // of the `d`; the station then carries on as if it had.
                        if (now >= deadline) {
                            link_down("no answer to the disconnect");
                            after_link();
                        }
                        break;
                    // The `d` is already queued or sent, so only what follows the link changes;
                    // the running deadline stays as it is.
                    case Event::stop: stopping = true; break;
                    default: ignore(f); break;
                }
                break;
            case State::stopped:
            case State::failed: break;
        }
    }

    // A `d`: from the station it ends the link, from anyone else it is dropped.
    void station_link_down(const agw::Frame* f) {
        if (!from_station(*f)) return ignore(f);
        link_down(printable(f->data));
        after_link();
    }

    // A frame that has no place in this state: dropped, and said so.
    void ignore(const agw::Frame* f) {
        if (!f) return;
        std::string what = std::string("'") + (f->kind >= 0x20 && f->kind < 0x7F ? f->kind : '?') +
                           "' from \"" + agw::shown_call(f->call_from) + "\" to \"" +
                           agw::shown_call(f->call_to) + "\", " + std::to_string(f->data.size()) +
                           " bytes";
        note("dropped " + what);
    }

    void on_frame(const agw::Frame& f) {
        switch (f.kind) {
            case 'R':
                note("AGW version " + std::to_string(agw::read_u32(f.data, 0)) + "." +
                     std::to_string(agw::read_u32(f.data, 4)));
                break;
            case 'X': handle(Event::registered, &f); break;
            case 'C': handle(Event::link_up, &f); break;
            case 'D': handle(Event::data, &f); break;
            case 'd': handle(Event::link_down, &f); break;
            case 'Y': handle(Event::outstanding, &f); break;
            case 'K': heard_raw(f); break;
            case 'y': queue_told(f); break;
            default: ignore(&f); break;
        }
    }

    // ---- the broadcast side, beside the link ----

    bool broadcasting() const {
        return sat.broadcast().options().on && state != State::registering &&
               state != State::stopped && state != State::failed;
    }

    void heard_raw(const agw::Frame& f) {
        if (!broadcasting() || f.data.empty()) return;
        sat.broadcast().hear(std::vector<std::uint8_t>(f.data.begin() + 1, f.data.end()), now);
        send_broadcasts();
    }

    void queue_told(const agw::Frame& f) {
        tx_queued = agw::read_u32(f.data);
        queue_asked = UINT64_MAX;
        queue_told_at = now;
    }

    // One pass of the broadcast side when due: with the queue the TNC last
    // told, then it is asked again, as each pass may have added to it.
    void serve_broadcasts() {
        if (!broadcasting()) return;
        BroadcastServer& b = sat.broadcast();
        if (now >= queue_asked + kQueueAnswerMs) queue_asked = UINT64_MAX;  // lost: ask again
        const bool turn = b.serving() && queue_asked == UINT64_MAX && now >= next_turn();
        if (!turn && now < b.status_due_ms()) return;
        b.advance(now, tx_queued);
        send_broadcasts();
        if (b.serving() && queue_asked == UINT64_MAX) {
            send('y');
            queue_asked = now;
        }
    }

    void send_broadcasts() {
        std::vector<std::uint8_t> frame;
        while (sat.broadcast().take_frame(frame)) {
            ax25::Frame f;
            if (ax25::decode(frame.data(), frame.size(), f) != ax25::Error::ok) continue;
            std::vector<std::uint8_t> data = {0};
            data.insert(data.end(), frame.begin(), frame.end());
            send('K', f.source.text(), f.destination.text(), std::move(data));
            ++tx_queued;
        }
    }

    std::uint64_t broadcasts_due() const {
        if (!broadcasting()) return UINT64_MAX;
        const BroadcastServer& b = sat.broadcast();
        std::uint64_t t = b.status_due_ms();
        if (b.serving())
            t = std::min(t, queue_asked == UINT64_MAX ? next_turn() : queue_asked + kQueueAnswerMs);
        return t;
    }

    // A full queue is looked at again after a pause, as the server's loop
    // does, not at once.
    std::uint64_t next_turn() const {
        return tx_queued > sat.broadcast().options().max_queued ? queue_told_at + kFullQueueMs
                                                                : now;
    }

    void read_input() {
        std::uint8_t buf[4096];
        // At most 64 rounds of 4096 bytes, 262144 in all, are read per call, so a TNC that sends
        // without pause cannot keep the tick and the output waiting. The rest is read on the next
        // advance().
        for (int round = 0; round < 64; ++round) {
            std::size_t n = tnc.read(buf, sizeof buf);
            if (n == 0) break;
            reader.feed(buf, n);
        }
        agw::Frame f;
        for (;;) {
            switch (reader.next(f)) {
                case agw::FrameReader::Result::none: return;
                case agw::FrameReader::Result::frame: on_frame(f); break;
                case agw::FrameReader::Result::lost:
                    fail("the TNC sent a frame of " + std::to_string(reader.lost_length()) +
                         " data bytes: its stream cannot be read further");
                    return;
            }
            // A frame just handled may have failed the station, for example a refused
            // registration; the frames behind it are then left alone.
            if (state == State::failed) return;
        }
    }

    void write_output() {
        while (!out.empty()) {
            std::size_t n = tnc.write(out.data(), out.size());
            // The stream takes nothing more for now. The remaining bytes stay in order at the
            // front, and wants_write() reports them.
            if (n == 0) break;
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }

    void advance(std::uint64_t now_ms) {
        now = now_ms;
        if (state == State::failed) return;
        read_input();
        if (state != State::failed) handle(Event::tick, nullptr);
        serve_broadcasts();
        write_output();
        if (!tnc.open() && state != State::failed && !(state == State::stopped && out.empty()))
            fail("the connection to the TNC was lost (" + tnc.reason() + ")");
    }

    std::uint64_t broadcast_due() const {
        // Must use the same conditions as maybe_broadcast(). If it reported a time at which that
        // method then sends nothing, the caller's poll would time out at once, over and over.
        if (o.bbstat_interval_ms == 0 || (!station.empty() && !o.bbstat_while_linked))
            return UINT64_MAX;
        return next_broadcast;
    }

    std::uint64_t next_event() const { return std::min(link_event(), broadcasts_due()); }

    std::uint64_t link_event() const {
        switch (state) {
            case State::listening: return broadcast_due();
            case State::linked: return now + 20;  // the satellite's own timers
            case State::draining: return std::min({next_poll, deadline, broadcast_due()});
            case State::unlinking: return deadline;
            default: return UINT64_MAX;
        }
    }
};

AgwStation::AgwStation(agw::Stream& tnc, Satellite& satellite, StationOptions options)
    : impl_(new Impl(tnc, satellite, options)) {}
AgwStation::~AgwStation() { delete impl_; }

void AgwStation::advance(std::uint64_t now_ms) { impl_->advance(now_ms); }
std::uint64_t AgwStation::next_event_ms() const { return impl_->next_event(); }
bool AgwStation::wants_write() const { return !impl_->out.empty(); }
void AgwStation::stop(std::uint64_t now_ms) {
    // Set before the event because unlink() computes its deadline from it.
    impl_->now = now_ms;
    impl_->handle(Impl::Event::stop, nullptr);
    impl_->write_output();
}
bool AgwStation::stopped() const { return impl_->state == Impl::State::stopped; }
bool AgwStation::failed() const { return impl_->state == Impl::State::failed; }
const std::string& AgwStation::why() const { return impl_->why; }
const std::string& AgwStation::linked() const { return impl_->station; }

std::vector<std::string> AgwStation::take_log() {
    std::vector<std::string> l;
    l.swap(impl_->log);
    return l;
}

int serve_as_station(const std::string& host_port, StationOptions station, ServerOptions server,
                     const std::function<void(const std::string&, const std::string&)>& say,
                     const volatile std::sig_atomic_t& stop) {
    std::string host, detail;
    int port = 0;
    if (!agw::split_host_port(host_port, host, port)) {
        say("agw", "not HOST:PORT: " + host_port);
        return 1;
    }
    agw::TcpStream tnc;
    if (tnc.connect(host, port, 5000, detail) != agw::ConnectError::ok) {
        say("agw", "cannot connect to the TNC at " + host_port + ": " + detail);
        return 1;
    }
    say("agw", "connected to the TNC at " + host_port);

    // Declared after the stream and before the station, which holds references to both;
    // destruction in reverse order ends the station first.
    Satellite sat(server);
    AgwStation st(tnc, sat, station);
    using clock = std::chrono::steady_clock;
    // Time starts at zero here and comes from a steady clock, so setting the system clock does not
    // disturb the due times.
    const auto start = clock::now();
    auto now_ms = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
    };
    auto flush = [&] {
        for (const auto& l : st.take_log()) say("agw", l);
        for (const auto& l : sat.take_log()) say("satellite", l);
    };
    bool asked_stop = false;
    std::uint64_t stop_deadline = UINT64_MAX;
    while (!st.failed() && !st.stopped()) {
        std::uint64_t t = now_ms();
        if (stop && !asked_stop) {
            asked_stop = true;
            say("sim", std::string("stopping on ") + (stop == SIGINT ? "SIGINT" : "SIGTERM"));
            st.stop(t);
            // Later than the station's own deadline by 2000 ms, 12000 in all with the default
            // limit, so this ends the loop only if the station has not finished by itself.
            stop_deadline = t + station.stop_limit_ms + 2000;
        }
        if (t >= stop_deadline) break;
        st.advance(t);
        flush();
        // A wait lasts at most 200 ms, so `stop` is noticed soon even when the signal does not
        // interrupt poll().
        std::uint64_t due = std::min(st.next_event_ms(), t + 200);
        // POLLOUT is asked for only while bytes wait: a socket with room is writable nearly all
        // the time, and poll() would then return at once and the loop would spin.
        pollfd p{tnc.poll_fd(), static_cast<short>(POLLIN | (st.wants_write() ? POLLOUT : 0)), 0};
        // A due time already past gives 0; the subtraction is unsigned and would wrap to a huge
        // wait.
        poll(&p, 1, static_cast<int>(due > t ? due - t : 0));
    }
    // A station that failed in its constructor never enters the loop, so this is where its reason
    // gets logged.
    flush();
    if (st.failed()) return 1;
    return 0;
}

}  // namespace qorval::sim
