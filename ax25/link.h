// SPDX-License-Identifier: MIT
// The AX.25 connected mode of a station that calls a server: the data link
// as the version 2.2 procedures give it, for a TNC that only sends and
// hears frames (KISS).
//
// It takes the decoded frames heard on the air (frames not between our
// call and the server's are not its business: received() says so), the
// requests of the layer above (connect, disconnect, a packet to send) and
// the time, and gives frames to transmit and events (up, down with why, a
// packet received, a note for the trace) through its Output. It never
// blocks and never waits: the caller passes the time in every call and
// calls tick() when next_timer_ms() says a timer is due.
//
// States, as the procedures name them: disconnected, awaiting connection,
// awaiting release, connected, timer recovery. Each handler switches on the
// state, then on the frame or timer; every change of state goes through
// enter().
//
// - Connect: SABME P (modulo 128, window k up to 127) with T1 running; a
//   DM F or FRMR answer means a peer of version 2.0: SABM P (modulo 8, k at
//   most 7). UA F: connected, all variables 0. A DM F to SABM: refused. T1
//   expiry: the command again, at most N2 times, then failed.
// - XID: once a SABME of ours is answered, an XID command offers SREJ, our
//   window and I-field length, T1 and N2; the answer sets the lower reject
//   and our window at most the peer's (and at most 63 with SREJ, so that a
//   frame asked for again is never taken for a new one; a note says so
//   when AX25WINDOW was more). Until it comes, I-frames go with REJ and at
//   most that window. FRMR to it, or no answer after three tries of T1:
//   REJ, and the link goes on. A peer's XID command is answered the same
//   way, and the answer's terms hold for both. The acknowledge timer and
//   the retries the peer names are shown in the trace and not used: our T1
//   follows the round trip measured on this link (a value fixed at the
//   start would be wrong once the window is on the air, and the UA has
//   measured one before any XID answer), and how many polls a silent peer
//   is given is the station's own setting (RETRY), as is how long a pass
//   waits for it.
// - Sending: I-frames N(S) = V(S) while fewer than k are unacknowledged and
//   the peer is not busy (RNR; RR clears it); on a full-duplex air, once the
//   time per byte is measured, only while the TNC holds less than a T1 of
//   our air, so that a frame sent again does not wait behind a whole window
//   (pace_ wakes the link when it holds less). Each N(R) acknowledges up to
//   N(R) - 1: V(A) moves, T1 restarts while frames remain outstanding and
//   stops when none do. REJ N(R): everything from N(R) again, once a gap:
//   a REJ for frames already queued again since the last REJ or poll (the
//   peer's repeats, a storm) sends nothing more, so what goes to the TNC is
//   what is needed and a window for each gap. SREJ N(R): that one frame
//   again; with F = 0 it acknowledges nothing. T1 expiry: RR P (timer
//   recovery); the F answer's N(R) says where to resume (an SREJ F: that
//   frame again, the SREJs after it the others, and new frames go on at
//   once); N2 expiries in a row: the link has failed (DM, link down, as the
//   2.2 procedures end it; calling again is the layer above's choice). SREJ
//   N(R) and the further N(S)s of a multi-SREJ: each of those frames again,
//   at most once a round trip (not while the copy sent last may still be on
//   its way or answered).
// - T1 follows the round trip measured on frames sent once and acknowledged
//   when the peer chose, by an acknowledgement no frame sent again held back
//   (the peer keeps what follows a gap until the gap is filled), the UA to a
//   SABM(E) sent once among them (the first
//   measured replaces the guess from FRACK, then 7/8 of the old smoothed value
//   and 1/8 of the new one; T1 twice that), within t1_min_ms..t1_max_ms; each
//   retry adds a quarter to it, within the same bounds (the link lost on the
//   air is noticed after about RETRY times T1, not RETRY doublings). A TNC
//   sends what it is given in its own time, so round trips and T1 run from
//   when, by the link's reckoning, the TNC has sent our frames: a poll behind
//   our own frames would only wait there, and each further one count a retry
//   for nothing. The reckoning takes a key-up (the modem's TXDELAY and channel
//   access) for each transmission after a pause and each frame's bytes at the
//   radio's time per byte: from radio_bit_rate when it is known, else that of
//   the slowest radio in use; both fall to what the acknowledgements show (an
//   acknowledgement comes after the frames before it have been sent, so each
//   gives a bound, but one with the peer's answer delay in it: at 9600 bit/s
//   the first one shows three times the radio's time per byte). Two of them
//   in due course within one burst hold that delay once each, so the time
//   between them over our bytes between them is the radio's (at least a
//   quarter of the first one's bound: answers bunched behind the peer's own
//   frames say nothing). So T1 before any round trip is measured covers the key-up
//   and the SABM(E)'s air time, then FRACK, and a SABM(E)'s T1 is never
//   less than FRACK (a new link's first answer may be slower than the last
//   link's round trip). A poll answered with everything
//   outstanding acknowledged says an acknowledgement was lost: T1 stays. Only
//   when the next poll's answer does the same did T1 run out too soon, and the
//   round trip is taken as at least that long.
// - Receiving: an I-frame N(S) = V(R) is taken and handed up, acknowledged
//   by the N(R) of our next I-frame or by an RR after T2; out of sequence:
//   with SREJ agreed the frame is kept (within half the sequence numbers
//   ahead), each missing one asked for once by SREJ (F when it answers a
//   poll; a poll asks for V(R) again), and the kept ones are handed up in
//   order once the gap is filled; without SREJ one REJ, the rest discarded
//   until the expected frame comes. A command with P is answered at once
//   (RR F).
// - T3: with nothing outstanding and nothing heard for T3, RR P (timer
//   recovery, as after T1).
// - Disconnect: what is queued and not sent is dropped; frames sent and not
//   yet acknowledged are waited for first (with the usual recovery, so at
//   most N2 polls unanswered), so that the peer's acknowledgement says what
//   it took before the link goes. A peer that answers the polls without
//   acknowledging, or stays busy, is waited for N2 times T1 from when the
//   TNC has sent our frames (less than N2 polls unanswered take, so it is
//   not waited for longer than a peer gone silent): then, at its next
//   frame, DISC goes anyway, and what it did not acknowledge is not
//   counted as taken. Then DISC P, answered by UA or DM; at most N2
//   times. While still connecting, one DISC (a UA of the peer's may be on
//   the way), its answer waited for one T1: a station that leaves is not
//   held on the air by retries for a link never made. DISC from the peer: UA, link down; DM while
//   connected: link down. FRMR, an N(R) outside the window, an unasked UA or an oversized I-frame
//   while connected: an error of the peer's, the link is set up again (SABME/SABM; the layer above
//   hears it down, marked peer_fault, and up again when the peer answers); a second one in the same
//   attempt (from the layer above's connect()) gives the link up (DISC, down).
// - Disconnected: a command from the server with P (a SABM too: we take no
//   calls) is answered DM F.
//
// Where this departs from the 2.2 state tables, for a link that would
// otherwise reset itself for ever against a slow or erring peer:
// - A UA while connected, before the peer acknowledged an I-frame of ours,
//   is that UA heard again when it comes within a SABM(E)'s T1 (at least
//   FRACK) of the UA that set the link up and before the peer sent data,
//   and answers our own SABM(E) sent again when fewer UAs were heard than
//   SABM(E)s sent for the link. Either: a note, nothing reset (the tables
//   set the link up again). The latter however late it comes: the peer
//   reset its link on that SABM(E) before it heard any I-frame of ours, so
//   its count of ours is still ours; its own frames are numbered anew from
//   that UA on, so V(R) starts again at 0 there.
// - A DM or FRMR while connecting means version 2.0 only in answer to a
//   SABME before any UA of this attempt; after one, a DM refuses the link.
// - After N2 unanswered SABMEs, SABM with N2 tries of its own before the
//   link fails (a peer of version 2.0 that ignores SABME).
// - A link set up again for an error of the peer's at most once an attempt.
// - A REJ for frames already sent again since the last REJ or poll sends
//   nothing more.
//
// What it holds is bounded: at most k packets queued and unacknowledged
// (may_queue() says when another fits), one packet received at a time and
// at most half the sequence numbers kept out of sequence.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "ax25/xid.h"

