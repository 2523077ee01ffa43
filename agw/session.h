// SPDX-License-Identifier: MIT
// A session with a soundcard TNC over its AGW interface: the link to the
// satellite as the AGW frames carry it.
//
// It talks AGW frames over a Stream and hands up what happened as values
// (SessionEvent): the TNC's version and registration answers, the link up and
// down, a status broadcast heard from the server, one FTL0 packet per `D`,
// a frame dropped (with why, for the trace) and the connection lost; every
// frame each way can go to the trace as a line (trace_frames). It
// never blocks: output waits in a buffer until the stream takes it, and
// poll() reads only when the arrivals before have been taken, so a flood
// from the TNC costs no memory.
//
// Status broadcasts come as raw frames (`K`, after `k`): a UI frame with PID
// 0xF0 from the server's call to BBSTAT, read by read_status as every
// link reads them. While our link is up they are not wanted, and the usual
// modem then passes every frame heard or sent as `K` (our own I-frames and
// every acknowledgement), a cost to both of us for nothing: so `k` (a toggle)
// goes out once as our link comes up and once as it goes down again. A
// connect that fails or was given up toggles nothing.
//
// Pacing: the TNC's `Y` count of frames outstanding on the link, counted
// from its value when the link came up (the modem may still count frames of
// an earlier link then). A packet may be queued while fewer than `window`
// frames are outstanding and no `Y` is unanswered; each queued packet is
// followed by a `Y`. While the data waits for the acknowledgement of what is
// outstanding (a full window, or a disconnect waiting for its frames) the
// next `Y` goes as soon as an acknowledgement can have arrived: the link
// learns how long the modem took to count a packet acknowledged (from its
// queueing to the first answer that no longer counted it, the last such
// time), asks half of that after the newest packet went (at most 5 s on),
// and then every quarter of it, though at least every 100 ms and at most
// every millisecond, until the count falls; before the first such time
// 100 ms stands for it. Asking early each window lets the time learnt
// shrink to the radio's, and the count is never more than 100 ms old while
// the data waits; a `Y` unanswered for a second is asked again. Waiting for
// each
// answer is what keeps the modem's own queue short: it takes the requests
// of its clients in one queue with the frames it hears, and a burst of a
// window of `D`s and `Y`s at once fills that queue (the usual modem then
// warns that its "received frame queue is out of control"); its answer
// comes once it has taken the requests before. Frames queued after the last
// answered `Y` count as outstanding until a later answer includes them.
// A packet counts as taken once an answer no longer counts it outstanding
// (the oldest frames go first); the count stays after the link went down,
// until the next comes up. While the link is up a `Y` goes at least every 5 s, queued packets or
// none, and one left unanswered for 10 s means the TNC has hung: the
// session reports the connection lost, as when the TCP connection ends.
//
// Connecting: a `d` sent while a connect is pending may not be acted on by
// the modem; if the link comes up after we gave up, the `d` is sent again
// and the link is not reported up.
//
// Disconnecting: the modem drops frames it has not sent yet when a `d`
// comes, so the `d` waits (at most 10 s, asking `Y` meanwhile) until no
// frame of ours is outstanding.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agw/frame.h"
#include "agw/stream.h"
#include "ax25/frame.h"
#include "core/status.h"

namespace qorval::agw {

struct SessionSettings {
    std::string mycall;   // our call, as configured ("QQ1ABC")
    std::string bbscall;  // the server's ("QQ9BBS-12")
    std::uint8_t radio_port = 0;
    unsigned window = 32;  // frames kept outstanding at most
};

struct SessionEvent {
    enum class Kind {
        none,
        version,     // major, minor
        ports,       // text: the TNC's list of its radio ports
        registered,  // `X` answered 1
        refused,     // `X` answered 0
        link_up,     // text: the modem's words
        link_down,   // text: the modem's words
        status,      // status, text (as a monitored frame is shown)
        packet,      // data: one FTL0 packet, as the `D` carried it
        dropped,     // text: what was dropped and why
        lost,        // text: why the connection to the TNC is gone
    };
    Kind kind = Kind::none;
    std::uint32_t major = 0, minor = 0;
    StatusBroadcast status;
    std::string text;
    std::vector<std::uint8_t> data;
};

// The radio ports of a port list ("2;Port1 first radio;Port2 second;"):
// their count and what the TNC calls them. Nothing when the list does not
// begin with a count.
struct RadioPorts {
    unsigned count = 0;
    std::vector<std::string> names;
};
std::optional<RadioPorts> radio_ports(const std::string& list);

class Session {
public:
    Session(Stream& stream, SessionSettings settings);

    const SessionSettings& settings() const { return settings_; }

    // Start-up, in this order: the version query, the port list, the
    // registration of mycall, raw frames on (off again while our link is
    // up). Each answer comes as an SessionEvent.
    void ask_version();
    void ask_ports();
    void register_call();
    void raw_frames_on();
    // At the end: the call given back.
    void unregister_call();
    // Every frame each way, as a line for the debug trace, to `sink`.
    void trace_frames(std::function<void(const std::string&)> sink) { trace_ = std::move(sink); }

