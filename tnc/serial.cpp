// SPDX-License-Identifier: MIT
#include "tnc/serial.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "console/console.h"
#include "core/config.h"
#include "core/exit.h"
#include "core/text.h"

namespace qorval {

namespace {

std::string serial_path;
int _aserror = 0;

SerialDevice* serial_device = nullptr;

// A byte ring of fixed capacity.
class Ring {
public:
    void reset(std::size_t capacity) {
        data_.assign(capacity, 0);
        head_ = count_ = 0;
    }
    std::size_t capacity() const { return data_.size(); }
    std::size_t size() const { return count_; }
    std::size_t room() const { return data_.size() - count_; }
    bool empty() const { return count_ == 0; }
    void clear() { head_ = count_ = 0; }
    void push(std::uint8_t b) {
        data_[(head_ + count_) % data_.size()] = b;
        ++count_;
    }
    // The caller makes sure that `n` bytes fit.
    void push(const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) push(p[i]);
    }
    std::uint8_t front() const { return data_[head_]; }
    std::uint8_t pop() {
        const std::uint8_t b = data_[head_];
        drop_front(1);
        return b;
    }
    // The bytes at the front that lie in one piece of storage.
    std::size_t front_span(const std::uint8_t*& p) const {
        p = data_.data() + head_;
        return std::min(count_, data_.size() - head_);
    }
    void drop_front(std::size_t n) {
        head_ = (head_ + n) % data_.size();
        count_ -= n;
        // An empty ring starts over at the front of its storage, so what is
        // queued next lies in one piece and leaves in one write.
        if (count_ == 0) head_ = 0;
    }

private:
    std::vector<std::uint8_t> data_;
    std::size_t head_ = 0, count_ = 0;
};

struct Port {
    bool open = false;
    int index = -1;
    Ring rx, tx;
    bool rts_flow = false;  // RTS follows the fill of the receive buffer
    bool cts_flow = false;  // bytes leave only while CTS is on
    std::size_t rts_low = 0, rts_high = 0;
    bool rts_up = true;
    bool alert = false;  // the receive buffer filled up; bytes waited on the line
    bool lost = false;   // the line failed: nothing more goes to the device
    // The most the device can still hold unsent: its count at the last look
    // plus every byte written to it since (the count only falls meanwhile).
    std::size_t unsent_most = 0;
    long speed = 9600;  // bit/s of the line, 10 bits a byte
};

Port kit;
std::string detail_;
LostFn lost_handler = nullptr;
// Every byte the program has queued, so a caller can tell whether it sent
// something (the room in the buffer cannot say: the line may take it at once).
std::uint64_t queued_total = 0;
// Of those, the bytes a clear of the transmit buffer dropped before they
// left the line.
std::uint64_t dropped_total = 0;
// Every byte taken in from the line, and for the last reads how much had
// left the line by then (serial_left), so a reader can tell what had gone
// out when an answer came in, however long it waited in the buffer.
std::uint64_t received_total = 0;
struct Arrived {
    std::uint64_t received;  // received_total after the read
    std::uint64_t left;
};
std::deque<Arrived> arrivals;
constexpr std::size_t arrivals_kept = 256;

constexpr std::uint32_t tick_ms = 55;
// While bytes wait in the transmit buffer no wait may be longer than this, so
// they keep moving to the line as it accepts them.
constexpr std::uint32_t wait_slice_ms = 10;
// How long queued bytes get to leave before the port is closed under them.
constexpr std::uint32_t close_drain_ms = 500;

bool is_open(int p) { return kit.open && p == kit.index; }

bool held_by_cts() { return kit.cts_flow && !(serial_device->modem() & modem_cts); }

// Transmit bytes that have not left the line: the kit's own and what the
// device holds, asked afresh.
std::size_t tx_used() {
    kit.unsent_most = serial_device->unsent();
    return kit.tx.size() + kit.unsent_most;
}

std::size_t free_given(std::size_t unsent) {
    const std::size_t cap = kit.tx.capacity();
    return cap - std::min(cap, kit.tx.size() + unsent);
}

std::size_t tx_free() {
    tx_used();
    return free_given(kit.unsent_most);
}

// Room for up to `want` bytes in the transmit buffer. The device is asked
// only when the most it can hold leaves less room than that.
std::size_t tx_room(std::size_t want) {
    std::size_t room = free_given(kit.unsent_most);
    if (room < want) room = tx_free();
    return std::min(room, want);
}

// Whether any byte queued has yet to leave the line.
bool tx_pending() {
    if (!kit.tx.empty()) return true;
    return kit.unsent_most > 0 && tx_used() > 0;
}

void update_rts() {
    if (!kit.rts_flow) return;
    if (kit.rts_up && kit.rx.size() >= kit.rts_high) {
        serial_device->set_rts(false);
        kit.rts_up = false;
    } else if (!kit.rts_up && kit.rx.size() <= kit.rts_low) {
        serial_device->set_rts(true);
        kit.rts_up = true;
    }
}

// A line that has failed is given up: the kit stops using it.
void check_line() {
    const std::string why = serial_device->failure();
    if (!why.empty()) serial_lost(why);
}

// Plays the part of the transmit interrupt: hands the transmit buffer to the
// line as far as it accepts.
void send_output() {
    if (!kit.open || kit.lost || kit.tx.empty() || held_by_cts()) return;
    while (!kit.tx.empty()) {
        const std::uint8_t* p;
        const std::size_t n = kit.tx.front_span(p);
        const std::size_t took = serial_device->write(p, n);
        kit.tx.drop_front(took);
        kit.unsent_most += took;
        if (took < n) break;
    }
    check_line();
}

// Plays the part of the receive interrupt: takes what the line has received
// while the receive buffer has room (the rest waits on the line, so nothing
// is lost). The line is read only when it says it has input; `seen`, what a
// wait that has just ended saw of it, answers for the first look.
void take_input(LineSeen seen = LineSeen::unknown) {
    if (!kit.open || kit.lost) return;
    std::uint8_t chunk[512];
    bool was_read = false;
    while (kit.rx.room() > 0 && serial_device->has_input_after(seen)) {
        const std::size_t want = std::min(sizeof chunk, kit.rx.room());
        const std::size_t got = serial_device->read(chunk, want);
        was_read = true;
        kit.rx.push(chunk, got);
        received_total += got;
        if (got < want) break;
        // What more came meanwhile only the line can tell.
        seen = LineSeen::unknown;
    }
    if (was_read) {
        arrivals.push_back({received_total, serial_left()});
        if (arrivals.size() > arrivals_kept) arrivals.pop_front();
    }
    if (!was_read) return;
    if (kit.rx.room() == 0) kit.alert = true;
    update_rts();
    // A line that says it has input and then fails to give it has gone.
    check_line();
}

// Queues up to `n` bytes as far as there is room; returns how many. On an
// empty transmit buffer they go straight to the line, and only what it does
// not take waits in the buffer.
std::size_t queue(const std::uint8_t* p, std::size_t n) {
    send_output();
    const std::size_t room = tx_room(n);
    std::size_t direct = 0;
    if (kit.tx.empty() && room > 0 && !kit.lost && !held_by_cts()) {
        direct = serial_device->write(p, room);
        kit.unsent_most += direct;
        check_line();
    }
    kit.tx.push(p + direct, room - direct);
    queued_total += room;
    return room;
}

// One wait on the clock. It wakes early for line input, except when the
// receive buffer could not take that input anyway. What the wait saw of the
// line as it ended (input, a hang-up, or none all along) is the first look
// at it after.
void wait_on_line(std::uint32_t ms) {
    if (!clock_source) return;
    // A line that failed is left alone: a hung-up one would wake every wait.
    const int fd = kit.open && !kit.lost && kit.rx.room() > 0 ? serial_device->poll_fd() : -1;
    const LineSeen seen = clock_source->wait(ms, fd);
    send_output();
    take_input(seen);
}

std::uint32_t now() { return clock_source ? clock_source->now_ms() : 0; }

// The kit is the line service of the clock: a delay keeps the line served.
class KitService : public LineService {
public:
    void pause(std::uint32_t ms) override {
        // Whatever waits, the screen shows how things stand before it.
        console_refresh();
        if (!clock_source) return;
        const std::uint32_t start = now();
        send_output();
        for (;;) {
            const std::uint32_t gone = now() - start;
            if (gone >= ms) break;
            const std::uint32_t left = ms - gone;
            wait_on_line(kit.open && !kit.tx.empty() ? std::min(left, wait_slice_ms) : left);
        }
    }
};
KitService kit_service;

void close_port(std::uint32_t drain_ms) {
    if (!kit.open) return;
    const std::uint32_t start = now();
    send_output();
    while (clock_source && !kit.lost && tx_used() > 0 && now() - start < drain_ms)
        wait_on_line(std::min<std::uint32_t>(wait_slice_ms, drain_ms - (now() - start)));
    serial_device->close();
    kit.open = false;
    kit.index = -1;
    kit.rx.clear();
    kit.tx.clear();
}

int not_open() {
    _aserror = ASI_NOT_OPEN;
    return ASI_NOT_OPEN;
}

void say(const std::string& text) {
    if (con) {
        cprintf("%s", text.c_str());
    } else {
        std::FILE* out = startup_out ? startup_out : stdout;
        std::fputs(text.c_str(), out);
        std::fflush(out);
    }
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[512];
    std::va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// A start-up failure of the port: its message, the operating system's reason
// on a line of its own, and exit code 1. The same words are kept for the
// plain terminal, since the screen is given back on the way out.
[[noreturn]] void fail(const std::string& message, const std::string& why) {
    say(message);
    if (!why.empty()) say(why + "\r\n");
    std::string plain;
    for (const std::string& part : {message, why}) {
        std::string s = part;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (s.empty()) continue;
        if (!plain.empty()) plain += "\n";
        plain += s;
    }
    last_words = plain;
    Exit(1);
}

}  // namespace

void serial_attach(SerialDevice* device, Clock* clock) {
    // A port open on another line belongs to that line; it is forgotten, not
    // closed, since that line may be gone already.
    if (device != serial_device) kit = Port{};
    serial_device = device;
    clock_source = clock;
    attach_line_service(&kit_service);
}

std::string serial_device_path() { return shown_value(serial_path); }
const std::string& asi_error_detail() { return detail_; }
int asi_error() { return _aserror; }
int serial_port() { return kit.index; }

int asiopen(int p, int, unsigned rxsize, unsigned txsize, long speed, int par, int stopbits,
            int wordlen, int dtr, int rts, const std::string& device) {
    detail_.clear();
    int result = ASI_OK;
    if (!serial_device) {
        result = ASI_IO;
        detail_ = "no serial line is attached";
    } else if (p < 0) {
        result = ASI_BAD_PORT;
        detail_ = format("there is no COM%d; ports are counted from COM1", p + 1);
    } else if (rxsize == 0 || txsize == 0) {
        result = ASI_IO;
        detail_ = "the serial buffers cannot be empty";
    } else if (!standard_speed(speed)) {
        result = ASI_BAD_SPEED;
        detail_ = format("%ld bit/s is not a speed the serial line can be set to", speed);
    } else if (par != 0 || stopbits != 1 || wordlen != 8) {
        result = ASI_BAD_SPEED;
        detail_ = "the serial line runs with 8 data bits, no parity and 1 stop bit only";
    }
    if (result != ASI_OK) {
        _aserror = result;
        return result;
    }
    close_port(0);
    serial_path = device.empty() ? "/dev/ttyS" + std::to_string(p) : device;
    result = serial_device->open(serial_path, speed, detail_);
    _aserror = result;
    if (result != ASI_OK) return result;
    kit = Port{};
    kit.open = true;
    kit.index = p;
    kit.speed = speed;
    kit.rx.reset(rxsize);
    kit.tx.reset(txsize);
    if (!dtr) serial_device->set_dtr(false);
    if (!rts) {
        serial_device->set_rts(false);
        kit.rts_up = false;
    }
    on_exit_cleanup(serial_release);
    return ASI_OK;
}

int asixoff(int p) {
    // The line is opened without XON/XOFF and the kit never turns it on.
    return is_open(p) ? ASI_OK : not_open();
}

int asiflow(int p, int low_pct, int high_pct, int rts, int cts) {
    if (!is_open(p)) return not_open();
    if (low_pct < 0 || high_pct > 100 || low_pct >= high_pct) return ASI_IO;
    kit.rts_flow = rts != 0;
    kit.cts_flow = cts != 0;
    kit.rts_low = kit.rx.capacity() * static_cast<std::size_t>(low_pct) / 100;
    kit.rts_high = kit.rx.capacity() * static_cast<std::size_t>(high_pct) / 100;
    if (kit.rts_flow && !kit.rts_up && kit.rx.size() <= kit.rts_low) {
        serial_device->set_rts(true);
        kit.rts_up = true;
    }
    send_output();
    return ASI_OK;
}

int asiputs(int p, const char* text, int len) {
    if (!is_open(p)) return not_open();
    const std::size_t n = len < 0 ? std::strlen(text) : static_cast<std::size_t>(len);
    return static_cast<int>(queue(reinterpret_cast<const std::uint8_t*>(text), n));
}

int asiputc(int p, int item) {
    if (!is_open(p)) return not_open();
    const std::uint8_t b = static_cast<std::uint8_t>(item);
    return queue(&b, 1) == 1 ? 0 : 1;
}

int asigetb(int p, unsigned char* dest, int count) {
    if (!is_open(p)) return not_open();
    if (kit.rx.size() < static_cast<std::size_t>(std::max(count, 0))) take_input();
    int n = 0;
    while (n < count && !kit.rx.empty()) dest[n++] = kit.rx.pop();
    update_rts();
    return n;
}

int asigets_timed(int p, char* line, int size, int term, int ticks) {
    if (size > 0) line[0] = '\0';
    if (!is_open(p)) return not_open();
    if (size <= 0) return 0;
    int count = 0;
    std::uint32_t idle_left =
        clock_source && ticks > 0 ? static_cast<std::uint32_t>(ticks) * tick_ms : 0;
    send_output();
    take_input();
    for (;;) {
        while (count < size - 1 && !kit.rx.empty()) {
            const std::uint8_t b = kit.rx.pop();
            if (b == static_cast<std::uint8_t>(term)) {
                line[count] = '\0';
                _aserror = ASI_OK;
                update_rts();
                return count;
            }
            line[count++] = static_cast<char>(b);
        }
        update_rts();
        if (count == size - 1) {
            // A line that fills the buffer exactly still owns its end.
            if (!kit.rx.empty() && kit.rx.front() == static_cast<std::uint8_t>(term)) kit.rx.pop();
            line[count] = '\0';
            _aserror = ASI_OK;
            return count;
        }
        if (idle_left == 0) {
            line[count] = '\0';
            _aserror = ASI_TIMEOUT;
            return count;
        }
        const std::uint32_t before = now();
        wait_on_line(std::min(idle_left, tick_ms));
        idle_left -= std::min(idle_left, now() - before);
    }
}

int asiclear(int p, int which) {
    if (!is_open(p)) return not_open();
    if (which & 1) {
        kit.rx.clear();
        serial_device->discard_input();
        kit.alert = false;
        update_rts();
    }
    if (which & 2) {
        const std::size_t held = tx_used();
        kit.tx.clear();
        serial_device->discard_output();
        // A byte already on the wire may still be on its way.
        kit.unsent_most = serial_device->unsent();
        dropped_total += held - std::min(held, kit.unsent_most);
    }
    return ASI_OK;
}

int asdtr(int p, int on) {
    if (!is_open(p)) return not_open();
    serial_device->set_dtr(on != 0);
    return ASI_OK;
}

int asiquit(int p) {
    if (!is_open(p)) return not_open();
    close_port(close_drain_ms);
    return ASI_OK;
}

int gettxfree(int p) {
    if (!is_open(p)) return not_open();
    send_output();
    return static_cast<int>(tx_free());
}

int _isstat(int p, int, int which) {
    if (!is_open(p)) return 0;
    const unsigned lines = serial_device->modem();
    switch (which) {
        case 5: return (lines & modem_cts) ? 1 : 0;
        case 6: return (lines & modem_dsr) ? 1 : 0;
        case 7: return (lines & modem_dcd) ? 1 : 0;
        default: return 0;
    }
}

int _iswhat(int p, int which) {
    if (!is_open(p)) return which == 2 || which == 5 ? 1 : 0;
    if (which == 1 || which == 2)
        take_input();
    else
        send_output();
    switch (which) {
        case 1: return kit.alert ? 1 : 0;
        case 2: return kit.rx.empty() ? 1 : 0;
        case 5: return tx_pending() ? 0 : 1;
        case 6: return tx_room(1) == 0 ? 1 : 0;
        // The line reports no framing or overrun errors to the kit, and the
        // kit itself never drops a received byte.
        case 7: return 0;
        case 9: return kit.tx.empty() ? 0 : 1;
        case 22: return 0;
        case 23: return held_by_cts() ? 1 : 0;
        default: return 0;
    }
}

void serial_idle(std::uint32_t max_ms) {
    send_output();
    take_input();
    if (kit.open && !kit.rx.empty()) return;
    // While bytes are on their way, wake in time for the room that opens as
    // they leave (nothing else would say so): before a quarter of the
    // transmit buffer can have left at the line's speed, so the line never
    // runs dry while the next packet waits for its room.
    std::uint32_t ms = max_ms;
    if (kit.open && tx_pending()) {
        const auto quarter = static_cast<std::uint32_t>(kit.tx.capacity() / 4 * 10 * 1000 /
                                                        static_cast<std::size_t>(kit.speed));
        ms = std::min(max_ms, std::max(wait_slice_ms, quarter));
    }
    wait_on_line(ms);
}

bool serial_lines_can_change() { return kit.open && serial_device->lines_can_change(); }

unsigned serial_lines() { return kit.open ? serial_device->modem() : 0; }

std::uint64_t serial_queued() { return queued_total; }

std::uint64_t serial_left() {
    const std::uint64_t kept = queued_total - dropped_total;
    if (!kit.open) return kept;
    return kept - std::min<std::uint64_t>(tx_used(), kept);
}

namespace {
// serial_left() when the byte received `index` bytes after the first came
// in from the line.
std::uint64_t left_when_came(std::uint64_t index) {
    // The reads are kept in the order they came, so their totals rise.
    const auto read =
        std::upper_bound(arrivals.begin(), arrivals.end(), index,
                         [](std::uint64_t i, const Arrived& a) { return i < a.received; });
    if (read != arrivals.end()) return read->left;
    // Not kept: it came no later than the oldest read kept.
    return arrivals.empty() ? 0 : arrivals.front().left;
}
}  // namespace

std::uint64_t serial_left_when_read_came() {
    return left_when_came(received_total - kit.rx.size() - 1);
}

std::uint64_t serial_left_before_unread() {
    if (kit.rx.empty()) return serial_left();
    return left_when_came(received_total - kit.rx.size());
}

void serial_release() { close_port(close_drain_ms); }

void serial_on_lost(LostFn fn) { lost_handler = fn; }

void serial_lost(const std::string& why) {
    if (kit.lost) return;
    kit.lost = true;
    if (lost_handler) lost_handler(why);
}

bool serial_is_lost() { return kit.lost; }

void inzcom(const SerialSettings& line, int dspport) {
    const int port = line.port;
    const long baud = line.baud;
    int stat = asiopen(port, 3, rx_buffer_size, tx_buffer_size, baud, line.parity, line.stb,
                       line.wl, 1, 1, line.device);
    if (stat != 0)
        fail(format("ERROR: Unable to open serial port (%d)\r\n", stat), asi_error_detail());
    if (!line.device.empty())
        say(format("Using %s at %ld baud.\r\n", shown_value(line.device).c_str(), baud));
    else
        // The port number chose the device: the operator sees which one.
        say(format(
            "Using COM%d at %ld baud.\r\nCOM%d is %s (DEVICE in QORVAL.CFG names another).\r\n",
            port + 1, baud, port + 1, serial_device_path().c_str()));
    say(format("Using DSP Port %d.\r\n", dspport));
    stat = asixoff(port);
    if (stat != 0) fail(format("ERROR: Unable to disable XON/XOFF (%d)\r\n", stat), "");
    stat = asiflow(port, 30, 75, 1, 1);
    if (stat != 0) fail(format("ERROR: Unable to set RTS/CTR flow control (%d)\r\n", stat), "");
    if (!_isstat(port, 0, 5) || !_isstat(port, 0, 6))
        fail("ERROR : TNC not on-line !!! (DSR/CTS)", "");
}

namespace {
const char* is_or_not(int flag) { return flag ? " " : " not "; }
}  // namespace

void PrtComSts() {
    const int port = serial_port();
    cprintf("Alert Flag is%sSet\r\n", is_or_not(_iswhat(port, 1)));
    cprintf("TX Buffer is%sEmpty\r\n", is_or_not(_iswhat(port, 5)));
    cprintf("TX Buffer is%sFull\r\n", is_or_not(_iswhat(port, 6)));
    cprintf("%sLine Error\r\n", _iswhat(port, 7) ? "" : "No ");
    cprintf("TX Interrupts are%srunning\r\n", is_or_not(_iswhat(port, 9)));
    cprintf("CTS %s\r\n", _isstat(port, 0, 5) ? "ON" : "OFF");
    cprintf("DSR %s\r\n", _isstat(port, 0, 6) ? "ON" : "OFF");
    cprintf("TX is%sblocked due to XOFF\r\n", is_or_not(_iswhat(port, 22)));
    cprintf("TX is%sblocked due to !CTS\r\n", is_or_not(_iswhat(port, 23)));
}

}  // namespace qorval