namespace qorval::ax25 {

struct LinkSettings {
    Address me, peer;
    unsigned window = 32;           // k: 1-127 (at most 7 modulo 8)
    std::uint32_t frack_ms = 3000;  // T1's start value
    unsigned retries = 10;          // N2
    std::uint32_t t2_ms = 200;      // the longest an acknowledgement waits
    std::uint32_t t3_ms = 30000;    // an idle link is polled after this
    // T1's floor: T1 is twice the measured round trip, and a lost RR costs
    // a T1. A second made each lost RR cost far more than its round trip;
    // much less polls a window still arriving (the resent frames of a
    // lossy air), whose answers cost a window resent.
    std::uint32_t t1_min_ms = 500;
    std::uint32_t t1_max_ms = 60000;
    // What the radio takes for a byte of ours, before it has been measured:
    // the slowest radio in common use (1200 bit/s, bit stuffing included).
    std::uint32_t byte_us = 7000;
    // The radio's bit rate when it is known (0: unknown, byte_us holds):
    // the time per byte from it, with room for bit stuffing.
    std::uint32_t radio_bit_rate = 0;
    // What the modem takes from being given a frame after a pause to its
    // first bit (key-up, TXDELAY, channel access), until the
    // acknowledgements show less. A soundcard modem's first frame of a run
    // has been seen held 1.5 s.
    std::uint32_t key_up_ms = 1500;
    bool try_sabme = true;  // false: SABM (modulo 8) from the start
    // What an XID after SABME's UA offers: REJ sends no XID at all.
    Reject reject = Reject::srej;
    bool full_duplex = false;  // said in the XID's classes of procedures
};

struct LinkEvent {
    enum class Kind {
        up,      // connected (text: how)
        down,    // the link ended or could not be made (text: why)
        packet,  // data: the information of an I-frame taken in sequence
        note,    // text: something the trace should show (a frame refused, a retry)
    };
    Kind kind = Kind::note;
    std::string text;
    // down: for an error of the peer's (an N(R) outside the window, FRMR,
    // an unasked UA, an oversized I-frame), not for a request or a loss.
    bool peer_fault = false;
    std::span<const std::uint8_t> data;  // valid during the call only
};

class LinkOutput {
public:
    virtual ~LinkOutput() = default;
    // A frame to send now; `info` is valid during the call only.
    virtual void transmit(const Frame& frame, std::span<const std::uint8_t> info) = 0;
    virtual void event(const LinkEvent& event) = 0;
};

// What F8 and the status field show.
struct LinkCounters {
    std::uint64_t i_frames_sent = 0;        // first transmissions
    std::uint64_t i_frames_again = 0;       // retransmissions, all of them
    std::uint64_t i_frames_again_rej = 0;   // of those: asked for by REJ
    std::uint64_t i_frames_again_srej = 0;  // of those: asked for by SREJ
    std::uint64_t srejs_sent = 0;
    // Links set up again for an error of the peer's (at most one an attempt).
    std::uint64_t re_establishes = 0;
    std::uint64_t i_frames_acknowledged = 0;
    std::uint64_t rejs_received = 0;  // REJ and SREJ
    std::uint64_t rejs_sent = 0;
    std::uint64_t t1_expiries = 0;
    std::uint64_t info_bytes_sent = 0, info_bytes_received = 0;
};

class DataLink {
public:
    enum class State {
        disconnected,
        awaiting_connection,
        awaiting_release,
        connected,
        timer_recovery
    };

