// SPDX-License-Identifier: MIT
#include "ax25/link.h"

#include <algorithm>

namespace qorval::ax25 {

namespace {

// Runs our end of one AX.25 link as a state machine: calls from the layer above, frames from the
// peer and timer expiries each act according to `state_`, and the results leave through LinkOutput
// as frames or events. Packets wait in a ring indexed by sequence number, from V(A) for `held_`
// slots, of which those before V(S) have been sent. T1 guards what awaits an answer, T2 delays
// acknowledgements and T3 polls an idle link. The entry points that change the link first store
// the caller's millisecond clock in `now_`, which the helpers that reckon air time read.
constexpr unsigned max_window_8 = 7;
constexpr unsigned max_window_128 = 127;
// One slot for each sequence number modulo 128, so N(S) indexes the ring directly; a modulo 8 link
// uses slots 0 to 7.
constexpr std::size_t ring_size = 128;
// Addresses, control field, PID, flags and FCS of a frame on the air.
constexpr std::size_t frame_overhead = 21;

}  // namespace

DataLink::DataLink(LinkSettings settings, LinkOutput& out)
    : settings_(std::move(settings)), out_(out), ring_(ring_size) {
    settings_.window = std::clamp(settings_.window, 1u, max_window_128);
    settings_.retries = std::max(settings_.retries, 1u);
    // The upper limit is raised to the lower one before any clamp uses the pair, since std::clamp
    // is undefined when its bounds are crossed.
    settings_.t1_max_ms = std::max(settings_.t1_max_ms, settings_.t1_min_ms);
    t1v_ = std::clamp(settings_.frack_ms, settings_.t1_min_ms, settings_.t1_max_ms);
    byte_us_ = std::max(settings_.byte_us, 1u);
    // T1 is taken as twice the smoothed round trip, so half of the first T1 makes measured_t1()
    // give that T1 back: 4000 ms here means a round trip of 2000 ms.
    srt_ = t1v_ / 2;
    k_ = std::min(settings_.window, max_window_8);
}

// ---- the layer above ----

void DataLink::connect(std::uint32_t now) {
    // Set before anything is sent, because reckon() and still_sending() work from `now_` and not
    // from an argument.
    now_ = now;
    switch (state_) {
        case State::disconnected:
            layer3_initiated_ = true;
            establish(now);
            break;
        case State::awaiting_connection: layer3_initiated_ = true; break;
        default: break;
    }
}

// Ends the link at once when nothing sent is unacknowledged. Otherwise it only marks the release
// as pending: set_timers() sends DISC when `held_` reaches zero, and the paths that would send
// frames again check the wait's bound first.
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
                if (!release_pending_) {
                    release_asked_at_ = now;
                    release_wait_.start(release_wait_from(), release_wait_ms());
                }
                release_pending_ = true;
                note("DISC once the " + std::to_string(held_) +
                     " frames outstanding are acknowledged");
                break;
            }
            release(now);
            break;
        case State::awaiting_connection: release(now); break;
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

// Needs frames still held: once all are acknowledged the ordinary release applies, however late it
// is.
bool DataLink::release_overdue(std::uint32_t now) const {
    return release_pending_ && held_ > 0 && release_wait_.expired(now);
}

// An upper estimate, in milliseconds from `now`, of how long the link may take to end; zero when
// it is already down.
std::uint32_t DataLink::release_bound_ms(std::uint32_t now) const {
    // DISC and its retries, each T1 a quarter longer, as on_t1 backs off;
    // the same sum bounds the recovery of a peer gone silent.
    std::uint64_t tries = 0;
    // Runs from 0 to `retries` inclusive, the first try and then each retry. With a round trip of
    // 2000 ms and 2 retries the sum is 4000 + 5000 + 6000 = 15000 ms, if the T1 limits allow those
    // values.
    for (unsigned rc = 0; rc <= settings_.retries; ++rc)
        tries += std::clamp<std::uint64_t>(2ull * srt_ * (4 + rc) / 4, settings_.t1_min_ms,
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
            if (release_pending_) {
                // The signed difference stays right when the clock wraps; a wait already past its
                // due time is negative and counts as zero.
                const std::int32_t left = static_cast<std::int32_t>(release_wait_.due - now);
                bound += static_cast<std::uint64_t>(std::max(left, 0)) + tries;
            }
            break;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, UINT32_MAX));
}

