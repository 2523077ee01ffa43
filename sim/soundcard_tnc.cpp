// SPDX-License-Identifier: MIT
// The simulated soundcard TNC. The link is a state machine (idle,
// connecting, connected, disconnecting, lost) driven by the client's C, v
// and d, by its timer and by the radio; the channel carries one
// transmission ("burst") at a time, from either end, each side taking its
// turn when it has frames or owes an acknowledgement.
#include "sim/soundcard_tnc.h"

#include <algorithm>
#include <deque>
#include <random>
#include <set>

#include "ax25/frame.h"
#include "core/text.h"
#include "sim/due.h"
#include "sim/satellite.h"

namespace qorval::sim {

namespace {

// Carries one link between an AGW client and the simulated satellite, in simulated time. Client
// bytes enter through from_client(), are cut into frames and handled by client_frame(). Link
// changes then pass through link_event(), while data waits in queued until a station burst takes
// it and end_burst() hands it to the satellite. Replies from the satellite go the other way,
// through server_queue and a server burst, and become D frames in out, which to_client() drains.
// Due times are computed from now, so the clock has to be advanced before bytes are handed in for
// a later moment, and client_gone() has to run between two clients.
constexpr long kFrameOverhead = 20;    // addresses, control, PID, FCS and flags on air
constexpr std::uint64_t kPollMs = 50;  // the satellite's own timers are looked at this often
constexpr std::size_t kMaxDigipeaters = 8;

// Cuts off the SSID: "AB-5" gives "AB". Without a hyphen find() returns npos and the whole call is
// kept.
std::string base_call(const std::string& call) { return call.substr(0, call.find('-')); }

bool same_call(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

// The zero byte at the end is part of the data, so the result is one byte longer than the string,
// and an empty string still gives one byte.
std::vector<std::uint8_t> text_data(const std::string& s) {
    std::vector<std::uint8_t> d(s.begin(), s.end());
    d.push_back(0);
    return d;
}

}  // namespace

struct SoundcardTnc::Impl {
    // In lost the client has not been told anything yet: the link still counts as in use and D is
    // dropped, until link_due brings it down.
    enum class Link { idle, connecting, connected, disconnecting, lost };
    enum class LinkEvent { connect, disconnect, due, radio_lost, server_disconnects, client_gone };
    enum class Side { none, station, server };

    SoundcardOptions o;
    Satellite* sat;
    std::uint64_t now = 0;

    agw::FrameReader reader;
    // Encoded bytes for the client, in sending order. They stay here until to_client() takes them,
    // also while hung is set.
    std::deque<std::uint8_t> out;
    // Held in upper case, so every insert, erase and lookup has to pass the call through upper()
    // first.
    std::set<std::string> registered;
    bool monitor = false, raw = false;
    std::uint64_t raw_while_linked = 0;
    std::vector<agw::Frame> frames_in;

    Link link = Link::idle;
    // Not cleared when the link goes down, because Y still compares its calls with the last link's
    // through same_pair().
    std::string link_from, link_to;  // as the client named them
    std::uint8_t link_port = 0;
    // Meaningful in connecting, disconnecting and lost. In the other states it holds an old time,
    // so the state has to be tested along with it.
    std::uint64_t link_due = 0;
    bool reachable = false;

    std::deque<std::vector<std::uint8_t>> queued;  // station I-frames not yet sent
    std::size_t in_flight = 0;                     // sent, not yet acknowledged
    std::size_t delivered = 0;                     // of those, heard by the server
    std::deque<std::vector<std::uint8_t>> server_queue;
    bool server_owes_ack = false, station_owes_ack = false;
    // burst is who is on the air now; last_burst remembers who was, so that start_burst() can give
    // the other side the next turn.
    Side burst = Side::none, last_burst = Side::none;
    std::uint64_t burst_done = 0;
    std::vector<std::vector<std::uint8_t>> burst_frames;
    // Send sequence number for the server's next I-frame, 0 to 7, started again at 0 by link_up().
    int server_ns = 0;