    void connect();
    void disconnect();
    bool connected() const { return state_ == State::connected; }
    // A link is up, coming or going.
    bool busy() const { return state_ != State::idle; }

    // Whether a packet may be queued now (may send a `Y`).
    bool may_queue(std::uint32_t now_ms);
    // One FTL0 packet as one `D`, then a `Y`.
    void queue(const std::uint8_t* packet, std::size_t n, std::uint32_t now_ms);

    // Whether the data waits for room on the link: the link is up and a
    // packet may not be queued now.
    bool waiting_for_room() const;
    // While it does: how long until the next question is due (0: due now,
    // or not waiting). The answer to one comes as input.
    std::uint32_t quiet_ms(std::uint32_t now_ms) const;
    // How long until the session must be polled again for its own sake: its
    // next count question while the link is up (one goes at least every
    // 5 s), the moment the oldest one open has waited too long, the next
    // question or the end of a drain (now, once nothing of ours is
    // outstanding: the d goes), or a moment for output the stream did
    // not take; UINT32_MAX while nothing is due.
    std::uint32_t due_in(std::uint32_t now_ms) const;
    // Takes what the TNC sent without handing it up: true when an arrival
    // is there for the next poll().
    bool arrival_waiting(std::uint32_t now_ms);

    // Writes what waits, reads what came, and gives the next arrival.
    SessionEvent poll(std::uint32_t now_ms);
    // Bytes still waiting for the stream to take them.
    std::size_t unsent() const { return out_.size(); }

    // For the status field and the connection report.
    std::uint32_t outstanding() const { return outstanding_; }
    // Packets of this link the TNC no longer counts as outstanding.
    std::uint64_t packets_taken() const { return taken_; }
    std::uint64_t bytes_sent() const { return bytes_sent_; }
    std::uint64_t bytes_received() const { return bytes_received_; }
    // The first byte the TNC sent, once it sent one (a port that begins
    // with FEND speaks KISS: no AGW frame begins so).
    std::optional<std::uint8_t> first_byte() const { return first_byte_; }
    bool lost() const { return lost_; }

private:
    enum class State { idle, connecting, abandoned, connected, draining, disconnecting };

    // A frame of ours (between our call and the server's unless `calls` is
    // false) added to the output; send() and put() also write what the
    // stream takes now.
    void append(char kind, std::span<const std::uint8_t> data, bool calls = true);
    void send(char kind, bool calls = true);
    void put(const Frame& f);
    void flush();
    void call_frame(char kind);
    void read();
    // Both may take the frame's data.
    void frame(Frame& f);
    void link_frame(Frame& f);
    void link_down(const Frame& f);
    void raw_frame(const Frame& f);
    void y_answer(const Frame& f);
    void ask_outstanding(std::uint32_t now_ms);
    // How long after the last question the next goes (see Pacing), or a
    // second after one that is still unanswered.
    std::uint32_t ask_spacing() const;
    bool ask_due(std::uint32_t now_ms) const;
    // Reads what came when the arrivals before have been taken, and checks
    // that the questions are answered.
    void take_input();
    bool ours(const Frame& f) const;
    void drop(const Frame& f, const std::string& why);
    // The oldest question unanswered too long: the connection lost.
    void check_answers();
    void lose(const std::string& why);
    void drain();

    Stream& stream_;
    SessionSettings settings_;
    std::optional<ax25::Address> me_, server_;  // the two calls of the settings, parsed
    FrameReader reader_;
    Frame incoming_;  // the frame read last (kept, so its buffer is used again)
    // The frames we send, but for kind, PID and data: without calls, and
    // from our call to the server's.
    Frame plain_, between_us_;
    std::function<void(const std::string&)> trace_;
    std::vector<std::uint8_t> out_;
    std::deque<SessionEvent> arrivals_;
    State state_ = State::idle;
    bool report_down_ = true;            // false for a link we never reported or asked for
    enum class Raw { off, on, paused };  // paused: off while our link is up
    Raw raw_ = Raw::off;
    bool lost_ = false;
    std::uint32_t now_ = 0;

    std::optional<std::uint32_t> baseline_;
    struct Query {
        std::uint64_t packets_before;  // packets queued on this link before it
        std::uint32_t asked_at;
    };
    std::deque<Query> queries_;  // the `Y`s not yet answered, oldest first
    std::uint64_t packets_ = 0;  // queued on this link
    std::uint64_t taken_ = 0;    // of those, no longer outstanding
    std::uint32_t outstanding_ = 0;
    // When each packet the modem may still count outstanding was queued,
    // oldest first, and the time it last took to count one acknowledged.
    std::deque<std::uint32_t> queued_at_;
    std::uint32_t ack_ms_ = 0;
    std::uint32_t last_ask_ = 0;
    std::uint32_t drain_start_ = 0;

    std::uint64_t bytes_sent_ = 0, bytes_received_ = 0;
    std::optional<std::uint8_t> first_byte_;
};

}  // namespace qorval::agw
