// SPDX-License-Identifier: MIT
// Test doubles for the seams: a serial line whose other end is the test, a
// clock the test moves, a console that keeps a screen grid and a transcript,
// and a speaker that records the cues.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/sound.h"
#include "tnc/serial.h"

namespace qorval::test {

// A clock that moves only when the program waits (or the test says so).
class ManualClock : public Clock {
public:
    std::uint32_t now = 1000;
    std::int64_t calendar_base = 1700000000;  // seconds at now == 0
    std::uint64_t waited = 0;                 // total ms spent in wait()
    std::uint32_t now_ms() override { return now; }
    std::int64_t calendar() override { return calendar_base + now / 1000; }
    LineSeen wait(std::uint32_t max_ms, int) override {
        now += max_ms;
        waited += max_ms;
        return LineSeen::unknown;
    }
};

// A serial line whose far end is the test: what the program writes lands in
// `written`; `feed` queues bytes for the program to read. With `tx_drain`
// set, written bytes stay "unsent" until drain() is called. The far end
// answers every CR it takes with the next text of `answer_queue`, and once
// that is empty with `answer_each_line` (when set), as a controller in
// command mode shows its prompt, for at most `answers_left` lines.
// `on_write` sees every write before it lands.
class FakeSerial : public SerialDevice {
public:
    std::vector<std::uint8_t> written;
    std::deque<std::uint8_t> incoming;
    unsigned lines = modem_cts | modem_dsr;
    bool dtr = false, rts = false, is_open = false;
    int open_result = 0;
    std::size_t pending = 0;              // bytes "on the line"
    bool hold_output = false;             // keep written bytes pending
    std::size_t accept_limit = SIZE_MAX;  // how many bytes write() takes at a time
    std::deque<std::string> answer_queue;
    std::string answer_each_line;
    std::size_t answers_left = SIZE_MAX;
    std::function<void(const std::uint8_t*, std::size_t)> on_write;
    std::vector<std::string> dtr_log;
    // How the kit used the line: write() calls, read() calls that found
    // nothing, and unsent() calls.
    unsigned writes = 0, empty_reads = 0, unsent_asks = 0;

    void feed(const std::string& bytes) {
        incoming.insert(incoming.end(), bytes.begin(), bytes.end());
    }
    void feed(const std::vector<std::uint8_t>& bytes) {
        incoming.insert(incoming.end(), bytes.begin(), bytes.end());
    }
    void drain() { pending = 0; }
    std::string text() const { return std::string(written.begin(), written.end()); }

    int open(const std::string&, long, std::string& detail) override {
        if (open_result != 0) detail = "test refuses";
        is_open = open_result == 0;
        return open_result;
    }
    void close() override { is_open = false; }
    bool has_input() override { return !incoming.empty(); }
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        std::size_t k = 0;
        while (k < n && !incoming.empty()) {
            buf[k++] = incoming.front();
            incoming.pop_front();
        }
        if (k == 0) ++empty_reads;
        return k;
    }
    std::size_t write(const std::uint8_t* buf, std::size_t n) override {
        ++writes;
        if (n > accept_limit) n = accept_limit;
        if (on_write) on_write(buf, n);
        written.insert(written.end(), buf, buf + n);
        if (hold_output) pending += n;
        for (std::size_t i = 0; i < n && answers_left > 0; ++i) {
            if (buf[i] != '\r') continue;
            if (!answer_queue.empty()) {
                feed(answer_queue.front());
                answer_queue.pop_front();
            } else if (!answer_each_line.empty()) {
                feed(answer_each_line);
            } else {
                continue;
            }
            --answers_left;
        }
        return n;
    }
    std::size_t unsent() override {
        ++unsent_asks;
        return pending;
    }
    void discard_input() override { incoming.clear(); }
    void discard_output() override { pending = 0; }
    unsigned modem() override { return lines; }
    bool lines_fixed = false;  // modem lines that cannot change (a pseudo-terminal's)
    bool lines_can_change() const override { return !lines_fixed; }
    void set_dtr(bool on) override {
        dtr = on;
        dtr_log.push_back(on ? "DTR on" : "DTR off");
    }
    void set_rts(bool on) override { rts = on; }
    int poll_fd() const override { return -1; }
};

// A console that emulates the 80 x 25 screen with its window, and keeps a
// transcript of every text written with its colour.
class TestConsole : public Console {
public:
    struct Piece {
        int colour;
        std::string text;
    };
    std::vector<Piece> transcript;
    bool fitting = false;  // inside write_text: cputs adds nothing to the transcript
    // Characters of the program's texts that landed in columns 66 to 80,
    // where the status fields stand.
    int text_under_fields = 0;
    std::deque<int> keys;
    bool plain = false;  // behave as the plain console (no fields)
    bool is_open = false, restored = false, cursor_visible = true;
    int colour = 7, background = 0;
    int left = 1, top = 1, right = 80, bottom = 25;
    int x = 1, y = 1;  // window-relative
    char cells[25][80];
    unsigned char colours[25][80];
    int bells = 0;
    int refreshes = 0;  // calls of refresh()
    // With keeps_cells, holds() answers from the cells, as the screen's own
    // copy does; otherwise it says false and every field is written.
    bool keeps_cells = false;
    // What held_ms() says: output held back for that long yet.
    std::optional<std::uint32_t> held;

    TestConsole();
    bool open(std::string&) override {
        is_open = true;
        return true;
    }
    void restore() override { restored = true; }
    bool addressable() const override { return !plain; }
    void textcolor(int c) override { colour = c; }
    void textbackground(int c) override { background = c; }
    void window(int l, int t, int r, int b) override;
    void clrscr() override;
    void clreol() override;
    void gotoxy(int nx, int ny) override {
        x = nx;
        y = ny;
    }
    int wherex() override { return x; }
    int wherey() override { return y; }
    void cursor(bool visible) override { cursor_visible = visible; }
    void cputs(std::string_view bytes) override;
    void refresh() override { ++refreshes; }
    bool holds(int hx, int hy, std::string_view bytes) override;
    // The transcript keeps the program's texts as it wrote them; the cells
    // show them as the window fits them to its rows.
    void write_text(std::string_view text) override;
    std::optional<std::uint32_t> held_ms() override { return held; }
    bool kbhit() override { return !keys.empty(); }
    int getch() override;

    // The whole transcript as one text, and the texts written in a colour.
    std::string all_text() const;
    std::string text_in(int colour) const;
    // Screen row (1 to 25, absolute) as it stands.
    std::string row(int screen_row) const;
    void press(int key) { keys.push_back(key); }
    void press_extended(int scan) {
        keys.push_back(0);
        keys.push_back(scan);
    }
};

class RecordingSpeaker : public Speaker {
public:
    std::vector<std::vector<Tone>> cues;
    void start(const std::vector<Tone>& tones) override { cues.push_back(tones); }
    void finish() override {}
};

}  // namespace qorval::test