    // UI frames beside the link: the client's raw frames (K) waiting for
    // the station's turn, the satellite's broadcasts waiting for its own,
    // and those on the air now, each heard when its last bit is.
    struct OnAir {
        std::uint64_t end;  // its last bit sent
        bool from_station;
        std::vector<std::uint8_t> bytes;
    };
    std::deque<std::vector<std::uint8_t>> station_ui, server_ui;
    std::deque<OnAir> ui_on_air;
    std::mt19937 dice;
    std::uint64_t ui_up = 0, ui_down = 0;  // frames each way, for every Nth lost

    std::uint64_t next_bbstat;
    std::uint64_t next_poll = 0;
    std::vector<std::string> log;

    Impl(SoundcardOptions options, Satellite* satellite)
        : o(options), sat(satellite), dice(options.seed), next_bbstat(options.bbstat_interval_ms) {}

    void note(const std::string& s) { log.push_back(s); }

    // Rounds up to whole milliseconds, so a transmission takes at least 1 ms and its end lies
    // after its start. At 9600 bit/s a 256-byte frame is 276 * 8 * 1000 / 9600 = 230 ms, and an
    // empty one 16.67, so 17 ms. A rate of zero or less counts as 1, which keeps the division
    // valid.
    std::uint64_t airtime(std::size_t bytes) const {
        const long bps = std::max(1L, o.radio_bps);
        return (static_cast<std::uint64_t>(bytes + kFrameOverhead) * 8 * 1000 + bps - 1) / bps;
    }
    // A link set-up or tear-down: one frame each way.
    std::uint64_t exchange_time() const { return 2 * (o.txdelay_ms + airtime(0)); }
    // Without a satellite a fixed call is still returned so that calls can be compared, but a
    // connect to it runs into the retry time, since reachable needs sat.
    std::string server_call() const { return sat ? sat->options().call : std::string("QQ9BBS-12"); }

    // Only appends to out, so frames reach the client in the order of these calls and nothing is
    // delivered from inside the state machine.
    void send(char kind, std::uint8_t port, const std::string& from, const std::string& to,
              std::vector<std::uint8_t> data, std::uint8_t pid = 0) {
        agw::Frame f;
        f.port = port;
        f.kind = kind;
        f.pid = pid;
        f.call_from = from;
        f.call_to = to;
        f.data = std::move(data);
        const std::vector<std::uint8_t> bytes = agw::encode(f);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }

    // ---- the client's frames ----

    // What goes on the air, or asks about a port's traffic, needs the port;
    // the usual modem refuses it on its own log only and answers nothing.
    static bool names_a_port(char kind) {
        return kind == 'C' || kind == 'v' || kind == 'D' || kind == 'd' || kind == 'Y' ||
               kind == 'y' || kind == 'K';
    }

    void client_frame(const agw::Frame& f) {
        frames_in.push_back(f);
        if (names_a_port(f.kind) && f.port >= o.radio_ports) {
            note(std::string("frame '") + f.kind + "' for radio port " + std::to_string(f.port) +
                 ", which does not exist: refused");
            return;
        }
        switch (f.kind) {
            case 'R':
                send('R', 0, "", "", agw::u32_pair_data(o.version_major, o.version_minor));
                break;
            case 'G': {
                std::string list = std::to_string(o.radio_ports) + ";";
                for (int p = 1; p <= o.radio_ports; ++p)
                    list += "Port" + std::to_string(p) + " simulated radio " +
                            std::to_string(o.radio_bps) + " bit/s;";
                send('G', 0, "", "", text_data(list));
                break;
            }
            case 'X': register_call(f); break;
            case 'x':
                registered.erase(upper(f.call_from));
                note("unregistered " + agw::shown_call(f.call_from));
                break;
            case 'm':
                monitor = !monitor;
                note(std::string("monitoring ") + (monitor ? "on" : "off"));
                break;
            case 'k':
                raw = !raw;
                note(std::string("raw frames ") + (raw ? "on" : "off"));
                break;
            case 'C': connect_request(f, f.call_to); break;
            case 'v': connect_via(f); break;
            case 'D': data(f); break;
            case 'K': raw_from_client(f); break;
            case 'd':
                if (!is_link(f)) {
                    note("d for no link: " + agw::shown_call(f.call_from) + " to " +
                         agw::shown_call(f.call_to));
                    break;
                }
                link_event(LinkEvent::disconnect);
                break;
            case 'Y': {
                const std::uint32_t n = is_link(f) || same_pair(f) ? y_count() : 0;
                send('Y', f.port, f.call_from, f.call_to, agw::u32_data(n));
                break;
            }
            case 'y': {
                std::size_t n = link != Link::idle && f.port == link_port ? queued.size() : 0;
                // The client's raw frames wait in the same queue.
                if (f.port == o.radio_port) n += station_ui.size();
                send('y', f.port, "", "", agw::u32_data(static_cast<std::uint32_t>(n)));
                break;
            }
            default:
                note("unknown kind 0x" + hex_upper(static_cast<unsigned char>(f.kind)) +
                     " ignored");
                break;
        }
    }

