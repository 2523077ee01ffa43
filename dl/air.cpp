// SPDX-License-Identifier: MIT
#include "dl/air.h"

#include "core/text.h"

namespace qorval::dl {

namespace {

// What one next() reads from the stream at most: a frame's worth many times
// over, and never so much that a flood is held in memory.
constexpr std::size_t read_chunk = 4096;

}  // namespace

void Air::flush() {
    if (!stream_ || out_.empty()) return;
    const std::size_t k = stream_->write(out_.data(), out_.size());
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(k));
}

std::string Air::reason() const {
    if (!lost_reason_.empty()) return lost_reason_;
    return stream_ ? stream_->reason() : std::string();
}

KissAir::KissAir(kiss::Line& line, const KissSettings& settings, long baud)
    : line_(line), settings_(settings), place_(shown_value(kiss::tnc_place(settings, baud))) {}

bool KissAir::open(std::string& why) {
    if (!line_.open(why)) return false;
    reached(line_.stream());
    const struct {
        kiss::Command command;
        int value;
    } settings[] = {
        {kiss::Command::txdelay, settings_.txdelay},
        {kiss::Command::persistence, settings_.persist},
        {kiss::Command::slot_time, settings_.slottime},
        {kiss::Command::full_duplex, settings_.fulldup},
    };
    for (const auto& s : settings) {
        if (s.value < 0) continue;
        const std::uint8_t value = static_cast<std::uint8_t>(s.value);
        kiss::encode_into(out_, kiss::type_byte(settings_.tnc_port, s.command), {&value, 1});
    }
    flush();
    return true;
}

bool KissAir::next(ax25::Frame& out) {
    if (!stream_) return false;
    for (int round = 0; round < 2; ++round) {
        while (in_at_ < in_len_) {
            std::size_t taken = 0;
            const kiss::Decoder::Result r =
                decoder_.feed(in_ + in_at_, in_len_ - in_at_, taken, frame_);
            in_at_ += taken;
            if (r == kiss::Decoder::Result::dropped) ++damaged;
            if (r != kiss::Decoder::Result::frame) continue;
            if (frame_.port() != settings_.tnc_port ||
                frame_.command() != static_cast<int>(kiss::Command::data))
                continue;
            if (ax25::decode(frame_.data.data(), frame_.data.size(), out) == ax25::Error::ok)
                return true;
            ++damaged;
        }
        // All fed: read once more, a bounded amount.
        in_at_ = 0;
        in_len_ = stream_->read(in_, sizeof in_);
        if (in_len_ == 0) return false;
    }
    return false;
}

void KissAir::send(std::span<const std::uint8_t> frame) {
    kiss::encode_into(out_, kiss::type_byte(settings_.tnc_port, kiss::Command::data), frame);
    flush();
}

AgwAir::AgwAir(agw::Dialer& dialer, const AgwSettings& settings, int radio_port)
    : dialer_(dialer), settings_(settings), radio_port_(static_cast<std::uint8_t>(radio_port)) {}

std::string AgwAir::place() const {
    const bool bracket = settings_.host.find(':') != std::string::npos;
    return "at " + shown_value((bracket ? "[" + settings_.host + "]" : settings_.host) + ":" +
                               std::to_string(settings_.port));
}

bool AgwAir::open(std::string& why) {
    if (dialer_.dial(settings_.host, settings_.port, why) != agw::ConnectError::ok) return false;
    reached(dialer_.stream());
    // Raw frames: every frame heard, exact, as `K`.
    agw::Frame k;
    k.kind = 'k';
    agw::encode_into(out_, k, {});
    flush();
    return true;
}

bool AgwAir::next(ax25::Frame& out) {
    if (!stream_ || !lost_reason_.empty()) return false;
    for (int round = 0; round < 2; ++round) {
        for (;;) {
            const agw::FrameReader::Result r = reader_.next(frame_);
            if (r == agw::FrameReader::Result::lost) {
                lose("the TNC sent a frame of " + std::to_string(reader_.lost_length()) +
                     " bytes (the stream is lost)");
                return false;
            }
            if (r == agw::FrameReader::Result::none) break;
            if (frame_.kind != 'K' || frame_.port != radio_port_) continue;
            if (agw::decode_raw(frame_.data, out) == ax25::Error::ok) return true;
            ++damaged;
        }
        std::uint8_t buf[read_chunk];
        const std::size_t n = stream_->read(buf, sizeof buf);
        if (n == 0) return false;
        reader_.feed(buf, n);
    }
    return false;
}

void AgwAir::send(std::span<const std::uint8_t> frame) {
    // A raw frame goes out as `K`: one byte before the AX.25 frame, as the
    // modem passes them up.
    agw::Frame k;
    k.kind = 'K';
    k.port = radio_port_;
    std::vector<std::uint8_t> data;
    data.reserve(frame.size() + 1);
    data.push_back(0);
    data.insert(data.end(), frame.begin(), frame.end());
    agw::encode_into(out_, k, data);
    flush();
}

}  // namespace qorval::dl
