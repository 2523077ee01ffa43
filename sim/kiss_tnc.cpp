// SPDX-License-Identifier: MIT
// The simulated KISS TNC. The air is two channels, each a transmitter that
// keys up, sends its queue back to back and is heard at the far end when a
// frame's last bit is there; the satellite's AX.25 end is a state machine
// (idle, linked, disconnecting) driven by the frames it hears, its timers
// and the satellite. A storm's REJs come on a channel of their own, at
// their rate whatever the air could carry: the point of a storm is that
// the station hears more than it can act on.
#include "sim/kiss_tnc.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "ax25/frame.h"
#include "ax25/xid.h"
#include "kiss/framing.h"
#include "sim/due.h"
#include "sim/satellite.h"

namespace qorval::sim {

namespace {

// Works out, in simulated milliseconds, when each AX.25 frame between a KISS client and the
// satellite reaches the far end, and plays the satellite's side of the link. Client bytes pass
// through the KISS decoder to client_frame(), which stores settings and puts data on the up
// channel; on arrival hear() drives the link. Answers and satellite packets leave through
// transmit() on the down channel and end as KISS bytes in `out`, which the caller drains. Frames
// are timed from `now`, which only advance() moves, so the caller advances before handing in
// bytes. A deadline set to `never` is a stopped timer.
constexpr std::uint64_t never = UINT64_MAX;
// Flags, FCS and bit stuffing on the air, about.
constexpr std::size_t air_overhead = 6;
// While a link is up the satellite is asked this often for packets, so one may wait up to 50 ms
// before it is queued for the air.
constexpr std::uint64_t satellite_poll_ms = 50;
// A persistence that never lets the radio key up still does after this
// many slots (the draws are random; a run must not hang on them).
constexpr int most_slots = 1000;

}  // namespace

struct KissTnc::Impl {
    enum class Link { idle, linked, disconnecting };

    // `at` is when the last bit has reached the far end, propagation delay included. Loss is
    // settled only then, so a lost frame still takes its airtime.
    struct InFlight {
        std::uint64_t at;
        std::vector<std::uint8_t> bytes;
        bool lost;  // lost by the test's hand before it left
    };
    // free_at never goes back, so with a steady delay `arriving` is in time order and only its
    // front needs looking at. `frames` goes up on arrival, in heard_times(), for lost frames too,
    // and once for a repeated one.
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
    Channel up, down, storm;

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
    // Selective reject, as the link started or XID agreed: the station's I-frames
    // heard after a gap, by N(S), and the N(S) asked for by SREJ and not
    // heard since.
    bool srej = false, multi_srej = false;
    std::map<int, std::vector<std::uint8_t>> kept;
    std::set<int> asked;
    std::size_t most_kept = 0;
    std::size_t most_backlog = 0;  // of the station's frames not yet heard
    std::uint64_t srejs = 0, links = 0, sabms = 0, sabmes = 0;
    // The faults of its end.
    std::uint64_t i_taken = 0;
    bool bad_nr_sent = false;
    std::uint64_t storm_start = never, storm_due = never, storm_sent = 0, storm_gaps = 0;
    int storm_last_nr = -1;

    // The dice are seeded from the options, so the same seed and the same events give the same
    // run. If the call does not parse, `server` stays empty: hear() then ignores every frame and
    // broadcast() sends nothing. The first BBSTAT comes one interval after time 0.
    Impl(KissTncOptions options, Satellite* satellite)
        : o(options),
          sat(satellite),
          dice(options.seed),
          server(ax25::parse_address(satellite ? satellite->options().call : "QQ9BBS-12")),
          next_bbstat(options.bbstat_interval_ms ? options.bbstat_interval_ms : never) {}

    void note(const std::string& s) { log.push_back(s); }
    double chance() { return std::uniform_real_distribution<double>(0, 1)(dice); }
    // The modulus is a power of two, so the mask also wraps negative differences: with modulus 8,
    // mod(1 - 6) is 3.
    int mod(int n) const { return n & (static_cast<int>(modulus) - 1); }

