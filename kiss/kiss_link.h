// SPDX-License-Identifier: MIT
// A KISS TNC as the program's link (core/link.h): KISS framing over a byte
// stream (a serial line or TCP) and qorval's own AX.25 link (ax25/link.h)
// to the server through it.
//
// start() takes the lock of mycall on a TNC over TCP (core/station_lock;
// held by another run: one line naming it, exit 1), opens the line (a
// failure: one line naming the device or
// HOST:PORT and the operating system's reason, exit 1), sends QORVAL.KIS
// line by line if there is one (for TNCs that must be told to enter KISS)
// and waits a second for the TNC to switch, then sends the TNC settings
// the configuration gives (TXDELAY, PERSIST, SLOTTIME, FULLDUP, as KISS
// commands to its port) and shows "Using the KISS TNC at X (port N).".
// There is no set-up to make or restore, so QORVAL.TNC and qorval.don play
// no part. close_up() takes the link down (at most 20 s), tells the
// run's summary, sends C0 FF C0 when KISSEXIT is ON, and lets the last
// bytes go (at most 2 s).
//
// Every KISS frame the TNC sends is read; a data frame of our port is an
// AX.25 frame: the link's if it is between the server and us, a status
// broadcast if it is the server's UI frame to BBSTAT (handed up while the
// link is not up, as the controller's monitor shows it), and otherwise
// dropped. With the debug trace on, every KISS frame each way is a line of
// it, and so is what the AX.25 link notes (a retry, a frame refused).
//
// Pacing is the AX.25 link's: a packet may be queued while the window has
// room and the stream has taken what went before (a KISS TNC has no
// free-buffer count for the engine to ask). A packet counts as taken once the server has
// acknowledged it (the count of the link now up, or of the last one until the next comes up):
// frames on their way when a link fails are the server's unknown to us.
// An I-frame's information of the right length is one FTL0 packet
// handed up; any other is traced and dropped. The line lost (closed, an
// error) ends the run at once: one line, exit 2, the file under the name it
// has. But a TNC over TCP that closes the connection, never having sent a
// byte (so no link came up either), once it has read an AGW frame header's worth
// of ours is an AGW port, which closes on the nonsense it reads: one line
// saying so and naming the fix, exit 1 (a start-up failure).
//
// Resting: idle() waits for input on the line, at most until the link's
// next timer is due.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ax25/link.h"
#include "core/config.h"
#include "core/link.h"
#include "core/station_lock.h"
#include "core/stream.h"
#include "kiss/framing.h"

namespace qorval::kiss {

// The way to the TNC: a serial line or TCP in the program, an in-process
// world in the tests.
class Line {
public:
    virtual ~Line() = default;
    // Opens it; false with the reason in `detail`.
    virtual bool open(std::string& detail) = 0;
    virtual Stream& stream() = 0;
};

class TcpLine : public Line {
public:
    TcpLine(std::string host, int port) : host_(std::move(host)), port_(port) {}
    bool open(std::string& detail) override;
    Stream& stream() override { return tcp_; }

private:
    std::string host_;
    int port_;
    TcpStream tcp_;
};

// Where the TNC is, as the operator wrote it: "/dev/ttyUSB0 at 9600 bit/s"
// or "127.0.0.1:8001".
std::string tnc_place(const KissSettings& settings, long baud);

class KissLink : public Link, private ax25::LinkOutput {
public:
    KissLink(Line& line, const KissSettings& settings, std::string place, std::string mycall,
             std::string bbscall);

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

    // For the status field.
    std::uint32_t outstanding() const;
    std::uint32_t retries() const;
    const ax25::DataLink* data_link() const { return link_ ? &*link_ : nullptr; }

private:
    // ax25::LinkOutput
    void transmit(const ax25::Frame& frame, std::span<const std::uint8_t> info) override;
    void event(const ax25::LinkEvent& e) override;

    void send_kiss(std::uint8_t type, std::span<const std::uint8_t> data, const std::string& what);
    void send_text_file();
    void send_tnc_settings();
    void flush();
    // Reads what the line has when the arrivals before have been taken.
    void take_input();
    void kiss_frame(const Received& r);
    void check_line();
    [[noreturn]] void line_lost(const std::string& why);
    void trace(const std::string& line);

    Line& line_;
    KissSettings settings_;
    StationLock lock_;  // of mycall on a TNC over TCP
    std::string place_;
    std::string mycall_;
    std::optional<ax25::Address> me_, server_;
    std::optional<ax25::DataLink> link_;
    Decoder decoder_;
    Received incoming_;  // the frame read last (kept, so its buffer is used again)
    ax25::Frame heard_;
    std::vector<std::uint8_t> out_;    // KISS bytes the line has not taken yet
    std::vector<std::uint8_t> frame_;  // one AX.25 frame being built
    std::deque<Arrival> arrivals_;
    std::deque<std::vector<std::uint8_t>> packets_;  // the data of packet arrivals
    std::vector<std::uint8_t> packet_;               // the packet handed up last
    bool up_ = false;                                // the link as the loop knows it
    bool linked_ = false;                            // the link as it last told us
    std::uint64_t acknowledged_before_ = 0;          // I-frames acknowledged before this link
    bool lost_ = false;
    std::uint64_t bytes_sent_ = 0, bytes_received_ = 0;
    std::uint64_t frames_sent_ = 0, frames_received_ = 0;
};

}  // namespace qorval::kiss