    DataLink(LinkSettings settings, LinkOutput& out);

    // The layer above's requests.
    void connect(std::uint32_t now);
    void disconnect(std::uint32_t now);
    // Whether another packet fits (the link is up and fewer than k are
    // queued or unacknowledged).
    bool may_queue() const;
    // Queues one packet as one I-frame (at most max_info bytes; ignored when
    // it does not fit) and sends what the window allows.
    void send(std::span<const std::uint8_t> packet, std::uint32_t now);

    // A frame heard on the air. False (and nothing done) when it is not
    // between the peer and us, direct.
    bool received(const Frame& frame, std::uint32_t now);
    // Acts on the timers due at `now`.
    void tick(std::uint32_t now);
    // Milliseconds until the next timer is due (0: now), or UINT32_MAX.
    std::uint32_t next_timer_ms(std::uint32_t now) const;
    // The longest the link can take from now to be down after disconnect(),
    // by its own bounds and the round trip as now known: the wait for the
    // frames outstanding, then DISC and its retries.
    std::uint32_t release_bound_ms(std::uint32_t now) const;

    State state() const { return state_; }
    bool up() const { return state_ == State::connected || state_ == State::timer_recovery; }
    Modulus modulus() const { return modulus_; }
    unsigned window() const { return k_; }
    // "2.2" (set up by SABME) or "2.0" (by SABM).
    const char* version() const { return modulus_ == Modulus::one_two_eight ? "2.2" : "2.0"; }
    // Whether the XID exchange agreed SREJ (each way: we send it, we take it).
    bool srej_agreed() const { return reject_ >= Reject::srej; }
    // The longest information field the peer takes (what XID agreed).
    std::size_t max_packet() const { return i_field_; }
    // Frames sent and not yet acknowledged.
    unsigned outstanding() const;
    // The tries of the retry now going on (0 when none).
    unsigned retry_count() const { return rc_; }
    std::uint32_t t1_ms() const { return t1v_; }
    const LinkCounters& counters() const { return counters_; }
    std::uint8_t vs() const { return vs_; }
    std::uint8_t va() const { return va_; }
    std::uint8_t vr() const { return vr_; }

private:
    struct Timer {
        bool running = false;
        std::uint32_t due = 0;
        void start(std::uint32_t now, std::uint32_t ms) {
            running = true;
            due = now + ms;
        }
        void stop() { running = false; }
        bool expired(std::uint32_t now) const {
            return running && static_cast<std::int32_t>(now - due) >= 0;
        }
    };
    struct Sent {
        std::vector<std::uint8_t> info;
        // At its first transmission: the time the TNC began to send
        // without a pause, and the bytes it was given since, this frame's
        // included.
        std::uint32_t busy_since = 0;
        std::uint64_t busy_bytes = 0;
        bool sent_once = false;
        bool again = false;  // sent more than once: no round-trip sample
        // The round of REJ or poll in which it was last queued again (0:
        // never): a REJ for it in the same round finds it going out.
        std::uint32_t again_round = 0;
        std::uint32_t again_on_air = 0;  // when, by the reckoning, that copy is sent
    };
    // Why an I-frame goes (again), for the counters.
    enum class Why { window, rej, srej, poll };

