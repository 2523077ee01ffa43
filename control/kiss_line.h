// SPDX-License-Identifier: MIT
// A KISS TNC on a serial line: the program's serial device (a real port, or
// a pseudo-terminal such as a software modem offers) as the byte stream the
// KISS link reads and writes. It opens the device as the host-mode line is
// opened (raw, at SPEED, held exclusively), reads only when the device says
// input is there, and takes the device's failure (an error, a hang-up) as
// the stream's end.
#pragma once

#include <string>

#include "core/stream.h"
#include "kiss/kiss_link.h"
#include "tnc/serial.h"

namespace qorval {

class SerialKissLine : public kiss::Line, public Stream {
public:
    SerialKissLine(SerialDevice& device, std::string path, long baud)
        : device_(device), path_(std::move(path)), baud_(baud) {}

    // kiss::Line
    bool open(std::string& detail) override;
    Stream& stream() override { return *this; }

    // Stream
    std::size_t read(std::uint8_t* buf, std::size_t n) override;
    std::size_t write(const std::uint8_t* buf, std::size_t n) override;
    bool open() const override { return opened_ && device_.failure().empty(); }
    const std::string& reason() const override;
    int poll_fd() const override { return device_.poll_fd(); }

private:
    SerialDevice& device_;
    std::string path_;
    long baud_;
    bool opened_ = false;
    mutable std::string reason_;
};

}  // namespace qorval
