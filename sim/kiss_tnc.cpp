// SPDX-License-Identifier: MIT
// The simulated KISS TNC. The air is two channels, each a transmitter that
// keys up, sends its queue back to back and is heard at the far end when a
// frame's last bit is there; the satellite's AX.25 end is a state machine
// (idle, linked, disconnecting) driven by the frames it hears, its timers
// and the satellite.
#include "sim/kiss_tnc.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <random>

#include "ax25/frame.h"
#include "kiss/framing.h"
#include "sim/due.h"
#include "sim/satellite.h"

namespace qorval::sim {

namespace {

constexpr std::uint64_t never = UINT64_MAX;
// Flags, FCS and bit stuffing on the air, about.
constexpr std::size_t air_overhead = 6;
constexpr std::uint64_t satellite_poll_ms = 50;
// A persistence that never lets the radio key up still does after this
// many slots (the draws are random; a run must not hang on them).
constexpr int most_slots = 1000;

}  // namespace

struct KissTnc::Impl {
    enum class Link { idle, linked, disconnecting };

    struct InFlight {
        std::uint64_t at;
        std::vector<std::uint8_t> bytes;
        bool lost;  // lost by the test's hand before it left
    };
    struct Channel {
        std::uint64_t free_at = 0;  // when its transmitter has sent its queue
        std::deque<InFlight> arriving;
        std::uint64_t frames = 0;  // put on it
    };

    KissTncOptions o;
    Satellite* sat;
    std::uint64_t now = 0;
    std::mt19937 dice;
    kiss::Decoder decoder;
    std::deque<std::uint8_t> out;
    std::vector<std::string> log, commands;
    bool muted = false;
    std::vector<unsigned> lost_i;
    std::uint64_t station_i = 0, rejs = 0, dropped = 0;
    std::uint64_t from_client = 0, sent_to_client = 0;
    Channel up, down;

    // The satellite's AX.25 end.
    std::optional<ax25::Address> server;
    Link link = Link::idle;
    ax25::Address station;
    ax25::Modulus modulus = ax25::Modulus::eight;
    int vs = 0, va = 0, vr = 0, rc = 0;
    bool reject_exception = false, polling = false;
    std::deque<std::vector<std::uint8_t>> held;  // its packets from V(A) on
    std::uint64_t ack_due = never, t1_due = never;
    std::uint64_t next_poll = never, next_bbstat;

    Impl(KissTncOptions options, Satellite* satellite)
        : o(options),
          sat(satellite),
          dice(options.seed),
          server(ax25::parse_address(satellite ? satellite->options().call : "QQ9BBS-12")),
          next_bbstat(options.bbstat_interval_ms ? options.bbstat_interval_ms : never) {}

    void note(const std::string& s) { log.push_back(s); }
    double chance() { return std::uniform_real_distribution<double>(0, 1)(dice); }
    int mod(int n) const { return n & (static_cast<int>(modulus) - 1); }

    std::uint64_t airtime(std::size_t bytes) const {
        const long bps = std::max(1L, o.radio_bps);
        return ((bytes + air_overhead) * 8 * 1000 + static_cast<std::uint64_t>(bps) - 1) /
               static_cast<std::uint64_t>(bps);
    }

    // ---- the air ----

    // The moment a half-duplex radio keys up: the other channel quiet, then
    // a slot taken with the chance PERSIST gives.
    std::uint64_t channel_access() {
        std::uint64_t t = std::max(now, down.free_at + o.delay_ms);
        const double p = (o.persist + 1) / 256.0;
        for (int slot = 0; slot < most_slots && chance() >= p; ++slot) t += o.slottime_ms;
        return t;
    }

    void transmit(Channel& ch, std::vector<std::uint8_t> bytes, bool lost) {
        std::uint64_t start;
        if (ch.free_at > now) {
            start = ch.free_at;  // still keyed: straight after the frame before
        } else if (&ch == &up) {
            start = (o.full_duplex ? now : channel_access()) + o.txdelay_ms;
        } else {
            start = now + o.sat_txdelay_ms;
        }
        ch.free_at = start + airtime(bytes.size());
        ch.arriving.push_back({ch.free_at + o.delay_ms, std::move(bytes), lost});
    }