    // The answer is one byte, 1 for done and 0 for refused. Registering a call twice is answered
    // with 1 again, as the set simply keeps it.
    void register_call(const agw::Frame& f) {
        const bool ok = !o.refuse_register && ax25::parse_address(f.call_from).has_value();
        if (ok) registered.insert(upper(f.call_from));
        note("register " + agw::shown_call(f.call_from) + (ok ? ": done" : ": refused"));
        send('X', f.port, f.call_from, "", {static_cast<std::uint8_t>(ok ? 1 : 0)});
    }

    // The frame names the current link's calls (either way round).
    bool is_link(const agw::Frame& f) const { return link != Link::idle && same_pair(f); }
    // The reverse order is compared with server_call(), not with link_to. The test for an empty
    // link_from keeps that half from matching before there has been a link.
    bool same_pair(const agw::Frame& f) const {
        return (same_call(f.call_from, link_from) && same_call(f.call_to, link_to)) ||
               (!link_from.empty() && same_call(f.call_from, server_call()) &&
                same_call(f.call_to, link_from));
    }

    std::uint32_t y_count() const {
        return static_cast<std::uint32_t>(queued.size() + in_flight) + o.stale_outstanding;
    }

    // Either refusal is written to the log alone and leaves the current link's names and port
    // untouched. That is why both tests come before the assignments.
    void connect_request(const agw::Frame& f, const std::string& to) {
        if (link != Link::idle) {
            note("connect to " + agw::shown_call(to) + " ignored: a link is in use");
            return;
        }
        if (!registered.count(upper(f.call_from))) {
            note("connect from " + agw::shown_call(f.call_from) + " ignored: not registered");
            return;
        }
        link_from = f.call_from;
        link_to = to;
        link_port = f.port;
        // Decided once, here: with a wrong port or call the connect still starts, and link_event()
        // gives it retry_out_ms instead of the exchange time before it fails.
        reachable = sat && f.port == o.radio_port && same_call(to, server_call());
        link_event(LinkEvent::connect);
    }

    // The data is a count byte followed by that many call fields of fixed size. The count is
    // checked against the real length, and the path is then left unused: the connect is made as
    // for C.
    void connect_via(const agw::Frame& f) {
        const std::size_t count = f.data.empty() ? 0 : f.data[0];
        if (f.data.empty() || count > kMaxDigipeaters ||
            f.data.size() < 1 + count * agw::call_field_size) {
            note("v with " + std::to_string(f.data.size()) + " bytes of digipeaters ignored");
            return;
        }
        connect_request(f, f.call_to);
    }

    void data(const agw::Frame& f) {
        if (link != Link::connected || !same_call(f.call_from, link_from) ||
            !same_call(f.call_to, link_to) || f.port != link_port) {
            note("D of " + std::to_string(f.data.size()) + " bytes dropped: no such link");
            return;
        }
        // With a paclen of 256, 600 bytes become I-frames of 256, 256 and 88, and 512 bytes become
        // two. Empty data still queues one empty I-frame, which is why the loop also runs for at
        // == 0.
        const std::size_t paclen = o.paclen > 0 ? static_cast<std::size_t>(o.paclen) : 256;
        for (std::size_t at = 0; at < f.data.size() || at == 0; at += paclen) {
            const std::size_t n = std::min(paclen, f.data.size() - at);
            queued.emplace_back(f.data.begin() + static_cast<long>(at),
                                f.data.begin() + static_cast<long>(at + n));
            if (f.data.empty()) break;
        }
        // At most one of these two acts: extend_burst() needs the station on the air,
        // start_burst() needs a free channel. If the server is sending, the frames wait for
        // end_burst().
        extend_burst();
        start_burst();
    }

