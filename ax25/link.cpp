// SPDX-License-Identifier: MIT
#include "ax25/link.h"

#include <algorithm>

namespace qorval::ax25 {

namespace {

constexpr unsigned max_window_8 = 7;
constexpr unsigned max_window_128 = 127;
constexpr std::size_t ring_size = 128;
// Addresses, control field, PID, flags and FCS of a frame on the air.
constexpr std::size_t frame_overhead = 21;
// An XID of ours that draws no answer is sent this often at most: the
// link goes on with REJ meanwhile, so a peer that ignores XID costs little.
constexpr unsigned xid_most_tries = 3;
// Bits on the air per byte at a known bit rate: eight, and room for the
// bits stuffing adds to data (one in 62 for random bytes; more for runs
// of ones).
constexpr std::uint64_t bits_per_byte_x1000 = 8200;

}  // namespace

DataLink::DataLink(LinkSettings settings, LinkOutput& out)
    : settings_(std::move(settings)),
      out_(out),
      kept_(ring_size),
      have_(ring_size),
      asked_(ring_size),
      ring_(ring_size) {
    settings_.window = std::clamp(settings_.window, 1u, max_window_128);
    settings_.retries = std::max(settings_.retries, 1u);
    settings_.t1_max_ms = std::max(settings_.t1_max_ms, settings_.t1_min_ms);
    t1v_ = std::clamp(settings_.frack_ms, settings_.t1_min_ms, settings_.t1_max_ms);
    byte_us_ = std::max(settings_.byte_us, 1u);
    if (settings_.radio_bit_rate > 0)
        byte_us_ = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(bits_per_byte_x1000 * 1000 / settings_.radio_bit_rate, 1));
    byte_us_bound_ = byte_us_;
    key_up_us_ = settings_.key_up_ms * 1000;
    srt_ = t1v_ / 2;
    k_ = std::min(settings_.window, max_window_8);
}

// ---- the layer above ----

void DataLink::connect(std::uint32_t now) {
    now_ = now;
    switch (state_) {
        case State::disconnected:
            layer3_initiated_ = true;
            ua_seen_ = false;
            attempt_faults_ = 0;
            establish(now);
            break;
        case State::awaiting_connection: layer3_initiated_ = true; break;
        default: break;
    }
}

void DataLink::disconnect(std::uint32_t now) {
    now_ = now;
    switch (state_) {
        case State::connected:
        case State::timer_recovery:
            // What is queued and not yet sent is dropped; what was sent is
            // waited for (the recovery as ever), so the peer's acknowledgement
            // says what it took before the link goes.
            held_ = outstanding();
            if (held_ > 0) {
                // A second request keeps the first one's bound.
                if (!release_pending()) {
                    release_asked_at_ = now;
                    release_wait_.start(release_wait_from(), release_wait_ms());
                }
                note("DISC once the " + std::to_string(held_) +
                     " frames outstanding are acknowledged");
                break;
            }
            release(now);
            break;
        case State::awaiting_connection:
            // No UA has come, so the peer may hold a link only if a UA of
            // its own is still on the way: one DISC tells it, and its
            // answer is waited for once (a link it holds unanswered ends
            // by its own timers). Retries would keep a station that is
            // leaving on the air for N2 times T1 for a link never made.
            release(now);
            rc_ = settings_.retries;
            break;
        case State::disconnected:
        case State::awaiting_release: break;
    }
}

void DataLink::release_unacknowledged(std::uint32_t now) {
    note("DISC with the " + std::to_string(held_) + " frames outstanding not acknowledged after " +
         std::to_string(now - release_asked_at_) + " ms");
    release(now);
}

// With 10 retries and a T1 of 4000 ms the peer gets 40 seconds to acknowledge what is outstanding.
std::uint32_t DataLink::release_wait_ms() const { return settings_.retries * measured_t1(); }

// The wait counts from when the frames already handed over are reckoned to be sent, so a slow
// channel does not use up the peer's time.
std::uint32_t DataLink::release_wait_from() const { return still_sending() ? tx_free_at_ : now_; }

bool DataLink::release_overdue(std::uint32_t now) const {
    return release_pending() && held_ > 0 && release_wait_.expired(now);
}

std::uint32_t DataLink::release_bound_ms(std::uint32_t now) const {
    // DISC and its retries, each T1 a quarter longer, as on_t1 backs off,
    // and each counted from when the TNC has sent the frame (a key-up and
    // its bytes); the same sum bounds the recovery of a peer gone silent.
    const std::uint64_t on_air = (key_up_us_ + frame_overhead * byte_us_ + 999) / 1000;
    // The first waits for what the TNC still has, the DISC itself when it
    // has gone to it already.
    const std::uint64_t queued =
        static_cast<std::int32_t>(tx_free_at_ - now) > 0 ? tx_free_at_ - now : 0;
    std::uint64_t tries = 0;
    // A DISC already sent again counts only what is left of its retries.
    const unsigned first = state_ == State::awaiting_release ? rc_ : 0;
    for (unsigned rc = first; rc <= settings_.retries; ++rc)
        tries += (rc == first ? std::max(queued, on_air) : on_air) +
                 std::clamp<std::uint64_t>(2ull * srt_ * (4 + rc) / 4, settings_.t1_min_ms,
                                           settings_.t1_max_ms);
    std::uint64_t bound = 0;
    switch (state_) {
        case State::disconnected: break;
        case State::awaiting_connection:
        case State::awaiting_release: bound = tries; break;
        case State::connected:
        case State::timer_recovery:
            bound = tries;
            // The wait for the frames outstanding, then the poll cycle whose
            // answer ends it (or the recovery that finds the peer gone).
            if (release_pending()) {
                const std::int32_t left = static_cast<std::int32_t>(release_wait_.due - now);
                bound += static_cast<std::uint64_t>(std::max(left, 0)) + tries;
            }
            break;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, UINT32_MAX));
}

