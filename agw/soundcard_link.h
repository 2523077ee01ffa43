// SPDX-License-Identifier: MIT
// A soundcard TNC as the program's link (core/link.h): the AGW session over
// TCP behind the same interface the host-mode controller has.
//
// start() takes the lock of mycall on this TNC (core/station_lock; held by
// another run: exit 1 naming it), connects to HOST:PORT (refused or
// unreachable: one line naming both and the operating system's reason,
// exit 1), asks the version and shows "Using the soundcard TNC at
// HOST:PORT (AGW version X.Y)." (a port whose first byte is FEND, or that
// sends nothing for a second, is a KISS port: one line saying so and what
// to write instead, exit 1), asks the port list (DSPPORT beyond it:
// exit 1), registers mycall (refused: exit 1) and switches raw frames on
// (the session has them off while the link is up). There is
// no set-up to make or restore, so QORVAL.TNC and qorval.don play no part.
//
// Pacing is the session's: a DATA packet may be queued while fewer than
// the window of frames are outstanding on the link and the modem has
// answered the last question for their count; a soundcard TNC has no
// free-buffer count, so that is all that paces the data. A packet is taken
// once the modem no longer counts it outstanding; the close-up waits for
// the link to go down (its frames sent, at most 10 s) before it tells the
// run's summary.
//
// What arrives is handed up as the host-mode controller's link does: the
// link up and down with the modem's words, shown while the link is not up;
// the server's status broadcasts while the link is not up, shown as the
// controller shows a monitored frame; one FTL0 packet per `D`. A `D` whose
// length is not its packet's, and any frame the session drops, is traced
// and otherwise ignored. The connection to the TNC lost while running (or
// the modem hung: a count question, asked at least every 5 s while the
// link is up, unanswered for 10 s) ends the run at
// once: one line, exit 2, the file under the name it has. With
// the debug trace on, every AGW frame each way is a line of it.
//
// Resting: while the data waits for room on the link, idle() exchanges the
// session's questions and answers itself and returns to the loop only for
// room, an arrival, another wake (a key, a signal) or the loop's deadline,
// so the wait for the radio costs no passes of the loop; otherwise it rests
// until the loop's deadline or the session's next step, whichever is first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agw/session.h"
#include "agw/stream.h"
#include "core/link.h"
#include "core/station_lock.h"

namespace qorval::agw {

// How the link reaches the TNC: TCP in the program, an in-process world in
// the tests.
class Dialer {
public:
    virtual ~Dialer() = default;
    virtual ConnectError dial(const std::string& host, int port, std::string& detail) = 0;
    virtual Stream& stream() = 0;
};

class TcpDialer : public Dialer {
public:
    ConnectError dial(const std::string& host, int port, std::string& detail) override;
    Stream& stream() override { return tcp_; }

private:
    TcpStream tcp_;
};

struct SoundcardSettings {
    std::string host;
    int port = 0;
    std::string mycall, bbscall;
    std::uint8_t radio_port = 0;  // DSPPORT 1 or 2 is radio port 0 or 1
    unsigned window = 32;
};

class SoundcardLink : public Link {
public:
    SoundcardLink(Dialer& dialer, SoundcardSettings settings);

    void start() override;
    [[noreturn]] void close_up(const char* farewell) override;
    void connect() override;
    void disconnect() override;
    bool may_queue() override;
    std::size_t send_packet(std::span<const std::uint8_t> packet, ByteCount count) override;
    std::uint64_t packets_taken() override;
    bool poll(Arrival& got) override;
    LineStatus status() override;
    void report() override;
    void idle(std::uint32_t max_ms) override;
    std::uint64_t bytes_queued() override;

    // Frames outstanding on the link (the status field shows them).
    std::uint32_t outstanding() const;

private:
    std::string where() const;
    // Polls the session until an event of `kind` (or a failure) arrives,
    // at most `ms`.
    SessionEvent await(SessionEvent::Kind kind, std::uint32_t ms, const char* routine);
    // While the version query asked at `asked_at` waits: a KISS port on
    // the other end ends the start-up, saying so.
    void refuse_a_kiss_port(std::uint32_t asked_at);
    [[noreturn]] void connection_lost(const std::string& why);
    void trace(const std::string& line);

    Dialer& dialer_;
    SoundcardSettings settings_;
    std::optional<Session> session_;
    StationLock lock_;
    std::uint32_t major_ = 0, minor_ = 0;
    bool registered_ = false;
    // The link as the loop knows it: reported up and not yet given up.
    bool up_ = false;
    std::vector<std::uint8_t> packet_;  // the packet handed up last
};

}  // namespace qorval::agw
