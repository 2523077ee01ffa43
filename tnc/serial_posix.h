// SPDX-License-Identifier: MIT
// The serial line and the clock of a POSIX machine, below the serial kit.
//
// PosixSerial opens a terminal device raw: 8 data bits, no parity, 1 stop
// bit, RTS/CTS in the driver, no XON/XOFF, non-blocking and without becoming
// the controlling terminal, at one of the standard termios speeds only. The
// device's own output queue (TIOCOUTQ) counts as unsent, and so does what a
// line of that speed cannot have sent yet (10 bits a byte), for devices whose
// queue reads as empty however full it is: a pseudo-terminal (the simulator)
// takes many kilobytes at once, and a controller's answers would wait behind
// them for many seconds. A device without
// modem lines (a pseudo-terminal, some USB adapters) acts as a null-modem
// cable: CTS and DSR on, DCD off, DTR and RTS changes ignored. The settings
// found at open are put back at close. A read or write error, a hang-up
// (poll says so, or a read after poll said there was input gives nothing),
// or a line that no longer answers for its modem lines (an adapter pulled
// out, the far end of a pseudo-terminal closed), is kept as the line's
// failure.
//
// After a wait that saw the line, the device takes the wait's word for
// what it would poll again: input (the read that follows is promised, so 0
// is a hang-up), a hang-up, or no input.
//
// RealClock is the monotonic millisecond clock (wrapping at 32 bits), the
// calendar, and a wait that wakes early on line or keyboard input, when
// the line hangs up, or when the folder's watch tells of a change (taken at
// once, so the watch is quiet for the next wait), and tells what its last
// poll saw of the line; a keyboard (standard input) that hangs up is left
// out of the waits from then on, and a terminal that does is told of.
#pragma once

#include <termios.h>

#include "tnc/serial.h"

namespace qorval {

class PosixSerial : public SerialDevice {
public:
    PosixSerial() = default;
    PosixSerial(const PosixSerial&) = delete;
    PosixSerial& operator=(const PosixSerial&) = delete;
    ~PosixSerial() override { close(); }

    int open(const std::string& path, long baud, std::string& detail) override;
    void close() override;
    bool has_input() override;
    bool has_input_after(LineSeen seen) override;
    std::size_t read(std::uint8_t* buf, std::size_t n) override;
    std::size_t write(const std::uint8_t* buf, std::size_t n) override;
    std::size_t unsent() override;
    void discard_input() override;
    void discard_output() override;
    unsigned modem() override;
    bool lines_can_change() const override { return modem_lines_; }
    void set_dtr(bool on) override;
    void set_rts(bool on) override;
    int poll_fd() const override { return fd_; }
    std::string failure() override { return failure_; }

    // The termios speed for `baud`, or false when it is not a standard one.
    static bool speed_for(long baud, speed_t& speed);

private:
    void set_line(int bit, bool on);
    // Keeps the first error that means the line is gone (not a mere "try
    // again").
    void note_failure(int err);
    void note_hang_up();

    // What a line of the opened speed still has to send of the bytes
    // written, as of the monotonic time queued_at_ns.
    void drain_model();

    int fd_ = -1;
    double bytes_per_ns_ = 0;
    double queued_ = 0;
    std::int64_t queued_at_ns_ = 0;
    bool modem_lines_ = true;
    bool promised_ = false;  // the last has_input() said there was input
    std::string failure_;
    struct termios saved_ {};
};

class RealClock : public Clock {
public:
    std::uint32_t now_ms() override;
    std::int64_t calendar() override;
    LineSeen wait(std::uint32_t max_ms, int fd) override;

    // Called once, from a wait, when standard input is a terminal and it
    // hangs up or fails (the terminal closed under the program).
    void on_terminal_hang_up(void (*fn)()) { terminal_hung_up_ = fn; }

private:
    // Standard input that is at its end (or closed) would wake every wait at
    // once; it is left out from then on.
    bool stdin_checked_ = false;
    bool stdin_terminal_ = false;
    bool stdin_gone_ = false;
    void (*terminal_hung_up_)() = nullptr;
};

}  // namespace qorval