void DataLink::release(std::uint32_t now) {
    held_ = 0;
    release_wait_.stop();
    t2_.stop();
    t3_.stop();
    rc_ = 0;
    t1v_ = measured_t1();
    send_u(Type::DISC, Role::command, true);
    start_t1(now);
    enter(State::awaiting_release);
}

bool DataLink::may_queue() const { return up() && !release_pending() && held_ < k_; }

// A packet that cannot be taken is dropped without an event, so a caller asks may_queue() first
// and keeps to `max_info`.
void DataLink::send(std::span<const std::uint8_t> packet, std::uint32_t now) {
    now_ = now;
    if (!may_queue() || packet.size() > max_info) return;
    // The first free slot after those held: modulo 8, with V(A) 6 and three packets held, it is
    // slot 1.
    Sent& s = ring_[mod(va_ + static_cast<int>(held_))];
    s.info.assign(packet.begin(), packet.end());
    // The slot may have carried an earlier frame under the same number; stale flags would make
    // send_i() count this packet as a repeat and keep the old sending time.
    s.sent_once = false;
    s.again = false;
    ++held_;
    send_window(now);
}

// ---- what the air brings ----

bool DataLink::received(const Frame& f, std::uint32_t now) {
    // Returns false, with the link's state untouched, for a frame that is not directly from the
    // peer to us: call and SSID must both match, and a digipeated frame is not taken.
    now_ = now;
    if (!(f.destination == settings_.me) || !(f.source == settings_.peer) || !f.digipeaters.empty())
        return false;
    // Any frame from the peer shows it is there, so the idle poll is put off. T3 is not started
    // here if it was stopped, since T1 then watches the link.
    if (state_ == State::connected && t3_.running) t3_.start(now, settings_.t3_ms);
    switch (f.type) {
        case Type::I: on_i_frame(f, now); break;
        case Type::RR:
        case Type::RNR:
        case Type::REJ:
        case Type::SREJ: on_s_frame(f, now); break;
        default: on_u_frame(f, now); break;
    }
    return true;
}

void DataLink::on_u_frame(const Frame& f, std::uint32_t now) {
    const bool command = f.role != Role::response;
    switch (state_) {
        case State::disconnected:
            switch (f.type) {
                case Type::SABM:
                case Type::SABME:
                    // We call the server; it never calls us.
                    send_u(Type::DM, Role::response, f.pf);
                    note(std::string(type_name(f.type)) + " refused: we take no calls");
                    break;
                case Type::DISC: send_u(Type::DM, Role::response, f.pf); break;
                default:
                    if (command && f.pf) send_u(Type::DM, Role::response, true);
                    break;
            }
            break;
        case State::awaiting_connection:
            switch (f.type) {
                case Type::UA:
                    if (f.pf)
                        connected_now(now);
                    else
                        note("UA without F ignored while connecting");
                    break;
                // Only a peer that never answered SABME with UA on this
                // attempt can be one of version 2.0; after a UA, a DM ends
                // the link as it does anywhere.
                case Type::DM:
                    if (!f.pf) {
                        note("DM without F ignored while connecting");
                    } else if (sabme_tried_ && !ua_seen_) {
                        fall_back(now, "DM to SABME: " + settings_.peer.text() +
                                           " speaks version 2.0, SABM instead");
                    } else {
                        link_down("refused by " + settings_.peer.text() + " (DM)");
                        enter(State::disconnected);
                    }
                    break;
                case Type::FRMR:
                    if (sabme_tried_ && !ua_seen_) {
                        fall_back(now, "FRMR to SABME: " + settings_.peer.text() +
                                           " speaks version 2.0, SABM instead");
                    } else {
                        link_down("refused by " + settings_.peer.text() + " (FRMR)");
                        enter(State::disconnected);
                    }
                    break;
                // Both ends calling at once: the peer's call is answered,
                // ours still waits for its UA.
                case Type::SABM:
                case Type::SABME: send_u(Type::UA, Role::response, f.pf); break;
                case Type::DISC: send_u(Type::DM, Role::response, f.pf); break;
                default: break;
            }
            break;
        case State::awaiting_release:
            switch (f.type) {
                case Type::UA:
                case Type::DM:
                    if (!f.pf) break;
                    t1_.stop();
                    link_down("disconnected from " + settings_.peer.text());
                    enter(State::disconnected);
                    break;
                case Type::SABM:
                case Type::SABME: send_u(Type::DM, Role::response, f.pf); break;
                case Type::DISC: send_u(Type::UA, Role::response, f.pf); break;
                default:
                    if (command && f.pf) send_u(Type::DM, Role::response, true);
                    break;
            }
            break;
        case State::connected:
        case State::timer_recovery:
            switch (f.type) {
                case Type::SABM:
                case Type::SABME:
                    // The peer set the link up anew: what was queued is gone.
                    send_u(Type::UA, Role::response, f.pf);
                    link_down("set up anew by " + settings_.peer.text());
                    modulus_ = f.type == Type::SABME ? Modulus::one_two_eight : Modulus::eight;
                    k_ = modulus_ == Modulus::eight ? std::min(settings_.window, max_window_8)
                                                    : settings_.window;
                    connected_now(now);
                    break;
                case Type::DISC:
                    send_u(Type::UA, Role::response, f.pf);
                    link_down("disconnected by " + settings_.peer.text());
                    enter(State::disconnected);
                    break;
                case Type::DM:
                    link_down("disconnected by " + settings_.peer.text() + " (DM)");
                    enter(State::disconnected);
                    break;
                case Type::UA:
                    // A UA heard twice, or the answer to a SABM(E) we sent
                    // again, however late: the peer reset its link on that
                    // SABM(E), heard before any I-frame of ours, so its
                    // count of ours is still ours. Only once it has
                    // acknowledged one could a UA mean a reset that lost it.
                    if (counters_.i_frames_acknowledged == acked_at_up_ &&
                        ((!peer_data_taken_ && now - ua_at_ <= connect_t1()) || uas_owed_ > 0)) {
                        if (uas_owed_ > 0 && peer_data_taken_) {
                            // The peer numbers its frames from 0 again
                            // from its reset, and this UA is the first
                            // thing it sent after it.
                            vr_ = 0;
                            reject_exception_ = false;
                            std::fill(have_.begin(), have_.end(), false);
                            std::fill(asked_.begin(), asked_.end(), false);
                            note("the peer set its link up anew: its frames counted from 0 again");
                        }
                        if (uas_owed_ > 0) --uas_owed_;
                        note("duplicate UA (the answer to a SABM(E) sent again): nothing reset");
                        break;
                    }
                    re_establish(now, "UA while connected");
                    break;
                case Type::FRMR:
                    // A peer of version 2.0 refuses XID so: the link stays,
                    // with REJ.
                    if (xid_pending_) {
                        xid_pending_ = false;
                        xid_timer_.stop();
                        apply_terms(default_terms(), "FRMR to XID: REJ kept");
                        break;
                    }
                    re_establish(now, "FRMR from " + settings_.peer.text());
                    break;
                case Type::XID: on_xid(f); break;
                default: note(std::string(type_name(f.type)) + " ignored while connected"); break;
            }
            break;
    }
}