    // How many times a frame arriving now is heard: 0 lost, 2 repeated.
    int heard_times(Channel& ch, bool lost) {
        ++ch.frames;
        if (muted || lost) return 0;
        if (o.loss_every > 0 && ch.frames % static_cast<std::uint64_t>(o.loss_every) == 0) return 0;
        if (o.loss > 0 && chance() < o.loss) return 0;
        if (o.repeat > 0 && chance() < o.repeat) return 2;
        return 1;
    }

    // ---- the client's side ----

    void client_frame(const kiss::Received& r) {
        ++from_client;
        if (r.type == kiss::exit_kiss) {
            commands.push_back("exit");
            note("the client leaves KISS (C0 FF C0)");
            return;
        }
        if (r.port() != o.tnc_port) {
            ++dropped;
            note("KISS frame for port " + std::to_string(r.port()) + " dropped");
            return;
        }
        if (r.command() == 0) return station_frame(r.data);
        if (r.data.empty() || r.command() > 6) {
            ++dropped;
            note("KISS command " + std::to_string(r.command()) + " of " +
                 std::to_string(r.data.size()) + " bytes dropped");
            return;
        }
        const int v = r.data[0];
        static const char* const names[] = {"",       "TXDELAY", "PERSIST", "SLOTTIME",
                                            "TXTAIL", "FULLDUP", "HARDWARE"};
        commands.push_back(std::string(names[r.command()]) + " " + std::to_string(v));
        note(commands.back());
        switch (r.command()) {
            case 1: o.txdelay_ms = static_cast<std::uint32_t>(v) * 10; break;
            case 2: o.persist = v; break;
            case 3: o.slottime_ms = static_cast<std::uint32_t>(v) * 10; break;
            case 5: o.full_duplex = v != 0; break;
            default: break;  // TXTAIL and hardware commands do nothing here
        }
    }

    // Whether the bytes are an I-frame: the control byte after the address
    // field ends in 0. The modem does not look further.
    static bool is_i_frame(const std::vector<std::uint8_t>& b) {
        for (std::size_t at = ax25::address_size - 1; at < b.size() && at < 70;
             at += ax25::address_size)
            if (b[at] & 1) return at + 1 < b.size() && (b[at + 1] & 1) == 0;
        return false;
    }

    void station_frame(const std::vector<std::uint8_t>& bytes) {
        bool lost = false;
        if (is_i_frame(bytes)) {
            lost = std::count(lost_i.begin(), lost_i.end(), station_i) > 0;
            ++station_i;
        }
        transmit(up, bytes, lost);
    }

    // ---- the satellite's AX.25 end ----

    ax25::Frame reply(ax25::Type type, ax25::Role role, bool pf) const {
        ax25::Frame f;
        f.destination = station;
        f.source = *server;
        f.type = type;
        f.role = role;
        f.pf = pf;
        f.nr = static_cast<std::uint8_t>(vr);
        f.pid = ax25::pid_none;
        return f;
    }

    void send(const ax25::Frame& f, const std::vector<std::uint8_t>& info = {}) {
        std::vector<std::uint8_t> bytes;
        ax25::encode_into(bytes, f, info, modulus);
        transmit(down, std::move(bytes), false);
        if (f.type == ax25::Type::I || f.type == ax25::Type::RR || f.type == ax25::Type::REJ)
            ack_due = never;
    }

    void send_dm(const ax25::Address& to, bool f_bit) {
        ax25::Frame f = reply(ax25::Type::DM, ax25::Role::response, f_bit);
        f.destination = to;
        send(f);
    }

    void accept(const ax25::Frame& f, ax25::Modulus m) {
        if (link != Link::idle) link_down("set up anew by " + f.source.text());
        modulus = m;
        station = f.source;
        vs = va = vr = rc = 0;
        reject_exception = polling = false;
        held.clear();
        ack_due = t1_due = never;
        link = Link::linked;
        next_poll = now + satellite_poll_ms;
        send(reply(ax25::Type::UA, ax25::Role::response, f.pf));
        note("linked with " + station.text() +
             (m == ax25::Modulus::one_two_eight ? " (SABME)" : " (SABM)"));
        if (sat) sat->link_up(station.call, now);
    }

    void link_down(const std::string& why) {
        if (link != Link::idle && sat) sat->link_down();
        link = Link::idle;
        held.clear();
        ack_due = t1_due = next_poll = never;
        note("link with " + station.text() + " down (" + why + ")");
    }