// Drops whatever is still held and sends DISC with P set, so that the UA or DM answering it must
// carry F. T1 starts again from the measured round trip, without any back-off left from a
// recovery.
void DataLink::release(std::uint32_t now) {
    held_ = 0;
    release_pending_ = false;
    release_wait_.stop();
    t2_.stop();
    t3_.stop();
    rc_ = 0;
    t1v_ = measured_t1();
    send_u(Type::DISC, Role::command, true);
    t1_.start(now, t1v_);
    enter(State::awaiting_release);
}

// `held_` counts both sent and waiting packets, so at most one window of them is kept and no slot
// is reused before its frame is acknowledged.
bool DataLink::may_queue() const { return up() && !release_pending_ && held_ < k_; }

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
    // A frame of the older role counts as a command, so its poll is answered too.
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
                    // Our SABM or SABME went out with P set, so only a UA with F answers it.
                    if (f.pf)
                        connected_now(now);
                    else
                        note("UA without F ignored while connecting");
                    break;
                case Type::DM:
                    if (!f.pf) {
                        note("DM without F ignored while connecting");
                    } else if (sabme_tried_) {
                        fall_back(now, "DM");
                    } else {
                        link_down("refused by " + settings_.peer.text() + " (DM)");
                        enter(State::disconnected);
                    }
                    break;
                case Type::FRMR:
                    if (sabme_tried_) {
                        fall_back(now, "FRMR");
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
                    // Either answer confirms the release, but it must carry F, as our DISC carried
                    // P.
                    if (!f.pf) break;
                    t1_.stop();
                    link_down("disconnected from " + settings_.peer.text());
                    enter(State::disconnected);
                    break;
                case Type::SABM:
                case Type::SABME: send_u(Type::DM, Role::response, f.pf); break;
                // Both ends are disconnecting: the peer's DISC is confirmed, and ours still waits
                // for its own answer.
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
                    // Modulus and window are chosen here because connected_now() derives them only
                    // for a call of our own, from `sabme_tried_`.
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
                case Type::UA: re_establish(now, "UA while connected"); break;
                case Type::FRMR: re_establish(now, "FRMR from " + settings_.peer.text()); break;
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
            // Any other S-frame than RNR ends the busy condition.
            peer_busy_ = f.type == Type::RNR;
            // Answered before N(R) is checked, so the poll gets its reply even when the link is
            // then set up again.
            if (command && f.pf) enquiry_response();
            if (!nr_valid(f.nr)) return re_establish(now, "N(R) outside the window");
            switch (f.type) {
                case Type::RR:
                case Type::RNR: check_acknowledged(f.nr, now); break;
                case Type::REJ:
                    ++counters_.rejs_received;
                    // The frames before N(R) are acknowledged and the rest go again in order. With
                    // V(A) 2, V(S) 6 and a REJ of 4, frames 2 and 3 are done and 4 and 5 are
                    // repeated.
                    acknowledge(f.nr, now);
                    if (release_overdue(now)) return release_unacknowledged(now);
                    // send_i() starts T1 only when it is not running, so it is stopped here to
                    // give the repeated frames a full period.
                    t1_.stop();
                    retransmit_from(f.nr, now);
                    set_timers(now);
                    break;
                default:  // SREJ: that one frame again; with F it acknowledges the ones before
                    ++counters_.rejs_received;
                    if (f.pf) acknowledge(f.nr, now);
                    if (release_overdue(now)) return release_unacknowledged(now);
                    // N(R) equal to V(S) names a frame not sent yet, so there is nothing to
                    // repeat. V(S) stays put, as only this one frame goes again.
                    if (f.nr != vs_) send_i(f.nr, now);
                    set_timers(now);
                    break;
            }
            // The acknowledgement may have opened the window. If set_timers() has just released
            // the link, the state is no longer connected and this sends nothing.
            send_window(now);
            break;
        case State::timer_recovery:
            peer_busy_ = f.type == Type::RNR;
            if (!command && f.pf) {
                // The answer to our poll: it says where to resume.
                if (!nr_valid(f.nr)) return re_establish(now, "N(R) outside the window");
                t1_.stop();
                // Everything outstanding had come: T1 ran out before the
                // peer could answer (the TNC was still sending what we gave
                // it), so the round trip is at least this long.
                if (f.nr == vs_ && f.nr != va_)
                    at_least_round_trip(now - ring_[mod(f.nr - 1)].sent_at);
                // Marked as a poll's answer so that its delay is not taken as a round trip: the
                // peer answered because it was asked, not when the frame arrived.
                acknowledge(f.nr, now, true);
                rc_ = 0;
                t1v_ = measured_t1();
                // Must come before retransmit_from() and set_timers(): send_window() sends only in
                // the connected state, and a pending release is carried out only there.
                enter(State::connected);
                // Past the wait's bound nothing is sent again: DISC goes.
                if (release_overdue(now)) return release_unacknowledged(now);
                retransmit_from(f.nr, now);
                set_timers(now);
                return;
            }
            if (command && f.pf) enquiry_response();
            if (!nr_valid(f.nr)) return re_establish(now, "N(R) outside the window");
            if (f.type == Type::REJ || f.type == Type::SREJ) ++counters_.rejs_received;
            // Without the poll's answer the recovery goes on: this moves V(A) forward but repeats
            // nothing and leaves T1 running.
            acknowledge(f.nr, now);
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
        case State::timer_recovery:
            if (f.info.size() > max_info)
                return re_establish(now, "I-frame of " + std::to_string(f.info.size()) + " bytes");
            if (!nr_valid(f.nr)) return re_establish(now, "N(R) outside the window");
            // Checking acknowledgements in the connected state also restarts T1 and may carry out
            // a pending release; in recovery T1 belongs to the poll and is left alone.
            if (state_ == State::connected)
                check_acknowledged(f.nr, now);
            else
                acknowledge(f.nr, now);
            if (f.ns == vr_) {
                // Moved on before any answer is sent, because header() puts V(R) into N(R) and so
                // acknowledges this frame.
                vr_ = mod(vr_ + 1);
                reject_exception_ = false;
                counters_.info_bytes_received += f.info.size();
                LinkEvent e;
                e.kind = LinkEvent::Kind::packet;
                e.data = f.info;
                out_.event(e);
                // A poll is answered at once. Otherwise T2 starts with the first unacknowledged
                // frame and is not restarted by later ones, so one RR can cover several frames
                // without being put off again and again; an I-frame of ours sent meanwhile carries
                // the acknowledgement instead.
                if (f.pf) {
                    enquiry_response();
                } else if (!ack_pending_) {
                    ack_pending_ = true;
                    t2_.start(now, settings_.t2_ms);
                }
            } else if (!reject_exception_) {
                // One REJ is sent per gap: until the expected frame arrives, later ones are
                // dropped and only a poll is answered. A repeated frame we already have also
                // counts as out of sequence.
                reject_exception_ = true;
                ++counters_.rejs_sent;
                note("I-frame N(S)=" + std::to_string(f.ns) + " out of sequence, expected " +
                     std::to_string(vr_));
                // F copies P, so this REJ answers a poll as well.
                send_s(Type::REJ, Role::response, f.pf);
            } else if (f.pf) {
                enquiry_response();
            }
            send_window(now);
            break;
    }
}