void DataLink::on_s_frame(const Frame& f, std::uint32_t now) {
    const bool command = f.role != Role::response;
    switch (state_) {
        case State::disconnected:
        case State::awaiting_release:
            if (command && f.pf) send_u(Type::DM, Role::response, true);
            break;
        case State::awaiting_connection: break;
        case State::connected:
            peer_busy_ = f.type == Type::RNR;
            if (command && f.pf) enquiry_response();
            if (!nr_valid(f.nr)) return re_establish(now, "N(R) outside the window");
            switch (f.type) {
                case Type::RR:
                case Type::RNR: check_acknowledged(f.nr, now); break;
                case Type::REJ: {
                    ++counters_.rejs_received;
                    const bool news = f.nr != va_;
                    acknowledge(f.nr, now);
                    if (release_overdue(now)) return release_unacknowledged(now);
                    // Frames queued again since the last REJ or poll, or
                    // still in the TNC by the reckoning, are on their way: a
                    // REJ for them (the peer's own repeat, or a storm)
                    // resends nothing more, and restarts T1 only if it
                    // acknowledged something.
                    if (f.nr != vs_ &&
                        (ring_[f.nr].again_round == round_ ||
                         (ring_[f.nr].again &&
                          static_cast<std::int32_t>(ring_[f.nr].again_on_air - now) > 0))) {
                        if (news) start_t1(now);
                        set_timers(now);
                        break;
                    }
                    ++round_;
                    t1_.stop();
                    retransmit_from(f.nr, now, Why::rej);
                    set_timers(now);
                    break;
                }
                default:  // SREJ: that one frame again; with F it acknowledges the ones before
                    ++counters_.rejs_received;
                    if (f.pf) acknowledge(f.nr, now);
                    if (release_overdue(now)) return release_unacknowledged(now);
                    resend_asked(f, now);
                    set_timers(now);
                    break;
            }
            send_window(now);
            break;
        case State::timer_recovery:
            peer_busy_ = f.type == Type::RNR;
            if (!command && f.pf) {
                // The answer to our poll: it says where to resume.
                if (!nr_valid(f.nr)) return re_establish(now, "N(R) outside the window");
                t1_.stop();
                // Everything outstanding had come: once, an acknowledgement
                // was lost on the air; again at the next poll, T1 ran out
                // before the peer could answer, and the round trip is at
                // least this long.
                if (f.nr == vs_ && f.nr != va_) {
                    if (all_acked_answer_)
                        at_least_round_trip(since_on_air(now, ring_[mod(f.nr - 1)].busy_since,
                                                         ring_[mod(f.nr - 1)].busy_bytes));
                    else
                        note("the poll's answer acknowledges everything: an acknowledgement lost");
                    all_acked_answer_ = true;
                } else {
                    all_acked_answer_ = false;
                }
                if (f.type == Type::REJ || f.type == Type::SREJ) ++counters_.rejs_received;
                acknowledge(f.nr, now, true);
                rc_ = 0;
                t1v_ = measured_t1();
                enter(State::connected);
                // Past the wait's bound nothing is sent again: DISC goes.
                if (release_overdue(now)) return release_unacknowledged(now);
                // With SREJ the answer and the SREJs that follow it name
                // what is missing: that goes again, and new frames after it.
                if (f.type == Type::SREJ) {
                    resend_asked(f, now);
                    send_window(now);
                } else {
                    retransmit_from(f.nr, now, Why::poll);
                }
                set_timers(now);
                return;
            }
            if (command && f.pf) enquiry_response();
            if (!nr_valid(f.nr)) return re_establish(now, "N(R) outside the window");
            if (f.type == Type::REJ || f.type == Type::SREJ) ++counters_.rejs_received;
            if (f.type != Type::SREJ || f.pf) acknowledge(f.nr, now);
            // A frame the peer names is sent at once; the poll's answer
            // still says where the rest resumes.
            if (f.type == Type::SREJ) resend_asked(f, now);
            break;
    }
}