    // Rounded up to a whole millisecond: 114 bytes at 9600 bps are 120 * 8000 / 9600 = 100 ms, and
    // 115 bytes give 101.
    std::uint64_t airtime(std::size_t bytes) const {
        const long bps = std::max(1L, o.radio_bps);
        return ((bytes + air_overhead) * 8 * 1000 + static_cast<std::uint64_t>(bps) - 1) /
               static_cast<std::uint64_t>(bps);
    }

    // ---- the air ----

    // The moment a half-duplex radio keys up: the other channel quiet, then
    // a slot taken with the chance PERSIST gives.
    std::uint64_t channel_access() {
        // The station hears the down channel delay_ms late, so it finds it quiet only that long
        // after the satellite's transmitter stops.
        std::uint64_t t = std::max(now, down.free_at + o.delay_ms);
        // PERSIST 63 gives 64/256, a one in four chance per slot; 255 gives 1, so no slot is ever
        // waited.
        const double p = (o.persist + 1) / 256.0;
        for (int slot = 0; slot < most_slots && chance() >= p; ++slot) t += o.slottime_ms;
        return t;
    }

    // `held_ms`: the transmitter, when it keys up for this frame, takes
    // that much longer (a modem slow with its first frame).
    void transmit(Channel& ch, std::vector<std::uint8_t> bytes, bool lost,
                  std::uint64_t held_ms = 0) {
        std::uint64_t start;
        if (ch.free_at > now) {
            start = ch.free_at;  // still keyed: straight after the frame before
        } else if (&ch == &up) {
            start = (o.full_duplex ? now : channel_access()) + o.txdelay_ms;
        } else {
            start = now + o.sat_txdelay_ms + held_ms;
        }
        ch.free_at = start + airtime(bytes.size());
        ch.arriving.push_back({ch.free_at + o.delay_ms, std::move(bytes), lost});
    }

    // How many times a frame arriving now is heard: 0 lost, 2 repeated.
    int heard_times(Channel& ch, bool lost) {
        // Counted before any test, so loss_every keeps its rhythm through a mute: with 5, arrivals
        // 5, 10, 15 are lost on each channel. The dice are drawn only for chances above 0, so
        // switching one on changes the later draws.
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
        // Tested before the port, since the type byte FF would otherwise be read as a port and a
        // command. The exit is only recorded: later frames are handled as before.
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
        // Guards both reads below: data[0] needs a byte, and names[] ends at command 6.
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
            // The KISS unit is 10 ms: a value of 30 becomes 300 ms.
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
        // Looks at the last byte of each 7-byte address, at 6, 13 and so on up to 69, which covers
        // ten addresses. A low bit of 1 marks the last one: with two addresses that is byte 13,
        // and the control byte is 14.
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
        most_backlog = std::max(most_backlog, up.arriving.size());
    }

    // ---- the satellite's AX.25 end ----