    // ---- the link ----

    void link_event(LinkEvent e) {
        // A pair of state and event that is not listed changes nothing, so callers may raise an
        // event without testing the state first, as drop_link() does.
        switch (link) {
            case Link::idle:
                switch (e) {
                    case LinkEvent::connect:
                        link = Link::connecting;
                        // At 9600 bit/s and a 300 ms key-up a reachable station answers after 2 *
                        // (300 + 17) = 634 ms.
                        link_due = now + (reachable ? exchange_time() : o.retry_out_ms);
                        note("connecting " + agw::shown_call(link_from) + " to " +
                             agw::shown_call(link_to));
                        break;
                    default: break;
                }
                break;
            case Link::connecting:
                switch (e) {
                    case LinkEvent::disconnect:
                        if (o.ignore_d_while_connecting) {
                            note("d while connecting: not acted on");
                        } else {
                            link_down("d while connecting");
                        }
                        break;
                    case LinkEvent::due:
                        if (reachable)
                            link_up();
                        else
                            link_down("no answer (retries out)");
                        break;
                    case LinkEvent::client_gone: link_down("client gone"); break;
                    default: break;
                }
                break;
            case Link::connected:
                switch (e) {
                    case LinkEvent::disconnect:
                        // Frames not yet on the air are given up. A burst already running keeps
                        // its time on the channel, so the exchange starts after burst_done; that
                        // may also be an old time, hence the max with now.
                        queued.clear();
                        link = Link::disconnecting;
                        link_due = std::max(now, burst_done) + exchange_time();
                        note("disconnecting");
                        break;
                    case LinkEvent::server_disconnects:
                        link = Link::disconnecting;
                        link_due = now + exchange_time();
                        note("the server disconnects");
                        break;
                    case LinkEvent::radio_lost:
                        // The queues are kept, so Y goes on reporting the frames as outstanding
                        // until the retries run out.
                        link = Link::lost;
                        link_due = now + o.retry_out_ms;
                        note("radio path lost");
                        break;
                    case LinkEvent::client_gone: link_down("client gone"); break;
                    default: break;
                }
                break;
            case Link::disconnecting:
                switch (e) {
                    case LinkEvent::due: link_down("disconnected"); break;
                    case LinkEvent::client_gone: link_down("client gone"); break;
                    default: break;
                }
                break;
            case Link::lost:
                switch (e) {
                    case LinkEvent::due: link_down("retries out"); break;
                    case LinkEvent::client_gone: link_down("client gone"); break;
                    default: break;
                }
                break;
        }
    }

    // Reached only when reachable was set, which implies a satellite, so sat needs no test. The
    // satellite is given the caller's call in upper case and without its SSID.
    void link_up() {
        link = Link::connected;
        next_poll = now + kPollMs;
        server_ns = 0;
        note("connected " + agw::shown_call(link_from) + " to " + agw::shown_call(link_to));
        send('C', link_port, link_to, link_from,
             text_data("*** CONNECTED With Station " + upper(link_to) + "\r"));
        sat->link_up(upper(base_call(link_from)), now);
    }

    void link_down(const std::string& why) {
        // Both are read before the reset below. A connect that never came up was not announced to
        // the satellite, so it must not be told of an end either.
        const bool was_up = link != Link::connecting;
        const bool tell = registered.count(upper(link_from)) > 0;
        link = Link::idle;
        // Everything that belongs to one link is reset here, whatever the reason, so the next link
        // starts with an empty window, no owed acknowledgement and a free channel.
        queued.clear();
        server_queue.clear();
        in_flight = delivered = 0;
        server_owes_ack = station_owes_ack = false;
        burst = last_burst = Side::none;
        burst_frames.clear();
        if (was_up && sat) sat->link_down();
        note("link " + agw::shown_call(link_from) + " to " + agw::shown_call(link_to) + " down (" +
             why + ")");
        if (tell)
            send('d', link_port, link_to, link_from,
                 text_data("*** DISCONNECTED From Station " + upper(link_to) + "\r"));
    }