void DataLink::on_i_frame(const Frame& f, std::uint32_t now) {
    switch (state_) {
        case State::disconnected:
        case State::awaiting_release:
            if (f.pf) send_u(Type::DM, Role::response, true);
            break;
        case State::awaiting_connection: break;
        case State::connected:
        case State::timer_recovery: {
            if (f.info.size() > max_info)
                return re_establish(now, "I-frame of " + std::to_string(f.info.size()) + " bytes");
            if (!nr_valid(f.nr)) return re_establish(now, "N(R) outside the window");
            if (state_ == State::connected)
                check_acknowledged(f.nr, now);
            else
                acknowledge(f.nr, now);
            // With SREJ a frame ahead of V(R), within what the peer may
            // have sent since, is kept; older ones are duplicates.
            const unsigned ahead = mod(f.ns - vr_);
            const bool keepable =
                srej_agreed() && ahead > 0 && ahead < static_cast<unsigned>(modulus_) / 2;
            if (f.ns == vr_) {
                take_in_sequence(f.info);
                if (f.pf) {
                    enquiry_response();
                } else if (!ack_pending_) {
                    ack_pending_ = true;
                    t2_.start(now, settings_.t2_ms);
                }
            } else if (keepable) {
                if (!have_[f.ns]) {
                    kept_[f.ns].assign(f.info.begin(), f.info.end());
                    have_[f.ns] = true;
                }
                // The first missing frame is V(R) itself: asked for again
                // when the peer polls, as the answer (F) that says where we
                // are.
                if (f.pf) asked_[vr_] = false;
                keep_out_of_sequence(f);
            } else if (!reject_exception_) {
                reject_exception_ = true;
                ++counters_.rejs_sent;
                note("I-frame N(S)=" + std::to_string(f.ns) + " out of sequence, expected " +
                     std::to_string(vr_));
                send_s(Type::REJ, Role::response, f.pf);
            } else if (f.pf) {
                enquiry_response();
            }
            send_window(now);
            break;
        }
    }
}

void DataLink::resend_asked(const Frame& f, std::uint32_t now) {
    // N(R), and with multi-SREJ the further N(S)s of its information field
    // (as N(R)s are written), each sent again: a frame not outstanding, or
    // whose copy sent again cannot have reached the peer and drawn an
    // answer yet (the peer's own repeat, a storm of SREJs, a frame named
    // twice), sends nothing.
    const unsigned shift = modulus_ == Modulus::one_two_eight ? 1 : 5;
    for (std::size_t i = 0; i <= f.info.size(); ++i) {
        const std::uint8_t ns = i == 0 ? f.nr : mod(f.info[i - 1] >> shift);
        if (mod(ns - va_) >= mod(vs_ - va_)) continue;
        const Sent& s = ring_[ns];
        if (s.again && static_cast<std::int32_t>(now - (s.again_on_air + srt_)) < 0) {
            note("SREJ for N(S)=" + std::to_string(ns) + ", sent again " +
                 std::to_string(static_cast<std::int32_t>(now - s.again_on_air)) +
                 " ms ago: not again yet");
            continue;
        }
        send_i(ns, now, Why::srej);
    }
}

void DataLink::take_in_sequence(std::span<const std::uint8_t> info) {
    peer_data_taken_ = true;
    reject_exception_ = false;
    LinkEvent e;
    e.kind = LinkEvent::Kind::packet;
    e.data = info;
    for (;;) {
        asked_[vr_] = false;
        vr_ = mod(vr_ + 1);
        counters_.info_bytes_received += e.data.size();
        out_.event(e);
        if (!have_[vr_]) break;
        have_[vr_] = false;
        e.data = kept_[vr_];
    }
}

void DataLink::keep_out_of_sequence(const Frame& f) {
    for (std::uint8_t n = vr_; n != f.ns; n = mod(n + 1)) {
        if (have_[n] || asked_[n]) continue;
        asked_[n] = true;
        ++counters_.srejs_sent;
        note("I-frame N(S)=" + std::to_string(n) + " missing: SREJ");
        // F answers the peer's poll, on the one that also acknowledges
        // what came before it.
        Frame srej = header(Type::SREJ, Role::response, f.pf && n == vr_);
        srej.nr = n;
        reckon(0);
        out_.transmit(srej, {});
    }
}

// ---- the timers ----

void DataLink::tick(std::uint32_t now) {
    now_ = now;
    if (t1_.expired(now)) {
        t1_.stop();
        on_t1(now);
    }
    if (t2_.expired(now)) {
        t2_.stop();
        on_t2();
    }
    if (t3_.expired(now)) {
        t3_.stop();
        on_t3(now);
    }
    if (xid_timer_.expired(now)) {
        xid_timer_.stop();
        on_xid_timer(now);
    }
    if (pace_.expired(now)) {
        pace_.stop();
        send_window(now);
    }
}

std::uint32_t DataLink::next_timer_ms(std::uint32_t now) const {
    std::uint32_t next = UINT32_MAX;
    for (const Timer* t : {&t1_, &t2_, &t3_, &xid_timer_, &pace_}) {
        if (!t->running) continue;
        const std::int32_t left = static_cast<std::int32_t>(t->due - now);
        next = std::min(next, left <= 0 ? 0u : static_cast<std::uint32_t>(left));
    }
    return next;
}