    void enter(State next);
    // Handlers, each a switch on the state.
    void on_u_frame(const Frame& f, std::uint32_t now);
    void on_s_frame(const Frame& f, std::uint32_t now);
    void on_i_frame(const Frame& f, std::uint32_t now);
    void on_t1(std::uint32_t now);
    void on_t2();
    void on_t3(std::uint32_t now);
    void on_xid_timer(std::uint32_t now);
    // An XID frame while connected: a command is answered, a response to
    // ours sets the terms.
    void on_xid(const Frame& f);

    // The procedures' named steps.
    void establish(std::uint32_t now);  // SABME/SABM P, T1, awaiting connection
    void release(std::uint32_t now);    // DISC P, T1, awaiting release
    // The wait for the frames outstanding ran out: a note, and DISC.
    void release_unacknowledged(std::uint32_t now);
    // How long a disconnect waits for the frames outstanding, from when the
    // TNC has sent what it was given.
    std::uint32_t release_wait_ms() const;
    std::uint32_t release_wait_from() const;
    // Whether frames are still outstanding past that wait.
    bool release_overdue(std::uint32_t now) const;
    // SABM instead of SABME, with its own N2 tries (a DM or FRMR to SABME,
    // or no answer to it): `why` goes to the trace.
    void fall_back(std::uint32_t now, const std::string& why);
    void connected_now(std::uint32_t now);
    void clear_variables();
    // The link is gone for the layer above: timers stopped, queue dropped.
    void link_down(const std::string& why, bool peer_fault = false);
    // An error of the peer's: the link set up again once an attempt, then
    // given up.
    void re_establish(std::uint32_t now, const std::string& why);
    // What we say of ourselves in XID, and the terms without an exchange.
    XidParameters own_xid() const;
    XidTerms default_terms() const;
    void send_xid(std::uint32_t now);
    void apply_terms(const XidTerms& terms, const std::string& how);
    // The frames an SREJ names sent again, each once a round trip at most.
    void resend_asked(const Frame& f, std::uint32_t now);
    // An I-frame out of sequence with SREJ agreed: kept, and each frame
    // missing before it asked for once.
    void keep_out_of_sequence(const Frame& f);
    // The frame N(S) = V(R) and those kept after it, handed up in order.
    void take_in_sequence(std::span<const std::uint8_t> info);
    // Starts T1 to run from when, by the reckoning, the TNC has sent what
    // it was given.
    void start_t1(std::uint32_t now);
    void transmit_enquiry(std::uint32_t now);  // RR P, T1
    void enquiry_response();                   // RR F
    void send_u(Type type, Role role, bool pf);
    void send_s(Type type, Role role, bool pf);
    void send_i(std::uint8_t ns, std::uint32_t now, Why why = Why::window);
    // I-frames from V(S) on while the window and the peer allow.
    void send_window(std::uint32_t now);
    // Whether N(R) lies within V(A)..V(S).
    bool nr_valid(std::uint8_t nr) const;
    // V(A) moves to N(R), the packets before it are released, and the
    // newest of them gives a round trip if it was sent once and this is no
    // answer to a poll.
    void acknowledge(std::uint8_t nr, std::uint32_t now, bool poll_answer = false);
    // An acknowledgement in the connected state, and T1 restarted while
    // frames remain outstanding.
    void check_acknowledged(std::uint8_t nr, std::uint32_t now);
    // T1 runs while frames are outstanding or the peer is busy; T3 otherwise.
    void set_timers(std::uint32_t now);
    std::uint32_t measured_t1() const;
    // T1 for a SABM(E): what is measured, at least FRACK.
    std::uint32_t connect_t1() const;
    void select_t1(std::uint32_t sample_ms);
    void at_least_round_trip(std::uint32_t ms);
    void back_off_t1();
    void retransmit_from(std::uint8_t nr, std::uint32_t now, Why why);
    void note(const std::string& text);
    // A frame of `bytes` handed to the TNC now: when it will have sent it
    // (after a key-up when it had nothing to send).
    void reckon(std::size_t bytes);
    // A frame reckoned from busy_since with busy_bytes (its own included)
    // has been answered: the key-up and the time per byte are at most what
    // that shows.
    void learn_byte_time(std::uint32_t busy_since, std::uint64_t busy_bytes);
    // Whether an acknowledgement up to N(R) - 1 came in due course: every
    // frame it acknowledges sent once.
    bool answered_in_due_course(std::uint8_t nr) const;
    // Such an acknowledgement and the burst's first one: the time per byte
    // is at most the time between them over the bytes between them.
    void learn_byte_slope(const Sent& newest);
    // What the TNC still sends, at the time per byte now known.
    void reckon_again();
    // The time from when, by the reckoning now, that frame was on the air.
    std::uint32_t since_on_air(std::uint32_t now, std::uint32_t busy_since,
                               std::uint64_t busy_bytes) const;
    // What the TNC takes for what it was given since busy_since_.
    std::uint32_t sending_ms() const;
    // What the TNC still has to send of ours, by the reckoning (ms).
    std::uint32_t backlog_ms() const;
    // Whether it holds enough that new I-frames wait in the link (pace_
    // wakes it when it holds less).
    bool holds_enough() const;
    // Whether the TNC is still sending our frames, by the reckoning.
    bool still_sending() const;