    // ---- the channel ----

    bool station_has_turn() const {
        return !station_ui.empty() ||
               (link == Link::connected &&
                ((!queued.empty() &&
                  in_flight < static_cast<std::size_t>(std::max(1, o.maxframe))) ||
                 station_owes_ack));
    }
    bool server_has_turn() const {
        return !server_ui.empty() ||
               (link == Link::connected && (!server_queue.empty() || server_owes_ack));
    }

    void start_burst() {
        if (burst != Side::none) return;
        const bool server_first = last_burst == Side::station;
        if (server_has_turn() && (server_first || !station_has_turn())) {
            start_server_burst();
        } else if (station_has_turn()) {
            start_station_burst();
        }
    }

    void start_station_burst() {
        const std::size_t window = static_cast<std::size_t>(std::max(1, o.maxframe));
        std::uint64_t t = o.txdelay_ms + ui_first(station_ui, o.txdelay_ms);
        burst_frames.clear();
        while (!queued.empty() && in_flight < window) {
            t += airtime(queued.front().size());
            burst_frames.push_back(std::move(queued.front()));
            queued.pop_front();
            ++in_flight;
        }
        if (burst_frames.empty() && station_owes_ack) t += airtime(0);  // an acknowledgement alone
        station_owes_ack = false;
        burst = last_burst = Side::station;
        burst_done = now + t;
    }

    // Frames queued while the station is on the air go out in the same
    // transmission, up to the window, as a modem keeps the transmitter keyed
    // while it has frames.
    void extend_burst() {
        if (burst != Side::station) return;
        const std::size_t window = static_cast<std::size_t>(std::max(1, o.maxframe));
        while (!queued.empty() && in_flight < window) {
            // Adds the frame's airtime but no second txdelay_ms, since the transmitter is already
            // keyed.
            burst_done += airtime(queued.front().size());
            burst_frames.push_back(std::move(queued.front()));
            queued.pop_front();
            ++in_flight;
        }
    }

    void start_server_burst() {
        const std::size_t window = static_cast<std::size_t>(std::max(1, o.maxframe));
        std::uint64_t t = o.txdelay_ms + ui_first(server_ui, o.txdelay_ms);
        burst_frames.clear();
        while (!server_queue.empty() && burst_frames.size() < window) {
            t += airtime(server_queue.front().size());
            burst_frames.push_back(std::move(server_queue.front()));
            server_queue.pop_front();
        }
        if (burst_frames.empty() && server_owes_ack) t += airtime(0);
        server_owes_ack = false;
        burst = last_burst = Side::server;
        burst_done = now + t;
    }

    // Frames take effect here, at the end of the transmission, not when it starts. A burst that
    // ends after the link has left connected is discarded, so neither the satellite nor the client
    // gets its frames.
    void end_burst() {
        const Side side = burst;
        burst = Side::none;
        if (link != Link::connected) {
            burst_frames.clear();
            return;
        }
        if (side == Side::station) {
            for (const auto& f : burst_frames) sat->receive(f, now);
            // Heard is not yet acknowledged: after a burst of 32, in_flight and delivered are both
            // 32, and outstanding() stays at 32 until a server burst ends and takes them off.
            delivered += burst_frames.size();
            if (!burst_frames.empty()) server_owes_ack = true;
        } else {
            // Everything the server heard before it keyed up is acknowledged.
            in_flight -= std::min(in_flight, delivered);
            delivered = 0;
            for (auto& f : burst_frames) {
                // Has to come before the send, which moves the bytes out of f. The client
                // therefore gets the raw K frame ahead of the D.
                heard(f);
                send('D', link_port, link_to, link_from, std::move(f), agw::pid_plain);
            }
            if (!burst_frames.empty()) station_owes_ack = true;
        }
        burst_frames.clear();
    }

    // A frame the radio heard, passed raw when the client asked for that.
    void heard_raw(const std::vector<std::uint8_t>& ax25, const std::string& from,
                   const std::string& to) {
        if (!raw) return;
        // Status broadcasts heard during a connection are counted too, not just the link's own
        // I-frames.
        if (link == Link::connected) ++raw_while_linked;
        // One zero byte goes in front of the AX.25 frame in the K data.
        std::vector<std::uint8_t> d(1, 0);
        d.insert(d.end(), ax25.begin(), ax25.end());
        send('K', static_cast<std::uint8_t>(o.radio_port), from, to, std::move(d));
    }