void DataLink::on_t1(std::uint32_t now) {
    // The peer answers a burst after its last frame: T1 counts from when,
    // by the reckoning, the TNC has sent the last I-frame we gave it, not
    // from the first of them (nor from our S-frames after it, which a
    // peer sending all the time would keep coming).
    const std::uint32_t due = i_on_air_at_ + t1v_;
    if (up() && static_cast<std::int32_t>(due - now) > 0) {
        t1_.start(now, due - now);
        return;
    }
    ++counters_.t1_expiries;
    const std::string tries = std::to_string(settings_.retries);
    switch (state_) {
        case State::disconnected: break;
        case State::awaiting_connection:
            // A peer of version 2.0 may ignore SABME rather than refuse it:
            // SABM has its own N2 tries before the link gives up.
            if (rc_ >= settings_.retries && sabme_tried_ && !ua_seen_) {
                fall_back(now, "no answer to SABME after " + std::to_string(settings_.retries + 1) +
                                   " tries: SABM instead");
                break;
            }
            if (rc_ >= settings_.retries) {
                link_down("no answer from " + settings_.peer.text() + " after " +
                          std::to_string(settings_.retries + 1) + " tries");
                enter(State::disconnected);
                break;
            }
            ++rc_;
            back_off_t1();
            note(std::string(sabme_tried_ ? "SABME" : "SABM") + " again, retry " +
                 std::to_string(rc_) + " of " + tries);
            send_u(sabme_tried_ ? Type::SABME : Type::SABM, Role::command, true);
            start_t1(now);
            break;
        case State::awaiting_release:
            if (rc_ >= settings_.retries) {
                link_down("disconnected from " + settings_.peer.text() + " (no answer)");
                enter(State::disconnected);
                break;
            }
            ++rc_;
            back_off_t1();
            send_u(Type::DISC, Role::command, true);
            start_t1(now);
            break;
        case State::connected:
            rc_ = 1;
            back_off_t1();
            note("T1 expired with " + std::to_string(outstanding()) + " frames outstanding");
            transmit_enquiry(now);
            enter(State::timer_recovery);
            break;
        case State::timer_recovery:
            if (rc_ >= settings_.retries) {
                send_u(Type::DM, Role::response, false);
                link_down("lost " + settings_.peer.text() + ": no answer after " + tries +
                          " polls");
                enter(State::disconnected);
                break;
            }
            ++rc_;
            back_off_t1();
            note("poll again, " + std::to_string(rc_) + " of " + tries);
            transmit_enquiry(now);
            break;
    }
}

void DataLink::on_xid_timer(std::uint32_t now) {
    if (!xid_pending_ || !up()) return;
    if (xid_tries_ >= xid_most_tries) {
        xid_pending_ = false;
        apply_terms(default_terms(),
                    "no answer to XID after " + std::to_string(xid_tries_) + " tries: REJ kept");
        return;
    }
    send_xid(now);
}

// The check matters because an I-frame whose N(R) completes a pending release can start T2 after
// release() has stopped it.
void DataLink::on_t2() {
    if (up() && ack_pending_) send_s(Type::RR, Role::response, false);
}

void DataLink::on_t3(std::uint32_t now) {
    switch (state_) {
        case State::connected:
            // An idle link is tested with the same poll as a lost acknowledgement, but with T1 not
            // lengthened for the first try.
            rc_ = 1;
            transmit_enquiry(now);
            enter(State::timer_recovery);
            break;
        default: break;
    }
}

// ---- the named steps ----

void DataLink::enter(State next) { state_ = next; }

void DataLink::establish(std::uint32_t now) {
    sabme_tried_ = settings_.try_sabme;
    clear_variables();
    rc_ = 0;
    t1v_ = connect_t1();
    t2_.stop();
    t3_.stop();
    send_u(sabme_tried_ ? Type::SABME : Type::SABM, Role::command, true);
    connect_busy_since_ = busy_since_;
    connect_busy_bytes_ = busy_bytes_;
    start_t1(now);
    enter(State::awaiting_connection);
}

void DataLink::fall_back(std::uint32_t now, const std::string& why) {
    note(why);
    sabme_tried_ = false;
    rc_ = 0;
    t1v_ = connect_t1();
    send_u(Type::SABM, Role::command, true);
    connect_busy_since_ = busy_since_;
    connect_busy_bytes_ = busy_bytes_;
    start_t1(now);
}

void DataLink::connected_now(std::uint32_t now) {
    const bool ours = state_ == State::awaiting_connection;
    if (ours) {
        modulus_ = sabme_tried_ ? Modulus::one_two_eight : Modulus::eight;
        // A SABM(E) sent once and answered gives the first round trip,
        // and a bound on the key-up.
        if (rc_ == 0) {
            learn_byte_time(connect_busy_since_, connect_busy_bytes_);
            select_t1(since_on_air(now, connect_busy_since_, connect_busy_bytes_));
        }
        ua_seen_ = true;
    }
    // The SABM(E)s of this try beyond the one answered may each still
    // draw a UA.
    uas_owed_ = ours ? rc_ : 0;
    acked_at_up_ = counters_.i_frames_acknowledged;
    clear_variables();
    k_ = default_terms().window;
    ua_at_ = now;
    rc_ = 0;
    t1_.stop();
    t2_.stop();
    t3_.start(now, settings_.t3_ms);
    enter(State::connected);
    LinkEvent e;
    e.kind = LinkEvent::Kind::up;
    e.text =
        "connected to " + settings_.peer.text() +
        (modulus_ == Modulus::one_two_eight ? " (AX.25 2.2, window " : " (AX.25 2.0, window ") +
        std::to_string(k_) + ")";
    out_.event(e);
    // The station that set the link up offers the optional functions. A
    // link by SABM is one to a peer of version 2.0, which would only
    // refuse. Until the answer, the window is one SREJ would allow, so
    // that frames sent meanwhile stay unambiguous whatever is agreed.
    if (ours && modulus_ == Modulus::one_two_eight && settings_.reject > Reject::rej && up()) {
        xid_pending_ = true;
        k_ = std::min(k_, static_cast<unsigned>(modulus_) / 2 - 1);
        send_xid(now);
    }
}

