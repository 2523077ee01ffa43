// SPDX-License-Identifier: MIT
// The byte stream to a TNC that is reached as a stream (a soundcard TNC's
// AGW interface, a KISS TNC), and its TCP implementation.
//
// Stream is the seam everything above talks to: it never blocks, it says
// how much it took and gave, and once the connection is gone it stays gone
// with the reason kept. Tests and the simulator put an in-memory stream
// in its place.
//
// TcpStream connects to HOST:PORT with a non-blocking connect that waits
// (poll) at most the time given, then reads and writes without blocking.
// Failures come as a closed set of errors plus the operating system's own
// message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/host_port.h"

namespace qorval {

class Stream {
public:
    virtual ~Stream() = default;
    // Bytes copied into buf; 0 when nothing is there now or the stream is
    // gone (see open()).
    virtual std::size_t read(std::uint8_t* buf, std::size_t n) = 0;
    // Bytes taken; fewer than n when the peer is slow, 0 when gone.
    virtual std::size_t write(const std::uint8_t* buf, std::size_t n) = 0;
    // False once the peer closed the connection or it failed.
    virtual bool open() const = 0;
    // Why it is no longer open ("closed by the TNC", or the OS's message).
    virtual const std::string& reason() const = 0;
    // A descriptor to poll for input, or -1 (in-memory streams).
    virtual int poll_fd() const = 0;
};

enum class ConnectError {
    ok,
    bad_address,  // HOST does not resolve, or PORT is not a port
    refused,      // nothing listens there
    unreachable,  // no route, network down
    timed_out,    // no answer within the time allowed
    failed,       // any other failure of the operating system
};

class TcpStream : public Stream {
public:
    TcpStream() = default;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream() override { close(); }

    // Connects, waiting at most timeout_ms; `detail` gets the OS's reason
    // on failure.
    ConnectError connect(const std::string& host, int port, int timeout_ms, std::string& detail);
    void close();

    std::size_t read(std::uint8_t* buf, std::size_t n) override;
    std::size_t write(const std::uint8_t* buf, std::size_t n) override;
    bool open() const override { return fd_ >= 0; }
    const std::string& reason() const override { return reason_; }
    int poll_fd() const override { return fd_; }

private:
    void lose(const std::string& why);

    int fd_ = -1;
    std::string reason_;
};

}  // namespace qorval