    // The server's I-frame as the radio heard it.
    void heard(const std::vector<std::uint8_t>& info) {
        const auto from = ax25::parse_address(server_call());
        const auto to = ax25::parse_address(link_from);
        if (!from || !to) return;
        std::vector<std::uint8_t> ax25 = ax25::encode_ui(*from, *to, info);
        // Two addresses of 7 bytes put the control byte at index 14. A clear lowest bit marks an
        // I-frame, with the sequence number in the three bits above it: number 5 gives 10.
        ax25[14] = static_cast<std::uint8_t>((server_ns & 7) << 1);  // an I-frame
        // Counted for each frame even while raw is off, so a client that turns raw frames on
        // during a link sees the number the link has reached.
        server_ns = (server_ns + 1) & 7;
        heard_raw(ax25, server_call(), link_from);
    }

    // Does not wait for the channel or take a turn: a broadcast passes even while a burst is
    // running, and moves no burst_done.
    void broadcast() {
        if (!sat) return;
        const auto from = ax25::parse_address(server_call());
        if (!from) return;
        const std::string status = sat->status_text();
        const std::vector<std::uint8_t> info = text_data(status);
        heard_raw(ax25::encode_ui(*from, ax25::Address{"BBSTAT", 0}, info), server_call(),
                  "BBSTAT");
        // The text names the port counting from 1, so radio port 0 is shown as 1, and Len includes
        // the zero byte that text_data() added to info.
        if (monitor)
            send('U', static_cast<std::uint8_t>(o.radio_port), server_call(), "BBSTAT",
                 text_data(" " + std::to_string(o.radio_port + 1) + ":Fm " + server_call() +
                           " To BBSTAT <UI pid=F0 Len=" + std::to_string(info.size()) + " >\r" +
                           status + "\r"));
        note("BBSTAT " + status);
    }

    // ---- UI frames beside the link: the client's raw frames, the
    // satellite's broadcasts ----

    // A raw frame to send: at least two addresses and a control byte after
    // the byte the modem passes over; on the satellite's port it goes on
    // the air at the station's next turn.
    void raw_from_client(const agw::Frame& f) {
        if (f.data.size() < 1 + 2 * ax25::address_size + 1) {
            note("K of " + std::to_string(f.data.size()) + " bytes: no AX.25 frame, refused");
            return;
        }
        if (f.port != o.radio_port) {
            note("K on radio port " + std::to_string(f.port) + ", where nobody hears it");
            return;
        }
        station_ui.emplace_back(f.data.begin() + 1, f.data.end());
        start_burst();
    }

    // Takes a side's UI frames into the transmission that starts now, after
    // its key-up; their air time.
    std::uint64_t ui_first(std::deque<std::vector<std::uint8_t>>& frames, std::uint64_t from) {
        std::uint64_t t = 0;
        const bool station = &frames == &station_ui;
        for (; !frames.empty(); frames.pop_front()) {
            t += airtime(frames.front().size());
            ui_on_air.push_back({now + from + t, station, std::move(frames.front())});
        }
        return t;
    }

    // A UI frame heard when its last bit is: the client's goes to the
    // satellite (and back to a monitoring client as sent, T), the
    // satellite's to the client (K raw, U as text).
    void ui_heard(const OnAir& f) {
        if (ui_lost(f.from_station ? ui_up : ui_down)) return;
        ax25::Frame ax;
        const bool decoded = ax25::decode(f.bytes.data(), f.bytes.size(), ax) == ax25::Error::ok;
        if (f.from_station) {
            if (sat) {
                sat->broadcast().hear(f.bytes, now);
                send_broadcasts();
            }
            if (monitor && decoded) monitor_text('T', ax);
            return;
        }
        if (!decoded) return;
        heard_raw(f.bytes, ax.source.text(), ax.destination.text());
        if (monitor && ax.type == ax25::Type::UI) monitor_text('U', ax);
    }