void DataLink::clear_variables() {
    release_wait_.stop();
    vs_ = va_ = vr_ = 0;
    held_ = 0;
    peer_busy_ = false;
    reject_exception_ = false;
    ack_pending_ = false;
    peer_data_taken_ = false;
    all_acked_answer_ = false;
    std::fill(have_.begin(), have_.end(), false);
    std::fill(asked_.begin(), asked_.end(), false);
    reject_ = Reject::rej;
    i_field_ = max_info;
    xid_pending_ = false;
    xid_tries_ = 0;
    xid_timer_.stop();
}

void DataLink::link_down(const std::string& why, bool peer_fault) {
    release_wait_.stop();
    t1_.stop();
    t2_.stop();
    t3_.stop();
    xid_timer_.stop();
    xid_pending_ = false;
    held_ = 0;
    rc_ = 0;
    LinkEvent e;
    e.kind = LinkEvent::Kind::down;
    e.text = why;
    e.peer_fault = peer_fault;
    out_.event(e);
}

void DataLink::re_establish(std::uint32_t now, const std::string& why) {
    // Set up again, a link to a peer that keeps erring would reset itself
    // for ever: once an attempt, then it is given up (DISC, unanswered
    // here: a UA to it finds us disconnected, which is what it ends in).
    if (attempt_faults_ > 0) {
        link_down(why + " again: giving the link up", true);
        send_u(Type::DISC, Role::command, true);
        enter(State::disconnected);
        return;
    }
    ++attempt_faults_;
    ++counters_.re_establishes;
    link_down(why + ": setting the link up again", true);
    layer3_initiated_ = false;
    establish(now);
}

XidParameters DataLink::own_xid() const {
    XidParameters p;
    p.full_duplex = settings_.full_duplex;
    p.reject = settings_.reject;
    p.modulus = modulus_;
    p.i_field_rx = max_info;
    p.window_rx = default_terms().window;
    p.ack_timer_ms = t1v_;
    p.retries = settings_.retries;
    return p;
}

XidTerms DataLink::default_terms() const {
    XidTerms t;
    t.window =
        modulus_ == Modulus::eight ? std::min(settings_.window, max_window_8) : settings_.window;
    return t;
}

void DataLink::send_xid(std::uint32_t now) {
    const XidParameters ours = own_xid();
    if (xid_tries_ == 0) note("XID offered: " + xid_text(ours));
    ++xid_tries_;
    const std::vector<std::uint8_t> field = encode_xid(ours, false);
    reckon(field.size());
    out_.transmit(header(Type::XID, Role::command, true), field);
    xid_timer_.start(now, (still_sending() ? tx_free_at_ - now : 0) + t1v_);
}

void DataLink::on_xid(const Frame& f) {
    XidParameters theirs;
    const XidError error = parse_xid(f.info, theirs);
    if (error != XidError::ok) {
        note(std::string("XID with ") + describe(error) + ": taken as saying nothing");
        theirs = {};
    }
    if (f.role != Role::response) {
        const XidParameters answer = xid_answer(own_xid(), theirs);
        const std::vector<std::uint8_t> field = encode_xid(answer, true);
        reckon(field.size());
        out_.transmit(header(Type::XID, Role::response, f.pf), field);
        apply_terms(xid_terms(answer, theirs, modulus_, default_terms()),
                    "XID from " + settings_.peer.text() + " (" + xid_text(theirs) + ") answered");
        return;
    }
    if (!xid_pending_) return note("XID response unasked: ignored");
    xid_pending_ = false;
    xid_timer_.stop();
    apply_terms(xid_terms(own_xid(), theirs, modulus_, default_terms()),
                "XID answered (" + xid_text(theirs) + ")");
}

void DataLink::apply_terms(const XidTerms& terms, const std::string& how) {
    reject_ = terms.reject;
    i_field_ = terms.i_field;
    k_ = terms.window;
    note(how + ": " + reject_name(reject_) + ", window " + std::to_string(k_));
    if (terms.window_reduced)
        note("window " + std::to_string(settings_.window) + " taken down to " + std::to_string(k_) +
             ": with SREJ a frame asked for again must not be taken for a "
             "new one");
    send_window(now_);
}

void DataLink::transmit_enquiry(std::uint32_t now) {
    // A new round: what the answer has sent again may be asked for again.
    ++round_;
    send_s(Type::RR, Role::command, true);
    t3_.stop();
    start_t1(now);
}

void DataLink::start_t1(std::uint32_t now) {
    t1_.start(now, (still_sending() ? tx_free_at_ - now : 0) + t1v_);
}

void DataLink::enquiry_response() { send_s(Type::RR, Role::response, true); }

// N(R) is read from V(R) as each frame is built, so a repeated I-frame carries the current
// acknowledgement and not the one it first went out with.
Frame DataLink::header(Type type, Role role, bool pf) const {
    Frame f;
    f.destination = settings_.peer;
    f.source = settings_.me;
    f.type = type;
    f.role = role;
    f.pf = pf;
    f.nr = vr_;
    f.pid = pid_none;
    return f;
}

void DataLink::send_u(Type type, Role role, bool pf) {
    reckon(0);
    out_.transmit(header(type, role, pf), {});
}

void DataLink::send_s(Type type, Role role, bool pf) {
    reckon(0);
    out_.transmit(header(type, role, pf), {});
    // Every S-frame carries N(R), which acknowledges all that came in sequence, so no delayed RR
    // is owed.
    ack_pending_ = false;
    t2_.stop();
}

