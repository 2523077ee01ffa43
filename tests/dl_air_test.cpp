// SPDX-License-Identifier: MIT
// The download station's air over either TNC: what it sends reaches the
// line whole however little the stream takes at a time, and a stream that
// closes, or an AGW frame no modem sends, leaves it lost with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agw/frame.h"
#include "ax25/frame.h"
#include "dl/air.h"
#include "kiss/framing.h"

namespace qorval::dl {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The line to a TNC, either kind: what is written, taken `room` bytes a call
// at most; what the TNC sends, read as it comes; closed when told.
class Wire : public Stream, public kiss::Line, public agw::Dialer {
public:
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        const std::size_t k = std::min(n, to_us.size());
        std::copy_n(to_us.begin(), k, buf);
        to_us.erase(to_us.begin(), to_us.begin() + static_cast<std::ptrdiff_t>(k));
        return k;
    }
    std::size_t write(const std::uint8_t* buf, std::size_t n) override {
        if (!open_) return 0;
        const std::size_t k = std::min(n, room);
        written.insert(written.end(), buf, buf + k);
        return k;
    }
    bool open() const override { return open_; }
    const std::string& reason() const override { return reason_; }
    int poll_fd() const override { return 7; }
    bool open(std::string&) override { return true; }
    agw::ConnectError dial(const std::string&, int, std::string&) override {
        return agw::ConnectError::ok;
    }
    Stream& stream() override { return *this; }

    void close() {
        open_ = false;
        reason_ = "closed by the TNC";
    }

    std::size_t room = SIZE_MAX;
    Bytes written, to_us;

private:
    bool open_ = true;
    std::string reason_;
};

struct Tnc {
    const char* name;
    std::unique_ptr<Air> (*make)(Wire&);
    // What open() sends, then what a request of `frame` adds.
    Bytes (*opening)();
    Bytes (*request)(const Bytes& frame);
};

KissSettings kiss_settings() {
    KissSettings k;
    k.host = "127.0.0.1";
    k.port = 8001;
    k.txdelay = 30;
    return k;
}

AgwSettings agw_settings() {
    AgwSettings a;
    a.host = "127.0.0.1";
    a.port = 8000;
    return a;
}

const Tnc tncs[] = {
    {"KISS",
     [](Wire& w) -> std::unique_ptr<Air> {
         return std::make_unique<KissAir>(w, kiss_settings(), 9600);
     },
     [] {
         Bytes b;
         const std::uint8_t txdelay = 30;
         kiss::encode_into(b, kiss::type_byte(0, kiss::Command::txdelay), {&txdelay, 1});
         return b;
     },
     [](const Bytes& frame) {
         Bytes b;
         kiss::encode_into(b, kiss::type_byte(0, kiss::Command::data), frame);
         return b;
     }},
    {"AGW",
     [](Wire& w) -> std::unique_ptr<Air> { return std::make_unique<AgwAir>(w, agw_settings(), 1); },
     [] {
         agw::Frame k;
         k.kind = 'k';
         return agw::encode(k);
     },
     [](const Bytes& frame) {
         agw::Frame k;
         k.kind = 'K';
         k.port = 1;
         k.data = {0};
         k.data.insert(k.data.end(), frame.begin(), frame.end());
         return agw::encode(k);
     }},
};

Bytes request_frame() {
    return ax25::encode_ui(*ax25::parse_address("QQ1ABC"), *ax25::parse_address("QQ9BBS-11"),
                           {0x10, 1, 2, 3});
}

TEST(DlAir, WhatGoesReachesTheLineWholeThoughTheStreamTakesLittleAtATime) {
    for (const Tnc& t : tncs) {
        SCOPED_TRACE(t.name);
        Wire wire;
        const std::unique_ptr<Air> air = t.make(wire);
        // Nothing reaches a TNC not yet opened, and there is nothing to wait on.
        EXPECT_EQ(air->poll_fd(), -1);
        EXPECT_FALSE(air->lost());
        wire.room = 3;
        std::string why;
        ASSERT_TRUE(air->open(why)) << why;
        EXPECT_EQ(air->poll_fd(), 7);
        air->send(request_frame());
        Bytes want = t.opening();
        const Bytes request = t.request(request_frame());
        want.insert(want.end(), request.begin(), request.end());
        EXPECT_EQ(air->unsent(), want.size() - 6);
        for (int i = 0; i < 100 && air->unsent() > 0; ++i) air->flush();
        EXPECT_EQ(air->unsent(), 0u);
        EXPECT_EQ(wire.written, want);
        EXPECT_FALSE(air->lost());
    }
}

TEST(DlAir, AStreamThatClosesLeavesTheAirLostWithItsReason) {
    for (const Tnc& t : tncs) {
        SCOPED_TRACE(t.name);
        Wire wire;
        const std::unique_ptr<Air> air = t.make(wire);
        std::string why;
        ASSERT_TRUE(air->open(why)) << why;
        wire.close();
        ax25::Frame heard;
        EXPECT_FALSE(air->next(heard));
        EXPECT_TRUE(air->lost());
        EXPECT_EQ(air->reason(), "closed by the TNC");
    }
}

// A length beyond any frame a modem sends: what follows cannot be framed, so
// the air is lost though the stream is still open, and reads no further.
TEST(DlAir, AnAgwFrameNoModemSendsLosesTheStream) {
    Wire wire;
    AgwAir air(wire, agw_settings(), 1);
    std::string why;
    ASSERT_TRUE(air.open(why)) << why;
    agw::Frame k;
    k.kind = 'K';
    k.port = 1;
    Bytes bytes = agw::encode(k);
    const std::uint32_t length = 70000;
    for (int i = 0; i < 4; ++i) bytes[28 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    wire.to_us = bytes;
    ax25::Frame heard;
    EXPECT_FALSE(air.next(heard));
    EXPECT_TRUE(air.lost());
    EXPECT_EQ(air.reason(), "the TNC sent a frame of 70000 bytes (the stream is lost)");
    // A whole frame after it is not read as one.
    wire.to_us = tncs[1].request(request_frame());
    EXPECT_FALSE(air.next(heard));
    EXPECT_FALSE(wire.to_us.empty());
}

}  // namespace
}  // namespace qorval::dl