    bool ui_lost(std::uint64_t& count) {
        ++count;
        if (o.ui_loss_every > 0 && count % static_cast<std::uint64_t>(o.ui_loss_every) == 0)
            return true;
        return o.ui_loss > 0 && std::uniform_real_distribution<double>(0, 1)(dice) < o.ui_loss;
    }

    void monitor_text(char kind, const ax25::Frame& ax) {
        std::vector<std::uint8_t> d = text_data(
            " " + std::to_string(o.radio_port + 1) + ":Fm " + ax.source.text() + " To " +
            ax.destination.text() + " <" + ax25::type_name(ax.type) + " pid=" + hex_upper(ax.pid) +
            " Len=" + std::to_string(ax.info.size()) + " >\r");
        d.pop_back();
        d.insert(d.end(), ax.info.begin(), ax.info.end());
        d.push_back('\r');
        d.push_back(0);
        send(kind, static_cast<std::uint8_t>(o.radio_port), ax.source.text(), ax.destination.text(),
             std::move(d));
    }

    // The satellite's frames handed to its radio and not yet sent.
    std::size_t server_ui_queued() const {
        return server_ui.size() + static_cast<std::size_t>(std::count_if(
                                      ui_on_air.begin(), ui_on_air.end(), [&](const OnAir& f) {
                                          return !f.from_station && f.end > now;
                                      }));
    }

    // When the broadcast side has its next pass: its status, or an entry
    // to serve once the radio holds no more than it lets queue (frames
    // still waiting for a turn leave only when it comes).
    std::uint64_t broadcast_due() const {
        if (!sat) return UINT64_MAX;
        const BroadcastServer& b = sat->broadcast();
        std::uint64_t t = b.status_due_ms();
        if (!b.serving()) return t;
        const std::size_t queued = server_ui_queued();
        if (queued <= b.options().max_queued) return std::min(t, now);
        if (server_ui.size() > b.options().max_queued)
            return burst != Side::none ? std::min(t, burst_done) : t;
        std::size_t sent_first = queued - b.options().max_queued;
        for (const OnAir& f : ui_on_air)
            if (!f.from_station && f.end > now && --sent_first == 0) return std::min(t, f.end);
        return t;
    }

    void serve_broadcasts() {
        sat->broadcast().advance(now, server_ui_queued());
        send_broadcasts();
    }

    // The satellite's frames join its transmission while it is on the air
    // and the station has nothing waiting (its modem keeps the transmitter
    // keyed while frames come); else they wait for its next turn.
    void send_broadcasts() {
        std::vector<std::uint8_t> frame;
        while (sat->broadcast().take_frame(frame)) {
            if (burst == Side::server && !station_has_turn()) {
                burst_done += airtime(frame.size());
                ui_on_air.push_back({burst_done, false, std::move(frame)});
            } else {
                server_ui.push_back(std::move(frame));
            }
        }
        start_burst();
    }

    void poll_satellite() {
        if (!sat || link != Link::connected) return;
        sat->advance(now);
        std::vector<std::uint8_t> f;
        while (sat->take_frame(f)) server_queue.push_back(f);
        // The satellite's wish to disconnect waits until its last frames have been sent, because
        // leaving connected would make end_burst() discard them.
        if (server_queue.empty() && burst != Side::server && sat->wants_disconnect())
            link_event(LinkEvent::server_disconnects);
        // Covers an acknowledgement owed and frames just queued; it does nothing if the link has
        // just begun to disconnect or the channel is busy.
        start_burst();
    }

    std::uint64_t next_due() const {
        std::uint64_t t = UINT64_MAX;
        if (burst != Side::none) t = std::min(t, burst_done);
        if (!ui_on_air.empty()) t = std::min(t, ui_on_air.front().end + o.ui_delay_ms);
        t = std::min(t, broadcast_due());
        if (link == Link::connecting || link == Link::disconnecting || link == Link::lost)
            t = std::min(t, link_due);
        if (link == Link::connected) t = std::min(t, next_poll);
        if (o.bbstat_interval_ms > 0) t = std::min(t, next_bbstat);
        return t;
    }