void DataLink::send_i(std::uint8_t ns, std::uint32_t now, Why why) {
    Sent& s = ring_[ns];
    Frame f = header(Type::I, Role::command, false);
    f.ns = ns;
    reckon(s.info.size() + 1);
    i_on_air_at_ = tx_free_at_;
    if (s.sent_once) {
        s.again = true;
        s.again_round = round_;
        s.again_on_air = tx_free_at_;
        ++counters_.i_frames_again;
        if (why == Why::rej) ++counters_.i_frames_again_rej;
        if (why == Why::srej) ++counters_.i_frames_again_srej;
    } else {
        s.sent_once = true;
        s.busy_since = busy_since_;
        s.busy_bytes = busy_bytes_;
        ++counters_.i_frames_sent;
        counters_.info_bytes_sent += s.info.size();
    }
    out_.transmit(f, s.info);
    ack_pending_ = false;
    t2_.stop();
    if (!t1_.running) {
        t3_.stop();
        start_t1(now);
    }
}

void DataLink::send_window(std::uint32_t now) {
    // In timer recovery nothing new goes out until the poll is answered:
    // frames sent meanwhile would only be sent again after its answer.
    if (state_ != State::connected) return;
    while (!peer_busy_ && outstanding() < k_ && outstanding() < held_) {
        if (resend_why_ == Why::window && holds_enough()) {
            if (!pace_.running) pace_.start(now, backlog_ms() - t1v_);
            return;
        }
        send_i(vs_, now, resend_why_);
        vs_ = mod(vs_ + 1);
    }
}

std::uint32_t DataLink::backlog_ms() const { return still_sending() ? tx_free_at_ - now_ : 0; }

bool DataLink::holds_enough() const {
    // A frame sent again waits behind whatever the TNC holds, and while it
    // does the window stays shut at the gap: a whole window queued made
    // every lost frame cost a window's air time of waiting and the round
    // trip after it idle. One T1 of air ahead keeps the radio busy until
    // the next acknowledgement and a frame sent again within reach. Only
    // on a full-duplex air with the time per byte measured: a half-duplex
    // modem keys up again for every pause in what it is given, and a
    // reckoning from the guess would starve it.
    return settings_.full_duplex && slope_known_ && backlog_ms() > t1v_;
}

unsigned DataLink::outstanding() const { return up() ? mod(vs_ - va_) : 0; }

// N(R) must lie from V(A) to V(S), counted round the modulus: modulo 8 with V(A) 6 and V(S) 1, the
// values 6, 7, 0 and 1 pass and 2 to 5 do not. V(A) itself passes but acknowledges nothing.
bool DataLink::nr_valid(std::uint8_t nr) const { return mod(nr - va_) <= mod(vs_ - va_); }

void DataLink::acknowledge(std::uint8_t nr, std::uint32_t now, bool poll_answer) {
    const unsigned n = mod(nr - va_);
    if (n == 0) return;
    const Sent& newest = ring_[mod(nr - 1)];
    if (newest.sent_once) learn_byte_time(newest.busy_since, newest.busy_bytes);
    // Only frames sent once tell the round trip, and only by an
    // acknowledgement the peer chose the time of (not the answer to a
    // poll) that no frame sent again held back (the peer keeps what
    // follows a gap until the gap is filled). It runs from when the frame
    // was on the air: the time the TNC takes to send a window is the
    // reckoning's, not the peer's.
    if (!poll_answer && answered_in_due_course(nr)) {
        learn_byte_slope(newest);
        select_t1(since_on_air(now, newest.busy_since, newest.busy_bytes));
    }
    held_ -= std::min(held_, n);
    counters_.i_frames_acknowledged += n;
    va_ = nr;
}

void DataLink::check_acknowledged(std::uint8_t nr, std::uint32_t now) {
    if (nr == va_ && !peer_busy_) return set_timers(now);
    acknowledge(nr, now);
    if (outstanding() > 0) start_t1(now);
    set_timers(now);
}

void DataLink::set_timers(std::uint32_t now) {
    // A disconnect that waited for the last acknowledgement goes now, or
    // once the peer has been waited for long enough. What it waits for is
    // held_, not what is outstanding: an RNR answer to a poll puts V(S)
    // back to its N(R), and the frames after it are still to be taken.
    if (release_pending() && state_ == State::connected) {
        if (held_ == 0) return release(now);
        if (release_overdue(now)) return release_unacknowledged(now);
    }
    // A busy peer is asked again after T1, however little is outstanding.
    if (outstanding() > 0 || peer_busy_) {
        if (!t1_.running) start_t1(now);
        t3_.stop();
    } else {
        t1_.stop();
        if (!t3_.running) t3_.start(now, settings_.t3_ms);
    }
}

std::uint32_t DataLink::measured_t1() const {
    return std::clamp(2 * srt_, settings_.t1_min_ms, settings_.t1_max_ms);
}

void DataLink::select_t1(std::uint32_t sample_ms) {
    // The first round trip measured replaces the guess made from FRACK.
    srt_ = measured_ ? static_cast<std::uint32_t>((7ull * srt_ + sample_ms) / 8) : sample_ms;
    measured_ = true;
    all_acked_answer_ = false;
    t1v_ = measured_t1();
}

// Only raises the estimate, and at once, without averaging. T1 itself is not touched, so the
// caller works it out afterwards.
void DataLink::at_least_round_trip(std::uint32_t ms) {
    if (ms <= srt_) return;
    srt_ = ms;
    measured_ = true;
}

void DataLink::back_off_t1() {
    // A quarter more for each retry: a doubling would make a link lost on
    // the air take many minutes to notice, longer than a satellite's pass.
    const std::uint64_t t = 2ull * srt_ * (4 + rc_) / 4;
    t1v_ = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(t, settings_.t1_min_ms, settings_.t1_max_ms));
    if (state_ == State::awaiting_connection) t1v_ = std::max(t1v_, connect_t1());
}

