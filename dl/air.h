// SPDX-License-Identifier: MIT
// The air as the download station has it: every frame the TNC hears, and
// the UI frames it sends. No link is set up: the station only listens and
// asks, so a TNC that passes frames is all it needs.
//
// Air is the seam: a KISS TNC (KissAir: KISS framing over the line of the
// configuration, a serial device or TCP; every data frame of our port is an
// AX.25 frame heard, a request goes as a data frame) or a soundcard modem
// over AGW (AgwAir: `k` asks for every frame heard raw, as `K`, and a
// request goes as a raw `K` frame of its own). Tests put an in-process
// world under either.
//
// Neither blocks: what is to go waits in a buffer until the stream takes
// it, and next() reads only when the frame before was taken, a bounded
// amount a call. A stream that closes or fails stays lost, its reason kept.
// The stream once reached, that buffer and the loss are Air's own; the two
// differ only in how they reach the TNC and frame what goes and comes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "agw/frame.h"
#include "agw/soundcard_link.h"
#include "ax25/frame.h"
#include "core/config.h"
#include "core/stream.h"
#include "kiss/framing.h"
#include "kiss/kiss_link.h"

namespace qorval::dl {

class Air {
public:
    virtual ~Air() = default;
    // Reaches the TNC and asks for what it hears; false with the reason.
    virtual bool open(std::string& why) = 0;
    // The next frame heard, when one is whole; false when nothing is.
    virtual bool next(ax25::Frame& out) = 0;
    // Queues a UI frame (already encoded, without flags or FCS) to send.
    virtual void send(std::span<const std::uint8_t> frame) = 0;
    // Where the TNC is, for the screen and the log: "at 127.0.0.1:8001",
    // "on /dev/ttyUSB0 (9600 bit/s)".
    virtual std::string place() const = 0;

    // Hands what waits to the stream, as much as it takes.
    void flush();
    // Bytes queued but not yet taken by the stream.
    std::size_t unsent() const { return out_.size(); }
    bool lost() const { return stream_ && (!lost_reason_.empty() || !stream_->open()); }
    std::string reason() const;
    int poll_fd() const { return stream_ ? stream_->poll_fd() : -1; }
    // Frames dropped as they came (bad KISS, bad AX.25).
    std::uint64_t damaged = 0;

protected:
    // The TNC is reached: what is queued goes to `stream` from now on.
    void reached(Stream& stream) { stream_ = &stream; }
    // The stream cannot be read on (what came makes no sense): lost for good.
    void lose(std::string why) { lost_reason_ = std::move(why); }

    Stream* stream_ = nullptr;  // none until open() reached the TNC
    std::vector<std::uint8_t> out_;
    std::string lost_reason_;
};

class KissAir : public Air {
public:
    KissAir(kiss::Line& line, const KissSettings& settings, long baud);
    bool open(std::string& why) override;
    bool next(ax25::Frame& out) override;
    void send(std::span<const std::uint8_t> frame) override;
    std::string place() const override { return place_; }

private:
    kiss::Line& line_;
    KissSettings settings_;
    std::string place_;
    kiss::Decoder decoder_;
    kiss::Received frame_;
    std::uint8_t in_[4096];  // read; [in_at_, in_len_) not yet fed
    std::size_t in_at_ = 0, in_len_ = 0;
};

class AgwAir : public Air {
public:
    AgwAir(agw::Dialer& dialer, const AgwSettings& settings, int radio_port);
    bool open(std::string& why) override;
    bool next(ax25::Frame& out) override;
    void send(std::span<const std::uint8_t> frame) override;
    std::string place() const override;

private:
    agw::Dialer& dialer_;
    AgwSettings settings_;
    std::uint8_t radio_port_;
    agw::FrameReader reader_;
    agw::Frame frame_;
};

}  // namespace qorval::dl