    void run_due() {
        while (!ui_on_air.empty() && ui_on_air.front().end + o.ui_delay_ms <= now) {
            const OnAir f = std::move(ui_on_air.front());
            ui_on_air.pop_front();
            ui_heard(f);
        }
        if (burst != Side::none && burst_done <= now) {
            end_burst();
            start_burst();
        }
        if ((link == Link::connecting || link == Link::disconnecting || link == Link::lost) &&
            link_due <= now)
            link_event(LinkEvent::due);
        if (link == Link::connected && next_poll <= now) {
            next_poll = now + kPollMs;
            poll_satellite();
        }
        if (o.bbstat_interval_ms > 0 && next_bbstat <= now) {
            next_bbstat = now + o.bbstat_interval_ms;
            broadcast();
        }
        if (broadcast_due() <= now) serve_broadcasts();
    }
};

SoundcardTnc::SoundcardTnc(SoundcardOptions options, Satellite* satellite)
    : impl_(new Impl(options, satellite)) {}
SoundcardTnc::~SoundcardTnc() { delete impl_; }

// Gives the live options, so a test can change them during a run. Times already computed, such as
// link_due, burst_done and next_bbstat, keep their old values.
SoundcardOptions& SoundcardTnc::options() { return impl_->o; }

void SoundcardTnc::from_client(const std::uint8_t* bytes, std::size_t n) {
    Impl& m = *impl_;
    // Bytes that arrive while hung are thrown away and not kept for later, so they are missing
    // from the stream if hung is cleared again.
    if (m.o.hung) return;
    // Remembered from before the feed, so the loss is logged once and not for every later write.
    const bool was_lost = m.reader.lost();
    m.reader.feed(bytes, n);
    agw::Frame f;
    for (;;) {
        const auto r = m.reader.next(f);
        if (r == agw::FrameReader::Result::frame) {
            m.client_frame(f);
            continue;
        }
        if (r == agw::FrameReader::Result::lost && !was_lost)
            m.note("client sent a length of " + std::to_string(m.reader.lost_length()) +
                   ": stream lost");
        break;
    }
}

std::size_t SoundcardTnc::to_client(std::uint8_t* out, std::size_t n) {
    if (impl_->o.hung) return 0;
    // Takes what fits and leaves the rest in order for the next call, so a frame may be split
    // between two reads.
    const std::size_t k = std::min(n, impl_->out.size());
    std::copy_n(impl_->out.begin(), k, out);
    impl_->out.erase(impl_->out.begin(), impl_->out.begin() + static_cast<long>(k));
    return k;
}

std::size_t SoundcardTnc::to_client_pending() const {
    return impl_->o.hung ? 0 : impl_->out.size();
}
bool SoundcardTnc::client_lost() const { return impl_->reader.lost(); }

void SoundcardTnc::client_gone() {
    Impl& m = *impl_;
    // Has to run before the calls and the output are cleared: bringing the link down can put a d
    // into out, and the clear below keeps it from reaching the next client.
    m.link_event(Impl::LinkEvent::client_gone);
    m.registered.clear();
    m.monitor = m.raw = false;
    m.reader.reset();
    m.out.clear();
    m.note("client gone");
}

void SoundcardTnc::advance(std::uint64_t now_ms) { run_due_until(*impl_, now_ms); }

std::uint64_t SoundcardTnc::next_event_ms() const { return impl_->next_due(); }

void SoundcardTnc::drop_link() { impl_->link_event(Impl::LinkEvent::radio_lost); }
bool SoundcardTnc::connected() const { return impl_->link == Impl::Link::connected; }
std::uint32_t SoundcardTnc::outstanding() const {
    // Leaves out stale_outstanding, so it can be lower than the number Y reports to the client.
    return static_cast<std::uint32_t>(impl_->queued.size() + impl_->in_flight);
}
std::uint64_t SoundcardTnc::raw_frames_while_linked() const { return impl_->raw_while_linked; }
const std::vector<agw::Frame>& SoundcardTnc::client_frames() const { return impl_->frames_in; }

// Hands over the lines collected since the last call and leaves the log empty.
std::vector<std::string> SoundcardTnc::take_log() {
    std::vector<std::string> out;
    out.swap(impl_->log);
    return out;
}

}  // namespace qorval::sim