std::uint32_t DataLink::connect_t1() const {
    // A new link's first answer may be slower than the last link's round
    // trip (the peer sets up its side; the air may have changed): never
    // less than FRACK.
    return std::max(measured_t1(),
                    std::clamp(settings_.frack_ms, settings_.t1_min_ms, settings_.t1_max_ms));
}

void DataLink::retransmit_from(std::uint8_t nr, std::uint32_t now, Why why) {
    vs_ = nr;
    resend_why_ = why;
    send_window(now);
    resend_why_ = Why::window;
}

void DataLink::reckon(std::size_t bytes) {
    if (!still_sending()) {
        busy_since_ = now_;
        busy_bytes_ = 0;
    }
    busy_bytes_ += bytes + frame_overhead;
    tx_free_at_ = busy_since_ + sending_ms();
}

std::uint32_t DataLink::sending_ms() const {
    return static_cast<std::uint32_t>((key_up_us_ + busy_bytes_ * byte_us_ + 999) / 1000);
}

std::uint32_t DataLink::since_on_air(std::uint32_t now, std::uint32_t busy_since,
                                     std::uint64_t busy_bytes) const {
    const std::uint32_t on_air =
        busy_since + static_cast<std::uint32_t>((key_up_us_ + busy_bytes * byte_us_ + 999) / 1000);
    return static_cast<std::int32_t>(now - on_air) > 0 ? now - on_air : 0;
}

void DataLink::learn_byte_time(std::uint32_t busy_since, std::uint64_t busy_bytes) {
    if (busy_bytes == 0) return;
    // The frame was on the air before its acknowledgement: the key-up and
    // its bytes (and those before it) took at most this long. The key-up
    // gives way first; what is left bounds the time per byte.
    const std::uint64_t took_us = std::uint64_t{now_ - busy_since} * 1000;
    const std::uint64_t bytes_us = busy_bytes * byte_us_;
    if (took_us >= key_up_us_ + bytes_us) return;
    if (took_us > bytes_us) {
        key_up_us_ = static_cast<std::uint32_t>(took_us - bytes_us);
    } else {
        key_up_us_ = 0;
        byte_us_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(took_us / busy_bytes, 1));
        byte_us_bound_ = byte_us_;
    }
    reckon_again();
}

bool DataLink::answered_in_due_course(std::uint8_t nr) const {
    // Frames sent once each, none of them asked for again: nothing held
    // this acknowledgement back but the peer's own answer delay.
    for (std::uint8_t n = va_; n != nr; n = mod(n + 1))
        if (!ring_[n].sent_once || ring_[n].again) return false;
    return true;
}

void DataLink::learn_byte_slope(const Sent& newest) {
    // Two acknowledgements in due course of frames of one burst each hold
    // the peer's answer delay (its T2, its key-up, the answer's air time)
    // once: the time between them is the radio's for the bytes between
    // them. A single acknowledgement bounds the time per byte only with
    // that delay in it, which for the first frames of a link is most of it.
    // A peer whose answers queue behind its own frames (a storm of its
    // REJs, its broadcasts) sends two at once: the difference says nothing
    // then. So the time per byte falls at most to a quarter of what the
    // first of the two bounds alone, delay and all (which is at least the
    // radio's). The first stays the burst's, so the span grows and with it
    // the estimate's worth: each new one replaces the last, up or down
    // within the bounds (the reckoning of a burst that lasts the whole
    // upload adds up every error in it, and T1 would follow).
    if (!slope_ref_.valid || slope_ref_.busy_since != newest.busy_since) {
        const std::uint64_t took_us = std::uint64_t{now_ - newest.busy_since} * 1000;
        slope_ref_ = {true, newest.busy_since, newest.busy_bytes, now_,
                      took_us / std::max<std::uint64_t>(newest.busy_bytes, 1) / 4};
        return;
    }
    if (newest.busy_bytes <= slope_ref_.busy_bytes) return;
    const std::uint64_t slope = std::max(
        std::uint64_t{now_ - slope_ref_.at} * 1000 / (newest.busy_bytes - slope_ref_.busy_bytes),
        slope_ref_.least_us);
    const auto b = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(slope, 1, std::max(byte_us_bound_, 1u)));
    // The trace hears of the first estimate and of a change by an eighth.
    const std::uint32_t change = b > byte_us_ ? b - byte_us_ : byte_us_ - b;
    if (!slope_known_ || change > byte_us_ / 8)
        note("the radio takes " + std::to_string(b) + " us a byte, by " +
             std::to_string(newest.busy_bytes - slope_ref_.busy_bytes) + " bytes in " +
             std::to_string(now_ - slope_ref_.at) + " ms");
    byte_us_ = b;
    slope_known_ = true;
    reckon_again();
}

void DataLink::reckon_again() {
    // What is still being sent, reckoned again at what is now known.
    if (!still_sending()) return;
    tx_free_at_ = busy_since_ + sending_ms();
    // An I-frame given before the end is sent by then.
    if (static_cast<std::int32_t>(i_on_air_at_ - tx_free_at_) > 0) i_on_air_at_ = tx_free_at_;
}

// The signed difference gives the right answer when the clock wraps between the two times.
bool DataLink::still_sending() const { return static_cast<std::int32_t>(tx_free_at_ - now_) > 0; }

void DataLink::note(const std::string& text) {
    LinkEvent e;
    e.kind = LinkEvent::Kind::note;
    e.text = text;
    out_.event(e);
}

}  // namespace qorval::ax25