// ---- the timers ----

void DataLink::tick(std::uint32_t now) {
    now_ = now;
    if (t1_.expired(now)) {
        // Each timer is stopped before its handler, which may start it again; stopping it
        // afterwards would undo that. T1 goes first, as the poll it may send stops T2 and T3 and
        // so spares their handlers.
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
}

// Milliseconds until tick() has work: 0 if a timer is already due, UINT32_MAX if none runs. The
// release wait is not counted, since tick() does not act on it.
std::uint32_t DataLink::next_timer_ms(std::uint32_t now) const {
    std::uint32_t next = UINT32_MAX;
    for (const Timer* t : {&t1_, &t2_, &t3_}) {
        if (!t->running) continue;
        // Signed, so that it holds across the clock's wrap: due at 5 with now at 4294967290 leaves
        // 11 ms.
        const std::int32_t left = static_cast<std::int32_t>(t->due - now);
        next = std::min(next, left <= 0 ? 0u : static_cast<std::uint32_t>(left));
    }
    return next;
}

void DataLink::on_t1(std::uint32_t now) {
    // This expiry is not counted and `rc_` does not move. With 3000 ms of sending left and a T1 of
    // 4000 ms, T1 is set to 7000 ms.
    if (up() && still_sending()) {
        // Our frames are still going out: T1 counts from when they have.
        t1_.start(now, (tx_free_at_ - now) + t1v_);
        return;
    }
    ++counters_.t1_expiries;
    const std::string tries = std::to_string(settings_.retries);
    switch (state_) {
        case State::disconnected: break;
        case State::awaiting_connection:
            // `rc_` counts retries after the first call, so with 3 retries the peer is called 4
            // times.
            if (rc_ >= settings_.retries) {
                link_down("no answer from " + settings_.peer.text() + " after " +
                          std::to_string(settings_.retries + 1) + " tries");
                enter(State::disconnected);
                break;
            }
            // Raised before back_off_t1(), which works out the longer T1 from it.
            ++rc_;
            back_off_t1();
            note(std::string(sabme_tried_ ? "SABME" : "SABM") + " again, retry " +
                 std::to_string(rc_) + " of " + tries);
            send_u(sabme_tried_ ? Type::SABME : Type::SABM, Role::command, true);
            t1_.start(now, t1v_);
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
            t1_.start(now, t1v_);
            break;
        case State::connected:
            // The first poll already counts as one, so the link is given up after `retries` polls
            // in all. No I-frame is repeated yet: the poll's answer says which ones the peer
            // lacks.
            rc_ = 1;
            back_off_t1();
            note("T1 expired with " + std::to_string(outstanding()) + " frames outstanding");
            transmit_enquiry(now);
            enter(State::timer_recovery);
            break;
        case State::timer_recovery:
            if (rc_ >= settings_.retries) {
                // Tells a peer that may still hear us that the link is gone; it answers no poll,
                // so F is clear.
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

// Starts a call with fresh sequence variables, an empty queue and a T1 without back-off. The
// modulus is settled only when the UA comes.
void DataLink::establish(std::uint32_t now) {
    sabme_tried_ = settings_.try_sabme;
    clear_variables();
    rc_ = 0;
    t1v_ = measured_t1();
    t2_.stop();
    t3_.stop();
    send_u(sabme_tried_ ? Type::SABME : Type::SABM, Role::command, true);
    t1_.start(now, t1v_);
    enter(State::awaiting_connection);
}

void DataLink::fall_back(std::uint32_t now, const char* answer) {
    note(std::string(answer) + " to SABME: " + settings_.peer.text() +
         " speaks version 2.0, SABM instead");
    sabme_tried_ = false;
    // SABM gets the full number of retries, whatever SABME used up. The state stays
    // awaiting_connection.
    rc_ = 0;
    send_u(Type::SABM, Role::command, true);
    t1_.start(now, t1v_);
}

// Reached by the UA to our own call or by a peer that sets up a running link anew. Both start from
// sequence number 0 with nothing held, and T3 watches the idle link.
void DataLink::connected_now(std::uint32_t now) {
    if (state_ == State::awaiting_connection) {
        modulus_ = sabme_tried_ ? Modulus::one_two_eight : Modulus::eight;
        k_ = modulus_ == Modulus::eight ? std::min(settings_.window, max_window_8)
                                        : settings_.window;
    }
    clear_variables();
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
}

void DataLink::clear_variables() {
    release_pending_ = false;
    release_wait_.stop();
    vs_ = va_ = vr_ = 0;
    // Zero here frees the whole ring; the slots themselves are cleared as send() reuses them.
    held_ = 0;
    peer_busy_ = false;
    reject_exception_ = false;
    ack_pending_ = false;
}

// Stops the timers and drops the queue, then reports the reason. The state is left to the caller,
// whose enter() or establish() comes after the event, so a handler still finds the link in its old
// state.
void DataLink::link_down(const std::string& why) {
    release_pending_ = false;
    release_wait_.stop();
    t1_.stop();
    t2_.stop();
    t3_.stop();
    held_ = 0;
    rc_ = 0;
    LinkEvent e;
    e.kind = LinkEvent::Kind::down;
    e.text = why;
    out_.event(e);
}

// For protocol errors that leave the sequence numbers in doubt. The layer above sees a down event
// and, if the new call succeeds, an up event; packets held in between are gone.
void DataLink::re_establish(std::uint32_t now, const std::string& why) {
    link_down(why + ": setting the link up again");
    layer3_initiated_ = false;
    establish(now);
}

// An RR command with P set asks the peer for its N(R). T1 waits for the answer, so T3 has no work
// meanwhile.
void DataLink::transmit_enquiry(std::uint32_t now) {
    send_s(Type::RR, Role::command, true);
    t3_.stop();
    t1_.start(now, t1v_);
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

void DataLink::send_i(std::uint8_t ns, std::uint32_t now) {
    Sent& s = ring_[ns];
    Frame f = header(Type::I, Role::command, false);
    f.ns = ns;
    // Comes before the figures are stored below, because it may begin a new run of sending and
    // adds this frame's bytes to it.
    reckon(s.info.size() + 1);
    // A repeat keeps its first sending time and is marked, as an acknowledgement would not tell
    // which copy it answers.
    if (s.sent_once) {
        s.again = true;
        ++counters_.i_frames_again;
    } else {
        s.sent_once = true;
        s.sent_at = now;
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
        t1_.start(now, t1v_);
    }
}

void DataLink::send_window(std::uint32_t now) {
    // In timer recovery nothing new goes out until the poll is answered:
    // frames sent meanwhile would only be sent again after its answer.
    if (state_ != State::connected) return;
    // Sends until the window is full or nothing waits: with V(A) 2, V(S) 4, four packets held and
    // a window of 7, frames 4 and 5 go.
    while (!peer_busy_ && outstanding() < k_ && outstanding() < held_) {
        send_i(vs_, now);
        vs_ = mod(vs_ + 1);
    }
}

unsigned DataLink::outstanding() const { return up() ? mod(vs_ - va_) : 0; }

// N(R) must lie from V(A) to V(S), counted round the modulus: modulo 8 with V(A) 6 and V(S) 1, the
// values 6, 7, 0 and 1 pass and 2 to 5 do not. V(A) itself passes but acknowledges nothing.
bool DataLink::nr_valid(std::uint8_t nr) const { return mod(nr - va_) <= mod(vs_ - va_); }

// Takes every frame before `nr` as received; callers check nr_valid() first. Modulo 8, with V(A) 6
// and N(R) 1, three frames are done and number 0 is the newest, the one measured for timing.
void DataLink::acknowledge(std::uint8_t nr, std::uint32_t now, bool poll_answer) {
    const unsigned n = mod(nr - va_);
    if (n == 0) return;
    const Sent& newest = ring_[mod(nr - 1)];
    learn_byte_time(newest);
    // Only a frame sent once tells the round trip, and only by an
    // acknowledgement the peer chose the time of (not the answer to a poll).
    if (!poll_answer && newest.sent_once && !newest.again) select_t1(now - newest.sent_at);
    // The minimum keeps the unsigned count from wrapping below zero.
    held_ -= std::min(held_, n);
    counters_.i_frames_acknowledged += n;
    va_ = nr;
}

void DataLink::check_acknowledged(std::uint8_t nr, std::uint32_t now) {
    // An N(R) that brings no progress leaves a running T1 alone, so a peer repeating it cannot put
    // the recovery off. Progress or a busy peer restarts T1 while frames are outstanding.
    if (nr == va_ && !peer_busy_) return set_timers(now);
    acknowledge(nr, now);
    if (outstanding() > 0) t1_.start(now, t1v_);
    set_timers(now);
}

void DataLink::set_timers(std::uint32_t now) {
    // A disconnect that waited for the last acknowledgement goes now, or
    // once the peer has been waited for long enough. What it waits for is
    // held_, not what is outstanding: an RNR answer to a poll puts V(S)
    // back to its N(R), and the frames after it are still to be taken.
    if (release_pending_ && state_ == State::connected) {
        if (held_ == 0) return release(now);
        if (release_overdue(now)) return release_unacknowledged(now);
    }
    // A busy peer is asked again after T1, however little is outstanding.
    if (outstanding() > 0 || peer_busy_) {
        if (!t1_.running) t1_.start(now, t1v_);
        t3_.stop();
    } else {
        t1_.stop();
        if (!t3_.running) t3_.start(now, settings_.t3_ms);
    }
}

std::uint32_t DataLink::measured_t1() const {
    return std::clamp(2 * srt_, settings_.t1_min_ms, settings_.t1_max_ms);
}

// Each later sample counts for one eighth: a round trip of 4000 ms and a sample of 2400 ms give
// (28000 + 2400) / 8 = 3800 ms, so T1 becomes 7600 ms within its limits. This also ends any
// back-off.
void DataLink::select_t1(std::uint32_t sample_ms) {
    // The first round trip measured replaces the guess made from FRACK.
    srt_ = measured_ ? static_cast<std::uint32_t>((7ull * srt_ + sample_ms) / 8) : sample_ms;
    measured_ = true;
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
}

// Puts V(S) back and lets send_window() go forward again, so repeats and waiting packets leave in
// order. Callers acknowledge `nr` first, which makes it V(A); while the peer is busy nothing goes
// out.
void DataLink::retransmit_from(std::uint8_t nr, std::uint32_t now) {
    vs_ = nr;
    send_window(now);
}

// Estimates when the frames handed over will have left the transmitter. Frames given while it is
// still busy extend the same run; otherwise a new run starts now.
void DataLink::reckon(std::size_t bytes) {
    if (!still_sending()) {
        tx_free_at_ = now_;
        busy_since_ = now_;
        busy_bytes_ = 0;
    }
    busy_bytes_ += bytes + frame_overhead;
    // Rounded up to whole milliseconds: 100 bytes and 21 of overhead at 8333 microseconds each
    // take 1009 ms.
    tx_free_at_ += static_cast<std::uint32_t>(((bytes + frame_overhead) * byte_us_ + 999) / 1000);
}

// An acknowledged frame had left by now, with all bytes before it in its run, so elapsed time over
// bytes is the most a byte can have taken. 1000 bytes acknowledged after 2000 ms give 2000
// microseconds, which replaces a larger figure; a smaller one is kept.
void DataLink::learn_byte_time(const Sent& s) {
    if (!s.sent_once || s.busy_bytes == 0) return;
    const std::uint64_t bound = std::uint64_t{now_ - s.busy_since} * 1000 / s.busy_bytes;
    if (bound >= byte_us_) return;
    byte_us_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(bound, 1));
    // What is still being sent, reckoned again at the time per byte now known.
    if (still_sending())
        tx_free_at_ =
            busy_since_ + static_cast<std::uint32_t>((busy_bytes_ * byte_us_ + 999) / 1000);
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
