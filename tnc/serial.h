// SPDX-License-Identifier: MIT
// The serial communications kit: one buffered serial port and the
// millisecond clock, with the operations (and names) the program was built
// on. The kit keeps its own 10240-byte receive and 1024-byte transmit
// buffers. There is no interrupt: the operations that queue bytes or ask
// about the transmit side, and every wait, hand the transmit buffer to the
// device as far as it accepts it (a block queued on an empty buffer goes to
// the device at once, in one write); the operations that look at received
// bytes, and every wait, take what the device has received, reading it only
// when it says it has input (at the end of a wait, what the wait saw of the
// line says it: the device is not asked the same again at once). The clock
// and the modem lines are read without touching either buffer. A byte
// counts as sent only once it has left the line (the device's own output
// queue included), so gettxfree() and "transmit buffer empty" tell the truth
// the pacing relies on. The device's
// count of unsent bytes is asked only when the answer matters: the kit keeps
// the most that count can be (what it was at the last look plus what was
// written since), and that is enough whenever it leaves room for what is
// being queued.
//
// Below the kit sit two seams: SerialDevice (the line itself: termios in
// tnc/serial_posix, an in-memory line in the simulator) and Clock (the
// millisecond clock, calendar time and waiting). Nothing above the kit
// touches a file descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/clock.h"
#include "core/config.h"

namespace qorval {

// Negative error numbers of asiopen and friends (a closed set); the
// operating system's own message is kept beside them (asi_error_detail).
enum AsiError : int {
    ASI_OK = 0,
    ASI_BAD_PORT = -1,    // no such port index
    ASI_BAD_SPEED = -2,   // a speed the line cannot be set to
    ASI_NO_DEVICE = -3,   // the device does not exist
    ASI_NO_ACCESS = -4,   // no permission to open the device
    ASI_BUSY = -5,        // the device is in use
    ASI_NOT_SERIAL = -6,  // not a terminal device
    ASI_IO = -7,          // any other failure of the operating system
    ASI_NOT_OPEN = -8,    // operation on a port that is not open
    ASI_TIMEOUT = -9,     // asigets_timed: no data within the ticks allowed
};

inline constexpr unsigned modem_cts = 1;
inline constexpr unsigned modem_dsr = 2;
inline constexpr unsigned modem_dcd = 4;

class SerialDevice {
public:
    virtual ~SerialDevice() = default;
    // Opens the line raw, 8 data bits, no parity, 1 stop bit, RTS/CTS, no
    // XON/XOFF, DTR and RTS raised. 0 or a negative AsiError; `detail` gets
    // a human reason on failure.
    virtual int open(const std::string& path, long baud, std::string& detail) = 0;
    virtual void close() = 0;
    // Never block. read returns the bytes copied; write the bytes taken.
    // has_input tells whether read would return bytes now (or could tell
    // that the line is gone); the kit reads only then.
    virtual bool has_input() = 0;
    // has_input() right after a wait on the clock that saw the device's
    // poll_fd() so: a device that polls takes the wait's word for it
    // instead of asking again (and a line that hung up is gone, as
    // has_input() would find). Without a word (unknown), it asks.
    virtual bool has_input_after(LineSeen) { return has_input(); }
    virtual std::size_t read(std::uint8_t* buf, std::size_t n) = 0;
    virtual std::size_t write(const std::uint8_t* buf, std::size_t n) = 0;
    // Bytes taken by write() that have not left the line yet.
    virtual std::size_t unsent() = 0;
    virtual void discard_input() = 0;
    virtual void discard_output() = 0;
    virtual unsigned modem() = 0;  // modem_cts | modem_dsr | modem_dcd
    // Whether modem() can change (a line without modem lines shows the same
    // ones for ever, and nobody need look at them again).
    virtual bool lines_can_change() const { return true; }
    virtual void set_dtr(bool on) = 0;
    virtual void set_rts(bool on) = 0;
    // A descriptor to poll for input, or -1 (in-memory lines).
    virtual int poll_fd() const = 0;
    // Once the line has failed (a read or write error, a hang-up): the
    // operating system's reason; empty while it works.
    virtual std::string failure() { return {}; }
};

// Attaches the seams; called once by the entry before anything else.
void serial_attach(SerialDevice* device, Clock* clock);
// The device path that asiopen opened last (its `device`, or
// /dev/ttyS<port> when that is empty), as messages show it (core/text.h).
std::string serial_device_path();
// The operating system's reason for the last failed asiopen.
const std::string& asi_error_detail();

inline constexpr std::size_t rx_buffer_size = 10240;
inline constexpr std::size_t tx_buffer_size = 1024;

int asiopen(int port, int mode, unsigned rxsize, unsigned txsize, long baud, int parity,
            int stopbits, int wordlen, int dtr, int rts, const std::string& device);
int asixoff(int port);
int asiflow(int port, int low_pct, int high_pct, int rts, int cts);
int asiputs(int port, const char* text, int len);
int asiputc(int port, int item);
int asigetb(int port, unsigned char* dest, int count);
int asigets_timed(int port, char* line, int size, int term, int ticks);
int asiclear(int port, int which);
int asdtr(int port, int on);
int asiquit(int port);
int gettxfree(int port);
int _isstat(int port, int cmd, int which);
int _iswhat(int port, int which);
// The result of the last call that reports one (ASI_OK, ASI_TIMEOUT, ...).
int asi_error();
// The index of the port asiopen opened last (-1 before): the kit holds one
// port, and the operations on it are given this index.
int serial_port();
// The main loop's idle wait: at most max_ms, returning early on input.
void serial_idle(std::uint32_t max_ms);
// Whether the open line's modem lines can change while nothing is read or
// written (they tell of it by no input), so that someone must look.
bool serial_lines_can_change();
// The open line's modem lines (modem_cts | modem_dsr | modem_dcd), read
// once; 0 while it is closed.
unsigned serial_lines();
// Every byte queued for sending so far (the main loop tells from it whether
// a pass sent anything).
std::uint64_t serial_queued();
// Of those, every byte that has left the line (neither in the transmit
// buffer nor held by the device, nor dropped by a clear).
std::uint64_t serial_left();
// What serial_left() was when the byte read last came in from the line:
// what had gone out before that answer of the far end, however long it
// waited in the receive buffer.
std::uint64_t serial_left_when_read_came();
// The same for the oldest byte not yet read; serial_left() when none waits.
std::uint64_t serial_left_before_unread();
// Releases the port if it is open (used by every exit path).
void serial_release();

// What ends the run once the line or the controller is lost: the pump calls
// it with the device's reason at the first read or write error or hang-up
// (from then on the kit leaves the device alone), the receiver when the
// controller leaves a command unanswered. Set by the start-up; it does not
// return. Without one, serial_lost only marks the line as lost.
using LostFn = void (*)(const std::string& why);
void serial_on_lost(LostFn fn);
void serial_lost(const std::string& why);
bool serial_is_lost();

// The operator's F8 report: the open port's flags and lines, nine lines.
void PrtComSts();

// Opens the port of `line` and checks the controller's lines, telling which
// device and radio port are used; every failure prints one line and ends
// the program with exit code 1.
void inzcom(const SerialSettings& line, int dspport);

}  // namespace qorval