    ax25::Frame reply(ax25::Type type, ax25::Role role, bool pf) const {
        // Reads `*server` unchecked: hear() returns early without a server, and no link can exist
        // without hear(). N(R) is taken from vr here, so vr must be up to date before the call.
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

    void send(const ax25::Frame& f, const std::vector<std::uint8_t>& info = {},
              std::uint64_t held_ms = 0) {
        std::vector<std::uint8_t> bytes;
        ax25::encode_into(bytes, f, info, modulus);
        transmit(down, std::move(bytes), false, held_ms);
        if (f.type == ax25::Type::I || f.type == ax25::Type::RR || f.type == ax25::Type::REJ)
            ack_due = never;
    }

    void send_dm(const ax25::Address& to, bool f_bit) {
        ax25::Frame f = reply(ax25::Type::DM, ax25::Role::response, f_bit);
        // The asker may be a third station, not the one linked, so the address set by reply() is
        // replaced.
        f.destination = to;
        send(f);
    }

    void accept(const ax25::Frame& f, ax25::Modulus m) {
        if (link != Link::idle) link_down("set up anew by " + f.source.text());
        modulus = m;
        station = f.source;
        vs = va = vr = rc = 0;
        reject_exception = polling = multi_srej = false;
        // A real modem called by SABME asks for lost frames by SREJ from
        // the start, XID or not; by SABM (2.0) it knows only REJ.
        srej = m == ax25::Modulus::one_two_eight && !o.server_rej_only;
        held.clear();
        ack_due = t1_due = never;
        link = Link::linked;
        ++links;
        next_poll = now + satellite_poll_ms;
        note("linked with " + station.text() +
             (m == ax25::Modulus::one_two_eight ? " (SABME)" : " (SABM)"));
        if (sat) sat->link_up(station.call, now);
        send_ua(f.pf);
        if (o.rej_storm_per_s > 0 && storm_start == never) {
            storm_start = now;
            storm_due = now + storm_interval(1);
        }
    }

    // The UA, and what the faults make of it: held back when the modem
    // keys up for it, sent twice, or taken back at once by a DM.
    void send_ua(bool f_bit) {
        const std::uint64_t held_ms = down.free_at > now ? 0 : o.ua_delay_ms;
        send(reply(ax25::Type::UA, ax25::Role::response, f_bit), {}, held_ms);
        if (o.duplicate_ua) send(reply(ax25::Type::UA, ax25::Role::response, f_bit));
        if (o.dm_after_ua) {
            send(reply(ax25::Type::DM, ax25::Role::response, false));
            link_down("DM after the UA");
        }
    }

    void link_down(const std::string& why) {
        if (link != Link::idle && sat) sat->link_down();
        link = Link::idle;
        held.clear();
        kept.clear();
        asked.clear();
        ack_due = t1_due = next_poll = never;
        note("link with " + station.text() + " down (" + why + ")");
    }

    // A frame whose N(R) acknowledges what was never sent, or an I-frame
    // longer than N1: the link ends.
    void refuse_link(const std::string& why) {
        send(reply(ax25::Type::DM, ax25::Role::response, false));
        link_down(why);
    }

    // Accepts N(R) from va to vs, across the wrap. With modulus 8, va 6 and vs 1, three frames are
    // outstanding: N(R) 0 is 2 steps on and valid, N(R) 3 is 5 steps on and refused.
    bool nr_valid(int nr) const { return mod(nr - va) <= mod(vs - va); }

    void take_ack(int nr) {
        const int n = mod(nr - va);
        for (int i = 0; i < n && !held.empty(); ++i) held.pop_front();
        va = nr;
        // In timer recovery T1 runs on whatever is acknowledged: only the
        // answer to the poll ends it, and a lost answer is polled again.
        if (polling) return;
        t1_due = va == vs ? never : now + o.server_t1_ms;
        if (va == vs) rc = 0;
    }

    void send_window() {
        if (link != Link::linked || polling) return;
        // At most modulus - 1 frames may be outstanding, or a full window and an empty one would
        // look the same.
        const int k = std::min(o.server_window, static_cast<int>(modulus) - 1);
        while (mod(vs - va) < k && static_cast<std::size_t>(mod(vs - va)) < held.size()) {
            ax25::Frame f = reply(ax25::Type::I, ax25::Role::command, false);
            f.ns = static_cast<std::uint8_t>(vs);
            // The packet stays in `held` until acknowledged, so it can be sent again. With va 6
            // and vs 1 the next one is held[3], sent as N(S) 1.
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
                        ++sabmes;
                        if (o.ignores_sabme) {
                            note("SABME from " + f.source.text() + " ignored");
                        } else if (o.server_v2_0) {
                            send_dm(f.source, f.pf);
                            note("SABME from " + f.source.text() + ": DM (version 2.0 only)");
                        } else {
                            accept(f, ax25::Modulus::one_two_eight);
                        }
                        break;
                    case ax25::Type::SABM:
                        ++sabms;
                        accept(f, ax25::Modulus::eight);
                        break;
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
                        ++sabmes;
                        if (o.server_v2_0 || o.ignores_sabme) break;
                        accept(f, ax25::Modulus::one_two_eight);
                        break;
                    case ax25::Type::SABM:
                        ++sabms;
                        accept(f, ax25::Modulus::eight);
                        break;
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
                    case ax25::Type::XID: answer_xid(f, command); break;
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
            take_in_sequence(f.info);
            // What was kept after the gap follows the frame that filled it.
            for (auto it = kept.find(vr); it != kept.end(); it = kept.find(vr)) {
                take_in_sequence(it->second);
                kept.erase(it);
            }
            reject_exception = false;
            if (f.pf)
                answer_poll();
            else
                ack_due = now + o.server_t2_ms;
            misacknowledge_once();
        } else if (srej) {
            keep_out_of_sequence(f);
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

    void take_in_sequence(const std::vector<std::uint8_t>& info) {
        asked.erase(vr);
        vr = mod(vr + 1);
        ++i_taken;
        if (sat) sat->receive(info, now);
    }

    // Half the modulus less one: a number asked for again can never be
    // taken for a new one (and 63 is the most a real peer takes).
    int receive_window() const { return static_cast<int>(modulus) / 2 - 1; }

    // With SREJ: a frame after a gap is kept, and each missing frame not
    // yet asked for is asked for by an SREJ of its own, F set on the one
    // for V(R) (its N(R) then acknowledges what came before, as a real
    // modem sends it whatever the frame's P). A poll in the frame is
    // answered as any poll is.
    void keep_out_of_sequence(const ax25::Frame& f) {
        const int ahead = mod(f.ns - vr);
        if (ahead > receive_window()) {
            note("I-frame N(S)=" + std::to_string(f.ns) + " outside the window: discarded");
            if (f.pf) answer_poll();
            return;
        }
        kept.emplace(f.ns, f.info);
        most_kept = std::max(most_kept, kept.size());
        for (int d = 0; d < ahead; ++d) {
            const int missing = mod(vr + d);
            if (kept.count(missing) || asked.count(missing)) continue;
            asked.insert(missing);
            note("I-frame N(S)=" + std::to_string(f.ns) + " out of sequence: SREJ " +
                 std::to_string(missing));
            if (!f.pf) send_srej(missing, missing == vr, {});
        }
        if (f.pf) answer_poll();
    }

    void send_srej(int nr, bool f_bit, const std::vector<std::uint8_t>& more) {
        ++srejs;
        ax25::Frame s = reply(ax25::Type::SREJ, ax25::Role::response, f_bit);
        s.nr = static_cast<std::uint8_t>(nr);
        send(s, more);
    }

    // The frames missing before the last one kept, oldest first.
    std::vector<int> missing_frames() const {
        std::vector<int> out;
        if (kept.empty()) return out;
        int last = 0;  // the furthest kept, as counted from V(R)
        for (const auto& k : kept) last = std::max(last, mod(k.first - vr));
        for (int d = 0; d < last; ++d)
            if (!kept.count(mod(vr + d))) out.push_back(mod(vr + d));
        return out;
    }

    // A poll answered: RR F, or while frames are missing after a gap the
    // SREJs for them again, F on the one for V(R): with multi-SREJ one
    // frame naming the others in its information field (N(S) in the
    // bits of an N(R)), otherwise one SREJ each.
    void answer_poll() {
        const std::vector<int> missing = missing_frames();
        if (!srej || missing.empty())
            return send(reply(ax25::Type::RR, ax25::Role::response, true));
        const int shift = modulus == ax25::Modulus::one_two_eight ? 1 : 5;
        std::vector<std::uint8_t> more;
        for (std::size_t i = 1; multi_srej && i < missing.size(); ++i)
            more.push_back(static_cast<std::uint8_t>(missing[i] << shift));
        send_srej(missing[0], true, more);
        for (std::size_t i = 1; !multi_srej && i < missing.size(); ++i)
            send_srej(missing[i], false, {});
    }

    // The fault of one N(R) outside the station's window: half the modulus
    // beyond what it took, further than any window reaches.
    void misacknowledge_once() {
        if (o.bad_nr_after == 0 || bad_nr_sent || i_taken < o.bad_nr_after) return;
        bad_nr_sent = true;
        ax25::Frame f = reply(ax25::Type::RR, ax25::Role::response, false);
        f.nr = static_cast<std::uint8_t>(mod(vr + static_cast<int>(modulus) / 2));
        note("RR N(R)=" + std::to_string(f.nr) + " outside the window (a fault of its end)");
        send(f);
    }

    // XID from the station: a 2.2 peer answers with the terms it takes of
    // the offer; a 2.0 peer knows no XID and answers FRMR.
    void answer_xid(const ax25::Frame& f, bool command) {
        if (!command) return note("XID response unasked: ignored");
        if (o.server_ignores_xid) return note("XID ignored");
        ax25::XidParameters offer;
        if (o.server_v2_0 || ax25::parse_xid(f.info, offer) != ax25::XidError::ok) {
            note(o.server_v2_0 ? "XID: FRMR (version 2.0 only)" : "XID that does not parse: FRMR");
            return send_frmr(f);
        }
        ax25::XidParameters ours;
        ours.full_duplex = true;  // a satellite hears while it sends
        ours.reject = o.server_rej_only ? ax25::Reject::rej : ax25::Reject::multi_srej;
        ours.modulus = modulus;
        ours.i_field_rx = static_cast<std::uint32_t>(ax25::max_info);
        ours.window_rx = static_cast<unsigned>(receive_window());
        ours.ack_timer_ms = o.server_t1_ms;
        ours.retries = static_cast<unsigned>(o.server_retries);
        const ax25::XidParameters answer = ax25::xid_answer(ours, offer);
        srej = answer.reject && *answer.reject != ax25::Reject::rej;
        multi_srej = answer.reject && *answer.reject == ax25::Reject::multi_srej;
        note("XID " + ax25::xid_text(offer) + " answered " + ax25::xid_text(answer));
        send(reply(ax25::Type::XID, ax25::Role::response, f.pf),
             as_a_modem_answers(ax25::encode_xid(answer, true)));
    }

    // A real modem's answer names multi-SREJ alone, without the SREJ bit
    // beside it: the HDLC optional functions (PI 3) as it sends them.
    std::vector<std::uint8_t> as_a_modem_answers(std::vector<std::uint8_t> field) const {
        if (!multi_srej) return field;
        for (std::size_t at = 4; at + 1 < field.size(); at += 2u + field[at + 1])
            if (field[at] == 3 && field[at + 1] == 3 && at + 2 < field.size())
                field[at + 2] &= static_cast<std::uint8_t>(~0x04);  // SREJ, bit 0x040000
        return field;
    }

    // FRMR for a control field it does not take (W): the field, then
    // V(S) and V(R) as a modulo-8 peer gives them.
    void send_frmr(const ax25::Frame& f) {
        const std::vector<std::uint8_t> info = {
            f.control, static_cast<std::uint8_t>((vr << 5) | (vs << 1)), 0x01};
        send(reply(ax25::Type::FRMR, ax25::Role::response, f.pf), info);
    }

    void hear_s(const ax25::Frame& f, bool command) {
        if (!nr_valid(f.nr)) return refuse_link("N(R) " + std::to_string(f.nr) + " not sent");
        if (f.type == ax25::Type::SREJ) return hear_srej(f);
        if (command && f.pf) answer_poll();
        take_ack(f.nr);
        if (polling && !command && f.pf) {
            polling = false;
            rc = 0;
            vs = f.nr;
            t1_due = never;
        }
        if (f.type == ax25::Type::REJ) vs = f.nr;
        send_window();
    }

    // SREJ N(R): that one frame again. Its N(R) acknowledges the frames
    // before only with F; without, it names the missing frame and nothing
    // more. Without SREJ agreed it is no frame of this link.
    void hear_srej(const ax25::Frame& f) {
        if (!srej) return note("SREJ without SREJ agreed: ignored");
        if (f.pf) {
            take_ack(f.nr);
            if (polling) {
                polling = false;
                rc = 0;
                t1_due = va == vs ? never : now + o.server_t1_ms;
            }
        }
        send_again(f.nr);
        // Multi-SREJ names further frames in its information field.
        if (multi_srej)
            for (std::uint8_t b : f.info)
                send_again(modulus == ax25::Modulus::one_two_eight ? b >> 1 : b >> 5);
        send_window();
    }

    // One frame of ours sent again, if it is still outstanding.
    void send_again(int ns) {
        if (mod(ns - va) >= mod(vs - va)) return;
        ax25::Frame again = reply(ax25::Type::I, ax25::Role::command, false);
        again.ns = static_cast<std::uint8_t>(ns);
        send(again, held[static_cast<std::size_t>(mod(ns - va))]);
        if (t1_due == never) t1_due = now + o.server_t1_ms;
    }

    // When T1 runs out on a link, the station is polled for its N(R) rather than sent the data
    // again blindly. With server_retries 3, the first three expiries send a poll or DISC and the
    // fourth ends the link.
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
        // The satellite is brought up to `now` before it is asked for frames and for its wish to
        // disconnect.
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

    std::uint64_t storm_interval(std::uint64_t n) const {
        return static_cast<std::uint64_t>(static_cast<double>(n) * 1000.0 /
                                          static_cast<double>(o.rej_storm_per_s));
    }

    // One REJ of the storm, for where the satellite stands, while linked.
    void storm_rej() {
        ++storm_sent;
        storm_due = storm_start +
                    std::max<std::uint64_t>(storm_interval(storm_sent + 1), now - storm_start + 1);
        if (o.rej_storm_for_ms && now >= storm_start + o.rej_storm_for_ms) storm_due = never;
        if (link != Link::linked) return;
        ++rejs;
        if (vr != storm_last_nr) ++storm_gaps;
        storm_last_nr = vr;
        std::vector<std::uint8_t> bytes;
        ax25::encode_into(bytes, reply(ax25::Type::REJ, ax25::Role::response, false), {}, modulus);
        // Heard at once, but never before what the satellite sent earlier:
        // a peer's frames keep their order on the air.
        std::uint64_t at = now + o.delay_ms;
        if (!down.arriving.empty()) at = std::max(at, down.arriving.back().at);
        if (!storm.arriving.empty()) at = std::max(at, storm.arriving.back().at);
        storm.arriving.push_back({at, std::move(bytes), false});
    }

    void broadcast() {
        // Set before the early return, or the due time would stay in the past and run_due_until()
        // would never get beyond it.
        next_bbstat = now + o.bbstat_interval_ms;
        if (!sat || !server) return;
        const std::string status = sat->status_text();
        std::vector<std::uint8_t> info(status.begin(), status.end());
        info.push_back(0);
        // Goes straight to transmit(), link or no link: a broadcast carries no N(R), so it must
        // not cancel a pending acknowledgement. It queues behind frames already on the down
        // channel.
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
        std::uint64_t t = std::min({ack_due, t1_due, next_poll, next_bbstat, storm_due});
        for (const Channel* ch : {&up, &down, &storm})
            if (!ch->arriving.empty()) t = std::min(t, ch->arriving.front().at);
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
        while (!storm.arriving.empty() && storm.arriving.front().at <= now) {
            if (!muted) to_client(storm.arriving.front().bytes);
            storm.arriving.pop_front();
        }
        if (ack_due <= now) {
            ack_due = never;
            if (link == Link::linked) send(reply(ax25::Type::RR, ax25::Role::response, false));
        }
        if (t1_due <= now) on_t1();
        if (next_poll <= now) poll_satellite();
        if (next_bbstat <= now) broadcast();
        if (storm_due <= now) storm_rej();
    }

    bool reading() const {
        const std::uint64_t at = o.stop_reading_at_ms;
        if (at == 0 || now < at) return true;
        return o.stop_reading_for_ms != 0 && now >= at + o.stop_reading_for_ms;
    }
};

KissTnc::KissTnc(KissTncOptions options, Satellite* satellite)
    : impl_(std::make_unique<Impl>(options, satellite)) {}
// Defined here, where Impl is complete, as the unique_ptr needs to delete it.
KissTnc::~KissTnc() = default;

// A live reference: changes count from the next use, but the seed and the satellite's call were
// taken at construction.
KissTncOptions& KissTnc::options() { return impl_->o; }

// One call may bring several KISS frames or part of one; the decoder keeps an unfinished frame for
// the next call.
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

bool KissTnc::reading() const { return impl_->reading(); }

// Hands over at most n bytes and may cut a KISS frame; the rest stays for the next call.
std::size_t KissTnc::to_client(std::uint8_t* out, std::size_t n) {
    const std::size_t k = std::min(n, impl_->out.size());
    std::copy_n(impl_->out.begin(), k, out);
    impl_->out.erase(impl_->out.begin(), impl_->out.begin() + static_cast<long>(k));
    return k;
}

std::size_t KissTnc::to_client_pending() const { return impl_->out.size(); }

// Drops the half-received frame and the unread bytes, so the next client starts at a frame
// boundary. The link, the frames on the air and the KISS settings stay.
void KissTnc::client_gone() {
    impl_->decoder = kiss::Decoder{};
    impl_->out.clear();
    impl_->note("client gone");
}

void KissTnc::advance(std::uint64_t now_ms) { run_due_until(*impl_, now_ms); }

std::uint64_t KissTnc::next_event_ms() const { return impl_->next_due(); }

// Checked when a frame arrives, not when it is sent: one sent before the mute is lost if it lands
// during it. Timers run on, so a long mute can end the link.
void KissTnc::mute(bool on) {
    impl_->muted = on;
    impl_->note(on ? "air muted" : "air back");
}

// Replaces the list but not the count: positions run from the TNC's start, not from this call.
void KissTnc::lose_station_i_frames(std::vector<unsigned> lost) { impl_->lost_i = std::move(lost); }

bool KissTnc::linked() const { return impl_->link == Impl::Link::linked; }
const std::vector<std::string>& KissTnc::commands() const { return impl_->commands; }
std::uint64_t KissTnc::station_i_frames() const { return impl_->station_i; }
std::uint64_t KissTnc::rejs_sent() const { return impl_->rejs; }
std::uint64_t KissTnc::srejs_sent() const { return impl_->srejs; }
std::uint64_t KissTnc::storm_gaps() const { return impl_->storm_gaps; }
std::uint64_t KissTnc::links() const { return impl_->links; }
std::uint64_t KissTnc::sabms_heard() const { return impl_->sabms; }
std::uint64_t KissTnc::sabmes_heard() const { return impl_->sabmes; }
bool KissTnc::srej_used() const { return impl_->srej; }
std::size_t KissTnc::most_kept() const { return impl_->most_kept; }
std::size_t KissTnc::most_backlog() const { return impl_->most_backlog; }
std::uint64_t KissTnc::frames_dropped() const { return impl_->dropped; }
std::uint64_t KissTnc::frames_from_client() const { return impl_->from_client; }
std::uint64_t KissTnc::frames_to_client() const { return impl_->sent_to_client; }

// Leaves the log empty, so each line is handed out once.
std::vector<std::string> KissTnc::take_log() {
    std::vector<std::string> out;
    out.swap(impl_->log);
    return out;
}

}  // namespace qorval::sim