    // A frame whose N(R) acknowledges what was never sent, or an I-frame
    // longer than N1: the link ends.
    void refuse_link(const std::string& why) {
        send(reply(ax25::Type::DM, ax25::Role::response, false));
        link_down(why);
    }

    bool nr_valid(int nr) const { return mod(nr - va) <= mod(vs - va); }

    void take_ack(int nr) {
        const int n = mod(nr - va);
        for (int i = 0; i < n && !held.empty(); ++i) held.pop_front();
        va = nr;
        t1_due = va == vs ? never : now + o.server_t1_ms;
        if (va == vs) rc = 0;
    }

    void send_window() {
        if (link != Link::linked || polling) return;
        const int k = std::min(o.server_window, static_cast<int>(modulus) - 1);
        while (mod(vs - va) < k && static_cast<std::size_t>(mod(vs - va)) < held.size()) {
            ax25::Frame f = reply(ax25::Type::I, ax25::Role::command, false);
            f.ns = static_cast<std::uint8_t>(vs);
            send(f, held[static_cast<std::size_t>(mod(vs - va))]);
            vs = mod(vs + 1);
            if (t1_due == never) t1_due = now + o.server_t1_ms;
        }
    }

    void hear(const std::vector<std::uint8_t>& bytes) {
        if (sat) hear_broadcast(bytes);
        ax25::Frame f;
        const ax25::Modulus m = link == Link::idle ? ax25::Modulus::eight : modulus;
        if (ax25::decode(bytes.data(), bytes.size(), f, m) != ax25::Error::ok) {
            note("heard a frame that does not decode (" + std::to_string(bytes.size()) + " bytes)");
            return;
        }
        if (!server || !(f.destination == *server) || !f.digipeaters.empty()) return;
        const bool command = f.role != ax25::Role::response;
        switch (link) {
            case Link::idle:
                switch (f.type) {
                    case ax25::Type::SABME:
                        if (o.server_v2_0) {
                            send_dm(f.source, f.pf);
                            note("SABME from " + f.source.text() + ": DM (version 2.0 only)");
                        } else {
                            accept(f, ax25::Modulus::one_two_eight);
                        }
                        break;
                    case ax25::Type::SABM: accept(f, ax25::Modulus::eight); break;
                    case ax25::Type::DISC: send_dm(f.source, f.pf); break;
                    default:
                        if (command && f.pf) send_dm(f.source, true);
                        break;
                }
                break;
            case Link::linked:
                if (!(f.source == station)) {
                    if (command && f.pf) send_dm(f.source, true);
                    break;
                }
                switch (f.type) {
                    case ax25::Type::SABME:
                        if (o.server_v2_0) break;
                        accept(f, ax25::Modulus::one_two_eight);
                        break;
                    case ax25::Type::SABM: accept(f, ax25::Modulus::eight); break;
                    case ax25::Type::DISC:
                        send(reply(ax25::Type::UA, ax25::Role::response, f.pf));
                        link_down("DISC from the station");
                        break;
                    case ax25::Type::DM: link_down("DM from the station"); break;
                    case ax25::Type::I: hear_i(f); break;
                    case ax25::Type::RR:
                    case ax25::Type::RNR:
                    case ax25::Type::REJ:
                    case ax25::Type::SREJ: hear_s(f, command); break;
                    default: note(std::string(ax25::type_name(f.type)) + " ignored"); break;
                }
                break;
            case Link::disconnecting:
                if (!(f.source == station)) break;
                if ((f.type == ax25::Type::UA || f.type == ax25::Type::DM) && f.pf)
                    link_down("disconnected");
                else if (command && f.pf)
                    send_dm(f.source, true);
                break;
        }
    }