    std::uint8_t mod(int n) const {
        return static_cast<std::uint8_t>(n & (static_cast<int>(modulus_) - 1));
    }
    Frame header(Type type, Role role, bool pf) const;

    LinkSettings settings_;
    LinkOutput& out_;
    State state_ = State::disconnected;
    Modulus modulus_ = Modulus::eight;
    bool sabme_tried_ = false;  // the connect now going on is by SABME
    bool layer3_initiated_ = false;
    // This attempt (from the layer above's connect): a UA seen, so the peer
    // speaks what we asked and a DM is no sign of version 2.0; and the
    // re-establishes for errors of the peer's.
    bool ua_seen_ = false;
    unsigned attempt_faults_ = 0;
    // A UA soon after the one that set the link up, before the peer sent
    // data, is the same UA heard twice: it changes nothing.
    std::uint32_t ua_at_ = 0;
    bool peer_data_taken_ = false;
    // Nor does one that answers a SABM(E) of ours sent again: how many may
    // still come, and the acknowledgements counted when the link came up
    // (none since, or it is no such UA).
    unsigned uas_owed_ = 0;
    std::uint64_t acked_at_up_ = 0;
    // The reckoning of the SABM(E) of this try, as a frame's (Sent).
    std::uint32_t connect_busy_since_ = 0;
    std::uint64_t connect_busy_bytes_ = 0;
    // XID: what was agreed, and ours while it is out.
    Reject reject_ = Reject::rej;
    std::size_t i_field_ = max_info;
    bool xid_pending_ = false;
    unsigned xid_tries_ = 0;
    Timer xid_timer_;
    // The rounds of REJ and poll, and whether the last poll's answer
    // acknowledged everything (a lost RR once; T1 too short if it repeats).
    std::uint32_t round_ = 1;
    Why resend_why_ = Why::window;
    bool all_acked_answer_ = false;
    // SREJ as receiver: the frames after a gap, by N(S), and the missing
    // ones already asked for.
    std::vector<std::vector<std::uint8_t>> kept_;
    std::vector<bool> have_, asked_;
    // Not one of the timers tick() acts on: it is looked at when the peer
    // is heard. A peer that keeps answering polls without acknowledging, or
    // stays busy, resets the retry count at every answer, so only this ends
    // the wait; a peer gone silent is lost by the recovery's own N2 polls.
    Timer release_wait_;
    // A disconnect asked for while frames were outstanding: DISC goes once
    // they are acknowledged, or once release_wait_ has run out.
    bool release_pending() const { return release_wait_.running; }
    std::uint32_t release_asked_at_ = 0;  // when that disconnect was asked for
    unsigned k_ = 7;
    std::uint8_t vs_ = 0, va_ = 0, vr_ = 0;
    unsigned rc_ = 0;
    bool peer_busy_ = false;
    bool reject_exception_ = false;
    bool ack_pending_ = false;
    Timer t1_, t2_, t3_, pace_;
    std::uint32_t srt_ = 0, t1v_ = 0;
    // The time of the call being handled, for the reckoning of the TNC's
    // sending.
    std::uint32_t now_ = 0;
    std::uint32_t tx_free_at_ = 0, busy_since_ = 0;
    std::uint32_t i_on_air_at_ = 0;  // when the last I-frame given is sent
    std::uint64_t busy_bytes_ = 0;
    std::uint32_t byte_us_ = 0;
    // The least time per byte a single acknowledgement has bounded it to
    // (or the setting's): the estimate from two stays within it.
    std::uint32_t byte_us_bound_ = 0;
    std::uint32_t key_up_us_ = 0;
    bool measured_ = false;     // srt_ is a round trip measured, not the guess
    bool slope_known_ = false;  // the time per byte shown by two acknowledgements
    // The first acknowledgement in due course of the burst now going: the
    // burst (busy_since), the bytes up to the frame, and when it came.
    struct SlopeRef {
        bool valid = false;
        std::uint32_t busy_since = 0;
        std::uint64_t busy_bytes = 0;
        std::uint32_t at = 0;
        std::uint64_t least_us = 0;  // the least time per byte the two may show
    } slope_ref_;
    // The packets from V(A) on: sent (up to V(S)) and queued (the rest).
    std::vector<Sent> ring_;
    unsigned held_ = 0;  // packets from V(A) on
    LinkCounters counters_;
};

}  // namespace qorval::ax25
