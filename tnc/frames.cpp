// SPDX-License-Identifier: MIT
#include "tnc/frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "console/console.h"
#include "console/screen.h"
#include "core/config.h"
#include "core/words.h"
#include "tnc/serial.h"

namespace qorval {

// Offset of the port byte in every command frame.
constexpr std::size_t command_port_at = 3;

namespace {

// The command frames; only their port byte changes, and the server's call
// in the connect frame.
char hon_frame[] = "\x01\x01N0HON\x17";
char zf_frame[] = "\x01\x01N0ZF\x17";
char di_frame[] = "\x01\x01N0DI\x17";
char connect1[] = "\x01\x01N0CO";
char connect_frame[20];

char port_byte_ = '0';

// The mnemonics of the commands still waiting for their answers, oldest
// first, and when the oldest must have been answered. Commands go out a few
// at a time (a ZF every 2 s at most), so a handful of entries is plenty; a
// command beyond them is sent all the same and only not waited for.
constexpr std::size_t answers_kept = 16;
std::deque<std::string> awaited;
std::int32_t answer_deadline = 0;

std::int32_t answer_deadline_from_now() {
    return static_cast<std::int32_t>(ElapsedTime() + answer_wait_ms);
}

constexpr std::uint8_t ETX = 0x03;
constexpr std::size_t header_size = 3;  // SOH, '.', port byte

// Where the piece of `frame` that starts at `from` ends: after a body byte
// 0x03 that another 0x03 follows (the controller must never get the two back
// to back, so the frame pauses there), or at the end of the frame. 0x03 is
// never escaped, so two in a row in the frame are two in a row in the body.
std::size_t piece_end(const std::vector<std::uint8_t>& frame, std::size_t from) {
    const std::uint8_t* const begin = frame.data();
    // A pair begins at the latest on the byte before the last body byte.
    const std::uint8_t* const last = begin + (frame.size() - 2);
    for (const std::uint8_t* p = begin + std::max(from, header_size); p < last; ++p) {
        p = static_cast<const std::uint8_t*>(
            std::memchr(p, ETX, static_cast<std::size_t>(last - p)));
        if (!p) break;
        if (p[1] == ETX) return static_cast<std::size_t>(p - begin) + 1;
    }
    return frame.size();
}

}  // namespace

void send_command(const char* frame) {
    asiputs(serial_port(), frame, -1);
    const std::string mnemonic(frame + command_port_at + 1, 2);
    if (mnemonic == "HO" || awaited.size() >= answers_kept) return;
    if (awaited.empty()) answer_deadline = answer_deadline_from_now();
    awaited.push_back(mnemonic);
}

void command_answered() {
    if (awaited.empty()) return;
    awaited.pop_front();
    if (!awaited.empty()) answer_deadline = answer_deadline_from_now();
}

void check_answers() {
    if (awaited.empty() || !deadline_passed(ElapsedTime(), answer_deadline)) return;
    const std::string what = awaited.front();
    awaited.clear();
    serial_lost("no answer to " + what + " within " + std::to_string(answer_wait_ms / 1000) + " s");
}

std::optional<std::int32_t> answer_due() {
    if (awaited.empty()) return std::nullopt;
    return answer_deadline;
}

void answers_reset() { awaited.clear(); }

void set_port_byte(int dspport) {
    port_byte_ = dspport == 2 ? 'A' : '0';
    hon_frame[command_port_at] = port_byte_;
    zf_frame[command_port_at] = port_byte_;
    di_frame[command_port_at] = port_byte_;
    connect1[command_port_at] = port_byte_;
}

char port_byte() { return port_byte_; }

void build_connect(const std::string& bbscall) {
    std::size_t n = std::strlen(connect1);
    std::memcpy(connect_frame, connect1, n);
    std::size_t call = strnlen(bbscall.c_str(), call_max);
    std::memcpy(connect_frame + n, bbscall.data(), call);
    n += call;
    connect_frame[n++] = static_cast<char>(ETB);
    connect_frame[n] = '\0';
}

const char* hon() { return hon_frame; }
const char* zf() { return zf_frame; }
const char* di() { return di_frame; }
const char* connect() { return connect_frame; }

namespace {

bool word_needs_escape(std::uint64_t word) {
    return any_byte_is(word, SOH) || any_byte_is(word, DLE) || any_byte_is(word, ETB);
}

}  // namespace

std::vector<std::uint8_t> encode_data_frame(char port_byte, const std::uint8_t* buf,
                                            std::size_t len) {
    std::vector<std::uint8_t> frame(4 + 2 * len);
    std::uint8_t* out = frame.data();
    *out++ = SOH;
    *out++ = '.';
    *out++ = static_cast<std::uint8_t>(port_byte);
    // Every byte of a packet is looked at: eight at a time, and those eight
    // one by one only when one of them needs its escape.
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        if (!word_needs_escape(load_word(buf + i))) {
            std::memcpy(out, buf + i, 8);
            out += 8;
            continue;
        }
        for (std::size_t k = i; k < i + 8; ++k) {
            if (needs_escape(buf[k])) *out++ = DLE;
            *out++ = buf[k];
        }
    }
    for (; i < len; ++i) {
        if (needs_escape(buf[i])) *out++ = DLE;
        *out++ = buf[i];
    }
    *out++ = ETB;
    frame.resize(static_cast<std::size_t>(out - frame.data()));
    return frame;
}

int asputb(int port, const std::uint8_t* buf, unsigned len, ByteCount count) {
    const std::int32_t timeout = static_cast<std::int32_t>(ElapsedTime() + 120000u);
    // The frame is offered in as few pieces as the transmit buffer takes:
    // all of it at once when there is room, split only where two 0x03 meet.
    // What the buffer refuses is offered again from the first byte it did
    // not take, so every byte, an escape byte included, is queued once.
    const std::vector<std::uint8_t> frame = encode_data_frame(port_byte_, buf, len);
    const std::size_t etb_at = frame.size() - 1;
    std::size_t at = 0;  // frame bytes queued
    unsigned txd = 0;    // body bytes queued
    bool after_escape = false;
    while (at < frame.size()) {
        DspComSts();
        const std::size_t end = piece_end(frame, at);
        const std::size_t took = static_cast<std::size_t>(
            std::max(0, asiputs(port, reinterpret_cast<const char*>(frame.data() + at),
                                static_cast<int>(end - at))));
        const unsigned before = txd;
        // A frame taken to its end holds every body byte; only a piece cut
        // short is counted byte by byte.
        if (at + took == frame.size()) txd = len;
        for (std::size_t i = at; txd != len && i < at + took; ++i) {
            if (i < header_size || i == etb_at) continue;
            // A body DLE not behind an escape is the escape of the next byte.
            if (!after_escape && frame[i] == DLE) {
                after_escape = true;
                continue;
            }
            after_escape = false;
            ++txd;
        }
        if (count.counting) count.total += txd - before;
        at += took;
        if (txd != before) DspBytesUploaded(count.total);
        if (at < end) {
            // Refused: the bell for a body byte or its escape; the frame's
            // own header and end bytes are simply offered again.
            if (at >= header_size && at < etb_at) {
                textcolor(12);
                DspBytesUploaded(count.total);
                cprintf("\a");
                textcolor(7);
            }
        } else if (end < frame.size()) {
            delay(2000);
        }
        ChkTimeOut(timeout, "asputb");
    }
    return static_cast<int>(txd);
}

}  // namespace qorval