    void hear_i(const ax25::Frame& f) {
        if (f.info.size() > ax25::max_info) return refuse_link("I-frame too long");
        if (!nr_valid(f.nr)) return refuse_link("N(R) " + std::to_string(f.nr) + " not sent");
        take_ack(f.nr);
        if (f.ns == vr) {
            vr = mod(vr + 1);
            reject_exception = false;
            if (sat) sat->receive(f.info, now);
            if (f.pf)
                send(reply(ax25::Type::RR, ax25::Role::response, true));
            else
                ack_due = now + o.server_t2_ms;
        } else if (!reject_exception) {
            reject_exception = true;
            ++rejs;
            note("I-frame N(S)=" + std::to_string(f.ns) + " out of sequence: REJ " +
                 std::to_string(vr));
            send(reply(ax25::Type::REJ, ax25::Role::response, f.pf));
        } else if (f.pf) {
            send(reply(ax25::Type::RR, ax25::Role::response, true));
        }
        send_window();
    }

    void hear_s(const ax25::Frame& f, bool command) {
        if (!nr_valid(f.nr)) return refuse_link("N(R) " + std::to_string(f.nr) + " not sent");
        if (command && f.pf) send(reply(ax25::Type::RR, ax25::Role::response, true));
        take_ack(f.nr);
        if (polling && !command && f.pf) {
            polling = false;
            rc = 0;
            vs = f.nr;
        }
        if (f.type == ax25::Type::REJ) vs = f.nr;
        if (f.type == ax25::Type::SREJ && mod(f.nr - va) < mod(vs - va)) {
            ax25::Frame again = reply(ax25::Type::I, ax25::Role::command, false);
            again.ns = f.nr;
            send(again, held[static_cast<std::size_t>(mod(f.nr - va))]);
        }
        send_window();
    }

    void on_t1() {
        t1_due = never;
        if (rc >= o.server_retries) {
            link_down("no answer after " + std::to_string(rc) + " tries");
            return;
        }
        ++rc;
        if (link == Link::disconnecting) {
            send(reply(ax25::Type::DISC, ax25::Role::command, true));
        } else {
            polling = true;
            send(reply(ax25::Type::RR, ax25::Role::command, true));
        }
        t1_due = now + o.server_t1_ms;
    }

    void poll_satellite() {
        next_poll = now + satellite_poll_ms;
        if (!sat || link != Link::linked) return;
        sat->advance(now);
        std::vector<std::uint8_t> f;
        while (sat->take_frame(f)) held.push_back(f);
        send_window();
        // The last packets acknowledged first: DISC would end the link
        // before the station has them.
        if (held.empty() && sat->wants_disconnect()) {
            link = Link::disconnecting;
            rc = 0;
            send(reply(ax25::Type::DISC, ax25::Role::command, true));
            t1_due = now + o.server_t1_ms;
            note("the satellite ends the link");
        }
    }

    void broadcast() {
        next_bbstat = now + o.bbstat_interval_ms;
        if (!sat || !server) return;
        const std::string status = sat->status_text();
        std::vector<std::uint8_t> info(status.begin(), status.end());
        info.push_back(0);
        transmit(down, ax25::encode_ui(*server, ax25::Address{"BBSTAT", 0}, info), false);
        note("BBSTAT " + status);
    }

    // ---- the satellite's broadcasts, on the same radio as its link ----

    // Frames handed to the satellite's radio and not yet sent.
    std::size_t down_queued() const {
        return static_cast<std::size_t>(
            std::count_if(down.arriving.begin(), down.arriving.end(),
                          [&](const InFlight& f) { return f.at - o.delay_ms > now; }));
    }

    // When the broadcast side has its next pass: its status, or an entry
    // to serve once the radio holds no more than it lets queue.
    std::uint64_t broadcast_due() const {
        if (!sat) return never;
        const BroadcastServer& b = sat->broadcast();
        std::uint64_t t = b.status_due_ms();
        if (!b.serving()) return t;
        const std::size_t queued = down_queued();
        if (queued <= b.options().max_queued) return std::min(t, now);
        // The frame whose end leaves room; the queue is in order of sending.
        std::size_t sent_first = queued - b.options().max_queued;
        for (const InFlight& f : down.arriving)
            if (f.at - o.delay_ms > now && --sent_first == 0) return std::min(t, f.at - o.delay_ms);
        return t;
    }

    // A frame heard goes to the broadcast side too, which answers at once.
    void hear_broadcast(const std::vector<std::uint8_t>& bytes) {
        sat->broadcast().hear(bytes, now);
        send_broadcasts();
    }

    void serve_broadcasts() {
        sat->broadcast().advance(now, down_queued());
        send_broadcasts();
    }

