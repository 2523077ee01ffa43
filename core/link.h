// SPDX-License-Identifier: MIT
// The link: what the main loop and the upload engine need of "a TNC". The
// host-mode controller on a serial line (tnc/) is one implementation; a
// link of another kind implements the same class in a folder of its own.
//
// Who calls what. The start-up calls start() once. Each pass of the main
// loop calls poll() once and turns what arrived into the pass's event; the
// loop calls connect() and disconnect() and, at the orderly end,
// close_up(). The upload engine asks may_queue() before it builds a DATA
// packet, queues each FTL0 packet with send_packet() and, on a link that
// has_free_count(), asks for that count with ask_free_count(). The loop
// shows status() in the status field,
// waits for status().cts outside the connected state, shows report() on F8,
// and rests in idle() when a pass had nothing to do.
//
// Pacing: may_queue() is true when a whole packet can be queued now without
// waiting (the host line: more than 255 bytes free in the transmit buffer).
// send_packet() queues one packet as one frame and returns when every byte
// is queued; it may wait for room meanwhile (keeping the line served), and
// ends the program through ChkTimeOut when the frame is not queued within
// 120000 ms. The free count (a free_count arrival) is the host-mode
// controller's own count of free buffers; the engine stops the data while
// it is below 512. A link without one (a soundcard or KISS TNC, whose own
// count of frames outstanding stands behind may_queue()) is paced by
// may_queue() alone and never asked.
//
// What the far end took: packets_taken() counts the packets sent since the
// link came up (send_packet calls, in order) that have gone beyond the
// program's reach towards the server, as far as the link can tell; the
// upload engine makes from it what the server holds of a file that breaks
// off. The count stays as it was when the link went down, until the next
// link comes up.
//
// Arrivals: poll() takes at most one step of input (the host line: one
// byte) and returns false when there was nothing to take. What that step
// completed is in `got`; most steps complete nothing (kind none). The
// connected framing (FTL0 packets instead of text) is the link's own
// business: it starts with a link_up arrival and ends with a link_down
// arrival or a call of disconnect().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/status.h"

namespace qorval {

struct Arrival {
    enum class Kind {
        none,        // nothing complete
        link_up,     // the link to the server came up
        link_down,   // it went down, or the attempt failed
        status,      // the server's status broadcast: `status`
        free_count,  // the controller's free-buffer count: `free_count`
        packet,      // one FTL0 packet: `packet`
    };
    Kind kind = Kind::none;
    // What the link heard, as the operator should see it in the window (a
    // status text, a link status text); empty when there is nothing to show.
    // The loop writes it in light grey; the bytes are the radio's, so it
    // goes through cputs_radio.
    std::string text;
    StatusBroadcast status;
    // link_down: the link ended for an error of the server's (it set the
    // link up again, or gave it up), whatever it carried before.
    bool peer_fault = false;
    int free_count = 0;
    // The whole packet, header included; valid until the next poll().
    std::span<const std::uint8_t> packet;
};

// The lines of the link as the status field and F8 show them.
struct LineStatus {
    bool cts = false;  // the link takes bytes (host line: Clear To Send)
    bool dsr = false;
    bool dcd = false;
};

// The byte count that the byte field shows while a packet goes out: `total`
// is shown as each byte is queued and grows by one for each while
// `counting` (DATA and DATA_END of the file being sent).
struct ByteCount {
    std::uint32_t& total;
    bool counting;
};

class Link {
public:
    virtual ~Link() = default;

    // Opens the line and makes the far end ready (the host-mode controller:
    // serial port, set-up, settings saved, host mode). A failure ends the
    // program (exit code 1, or 2 when the far end does not answer).
    virtual void start() = 0;
    // The orderly end: the run's summary told (tell_summary) as soon as the
    // link has let go of the data, the far end given back as it was,
    // `farewell` shown, exit code 0.
    [[noreturn]] virtual void close_up(const char* farewell) = 0;

    // Queue the connect to the server (bbscall) or the disconnect.
    virtual void connect() = 0;
    virtual void disconnect() = 0;

    virtual bool may_queue() = 0;
    // Returns the packet bytes queued (always the whole packet).
    virtual std::size_t send_packet(std::span<const std::uint8_t> packet, ByteCount count) = 0;
    // Whether the far end keeps a free count that paces the data.
    virtual bool has_free_count() const { return false; }
    // Asks for it; a link without one is never asked.
    virtual void ask_free_count() {}
    virtual std::uint64_t packets_taken() = 0;

    virtual bool poll(Arrival& got) = 0;

    virtual LineStatus status() = 0;
    // The operator's F8 report of the link, in the window.
    virtual void report() = 0;
    // The loop's rest: at most max_ms (the loop's next deadline), ending
    // early when input arrives, a key is pressed or a signal comes, and
    // when the link's own next step is due (a question to ask, an answer
    // overdue, room that opens as queued bytes leave), so the loop need
    // not pass to find out.
    virtual void idle(std::uint32_t max_ms) = 0;
    // Every byte queued towards the far end so far (a pass that queued
    // nothing may rest).
    virtual std::uint64_t bytes_queued() = 0;
};

}  // namespace qorval