    void send_broadcasts() {
        std::vector<std::uint8_t> frame;
        while (sat->broadcast().take_frame(frame)) transmit(down, std::move(frame), false);
    }

    void to_client(const std::vector<std::uint8_t>& bytes) {
        std::vector<std::uint8_t> k;
        kiss::encode_into(k, kiss::type_byte(o.tnc_port, kiss::Command::data), bytes);
        ++sent_to_client;
        out.insert(out.end(), k.begin(), k.end());
    }

    std::uint64_t next_due() const { return std::min(link_due(), broadcast_due()); }

    std::uint64_t link_due() const {
        std::uint64_t t = std::min({ack_due, t1_due, next_poll, next_bbstat});
        if (!up.arriving.empty()) t = std::min(t, up.arriving.front().at);
        if (!down.arriving.empty()) t = std::min(t, down.arriving.front().at);
        return t;
    }

    void run_due() {
        if (broadcast_due() <= now) serve_broadcasts();
        while (!up.arriving.empty() && up.arriving.front().at <= now) {
            InFlight f = std::move(up.arriving.front());
            up.arriving.pop_front();
            for (int i = heard_times(up, f.lost); i > 0; --i) hear(f.bytes);
        }
        while (!down.arriving.empty() && down.arriving.front().at <= now) {
            InFlight f = std::move(down.arriving.front());
            down.arriving.pop_front();
            for (int i = heard_times(down, f.lost); i > 0; --i) to_client(f.bytes);
        }
        if (ack_due <= now) {
            ack_due = never;
            if (link == Link::linked) send(reply(ax25::Type::RR, ax25::Role::response, false));
        }
        if (t1_due <= now) on_t1();
        if (next_poll <= now) poll_satellite();
        if (next_bbstat <= now) broadcast();
    }
};

KissTnc::KissTnc(KissTncOptions options, Satellite* satellite)
    : impl_(std::make_unique<Impl>(options, satellite)) {}
KissTnc::~KissTnc() = default;

KissTncOptions& KissTnc::options() { return impl_->o; }

void KissTnc::from_client(const std::uint8_t* bytes, std::size_t n) {
    Impl& m = *impl_;
    kiss::Received r;
    for (std::size_t at = 0; at < n;) {
        std::size_t taken = 0;
        const auto result = m.decoder.feed(bytes + at, n - at, taken, r);
        at += taken;
        if (result == kiss::Decoder::Result::frame) m.client_frame(r);
        if (result == kiss::Decoder::Result::dropped) {
            ++m.dropped;
            m.note("KISS frame dropped: " + m.decoder.why());
        }
    }
}

std::size_t KissTnc::to_client(std::uint8_t* out, std::size_t n) {
    const std::size_t k = std::min(n, impl_->out.size());
    std::copy_n(impl_->out.begin(), k, out);
    impl_->out.erase(impl_->out.begin(), impl_->out.begin() + static_cast<long>(k));
    return k;
}

std::size_t KissTnc::to_client_pending() const { return impl_->out.size(); }

void KissTnc::client_gone() {
    impl_->decoder = kiss::Decoder{};
    impl_->out.clear();
    impl_->note("client gone");
}

void KissTnc::advance(std::uint64_t now_ms) { run_due_until(*impl_, now_ms); }

std::uint64_t KissTnc::next_event_ms() const { return impl_->next_due(); }

void KissTnc::mute(bool on) {
    impl_->muted = on;
    impl_->note(on ? "air muted" : "air back");
}

void KissTnc::lose_station_i_frames(std::vector<unsigned> lost) { impl_->lost_i = std::move(lost); }

bool KissTnc::linked() const { return impl_->link == Impl::Link::linked; }
const std::vector<std::string>& KissTnc::commands() const { return impl_->commands; }
std::uint64_t KissTnc::station_i_frames() const { return impl_->station_i; }
std::uint64_t KissTnc::rejs_sent() const { return impl_->rejs; }
std::uint64_t KissTnc::frames_dropped() const { return impl_->dropped; }
std::uint64_t KissTnc::frames_from_client() const { return impl_->from_client; }
std::uint64_t KissTnc::frames_to_client() const { return impl_->sent_to_client; }

std::vector<std::string> KissTnc::take_log() {
    std::vector<std::string> out;
    out.swap(impl_->log);
    return out;
}

}  // namespace qorval::sim
