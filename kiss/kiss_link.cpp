// SPDX-License-Identifier: MIT
#include "kiss/kiss_link.h"

#include <algorithm>
#include <cstdio>

#include "console/console.h"
#include "console/screen.h"
#include "core/clock.h"
#include "core/exit.h"
#include "core/files.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/text.h"

namespace qorval::kiss {

namespace {

constexpr int connect_timeout_ms = 10000;
// After QORVAL.KIS, the time a TNC takes to restart in KISS mode.
constexpr std::uint32_t text_file_settle_ms = 1000;
// At the end: the link's own disconnect (its frames acknowledged first),
// and the last bytes on their way. The link's own bound for it comes first
// when longer, so that its DISC and the DISC's retries go on the air
// before we leave the TNC.
constexpr std::uint32_t goodbye_ms = 20000;
constexpr std::uint32_t flush_ms = 2000;
constexpr std::uint32_t step_ms = 50;
// The receive buffer of the response handler.
constexpr std::size_t largest_packet = 255;
// KISS bytes the line may hold untaken before no more packets are queued.
constexpr std::size_t most_unsent = 4096;
constexpr std::size_t read_chunk = 4096;
// What an AGW port reads before it looks at a frame.
constexpr std::uint64_t agw_header = 36;

// What the modem takes from a frame given it after a pause to its first
// bit, by the settings we give it: TXDELAY, and on a half-duplex radio the
// wait for the channel, on average (255 - P) / (P + 1) slots of SLOTTIME
// before a slot is taken (the KISS defaults, P 63 and 100 ms, where those
// are not set).
std::uint32_t key_up_ms(const KissSettings& k) {
    const std::uint32_t txdelay = static_cast<std::uint32_t>(k.txdelay) * 10;
    if (k.fulldup > 0) return txdelay;
    const std::uint32_t p = static_cast<std::uint32_t>(k.persist >= 0 ? k.persist : 63);
    const std::uint32_t slot = static_cast<std::uint32_t>(k.slottime >= 0 ? k.slottime : 10) * 10;
    return txdelay + slot * (255 - p) / (p + 1);
}

const char* command_name(int command) {
    switch (command) {
        case 1: return "TXDELAY";
        case 2: return "PERSIST";
        case 3: return "SLOTTIME";
        case 4: return "TXTAIL";
        case 5: return "FULLDUP";
        case 6: return "hardware";
        default: return "command";
    }
}

// "AX.25 2.2, window 32, SREJ agreed": what the link runs on now.
std::string link_terms(const ax25::DataLink& l) {
    return std::string("AX.25 ") + l.version() + ", window " + std::to_string(l.window()) +
           (l.srej_agreed() ? ", SREJ agreed" : ", REJ only");
}

// "I-frames sent 160, resent 4 (3 by REJ, 1 by SREJ)": over the whole run.
std::string frames_resent(const ax25::LinkCounters& c) {
    return "I-frames sent " + std::to_string(c.i_frames_sent) + ", resent " +
           std::to_string(c.i_frames_again) + " (" + std::to_string(c.i_frames_again_rej) +
           " by REJ, " + std::to_string(c.i_frames_again_srej) + " by SREJ)";
}

// Ends the run while start() is still setting up. The colour is put back before Exit(), and the
// line is also kept in last_words.
[[noreturn]] void refuse(const std::string& line) {
    textcolor(12);
    cprintf("%s\r\n", line.c_str());
    textcolor(7);
    last_words = line;
    Exit(1);
}

}  // namespace

bool TcpLine::open(std::string& detail) {
    return tcp_.connect(host_, port_, connect_timeout_ms, detail) == ConnectError::ok;
}

namespace {

// "127.0.0.1:8001", "[::1]:8001".
std::string host_port(const KissSettings& s) {
    const bool bracket = s.host.find(':') != std::string::npos;
    return (bracket ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
}

}  // namespace

std::string tnc_place(const KissSettings& s, long baud) {
    if (!s.device.empty()) return "on " + s.device + " (" + std::to_string(baud) + " bit/s)";
    return "at " + host_port(s);
}

// me_ is parsed from mycall_, not from the parameter, which has been moved from by then. This
// relies on mycall_ being declared before me_.
KissLink::KissLink(Line& line, const KissSettings& settings, std::string place, std::string mycall,
                   std::string bbscall)
    : line_(line),
      settings_(settings),
      place_(shown_value(place)),
      mycall_(std::move(mycall)),
      me_(ax25::parse_address(mycall_)),
      server_(ax25::parse_address(bbscall)) {}

void KissLink::trace(const std::string& line) {
    if (!tracing()) return;
    debug_stream->printf("%s\n", line.c_str());
    debug_stream->flush();
}

// ---- start and end ----

void KissLink::start() {
    std::string detail;
    // A serial device is held exclusively when it opens; a TCP port is not.
    if (settings_.device.empty()) {
        switch (lock_.take(settings_.host, settings_.port, mycall_, detail)) {
            case StationLock::Result::taken: break;
            case StationLock::Result::held:
                refuse(mycall_ + " is already on the KISS TNC " + place_ + ", by " + detail +
                       ": on the air the server cannot tell two stations of one call apart.");
            case StationLock::Result::unavailable:
                // The lock guards against a mistake; without it the run is
                // still sound.
                cprintf(
                    "No lock for %s on this TNC (%s): a second qorval with it would go "
                    "unnoticed.\r\n",
                    mycall_.c_str(), detail.c_str());
                break;
        }
    }
    if (!line_.open(detail))
        refuse((settings_.device.empty() ? "Cannot reach the KISS TNC "
                                         : "Cannot open the KISS TNC ") +
               place_ + ": " + detail + ".");
    ax25::LinkSettings s;
    s.me = me_.value_or(ax25::Address{"NOCALL", 0});
    s.peer = server_.value_or(ax25::Address{"NOCALL", 0});
    s.window = static_cast<unsigned>(settings_.window);
    s.frack_ms = static_cast<std::uint32_t>(settings_.frack_s) * 1000;
    s.retries = static_cast<unsigned>(settings_.retry);
    // What XID tells the peer of our radio: half duplex unless FULLDUP ON.
    s.full_duplex = settings_.fulldup > 0;
    // Without TXDELAY the modem keeps a key-up of its own, which the
    // link's guess covers until the acknowledgements show it.
    if (settings_.txdelay >= 0) s.key_up_ms = key_up_ms(settings_);
    link_.emplace(s, static_cast<ax25::LinkOutput&>(*this));

    send_text_file();
    send_tnc_settings();
    cprintf("Using the KISS TNC %s, port %d.\r\n", place_.c_str(), settings_.tnc_port);
    cprintf("QORVAL.TNC, the TNC set-up and qorval.don do not apply to it.\r\n");
    cprintf("Entering FSM and waiting for BBSTAT.\r\n");
}

void KissLink::send_text_file() {
    std::FILE* f = std::fopen(existing_name("QORVAL.KIS").c_str(), "rb");
    if (!f) return;
    cprintf("Sending QORVAL.KIS to the TNC.\r\n");
    std::string line;
    for (int c = 0; c != EOF;) {
        line.clear();
        while ((c = std::getc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        while (!line.empty() && line.back() == '\r') line.pop_back();
        // Only the end of the file stops the loop here. An empty line inside it is still sent, as
        // a bare CR, and a last line without a newline is sent like the others.
        if (c == EOF && line.empty()) break;
        trace("KISS out : text \"" + line + "\"");
        line += "\r";
        // The text goes out raw, without FENDs or escapes, since the TNC is not yet in KISS mode.
        out_.insert(out_.end(), line.begin(), line.end());
        flush();
    }
    std::fclose(f);
    // Whatever the TNC answers in its command mode is no KISS frame; the
    // decoder passes over it.
    const std::uint32_t start = ElapsedTime();
    while (ElapsedTime() - start < text_file_settle_ms) {
        flush();
        check_line();
        clock_source->wait(step_ms, -1);
    }
}

void KissLink::send_tnc_settings() {
    const struct {
        Command command;
        int value;
    } settings[] = {
        {Command::txdelay, settings_.txdelay},
        {Command::persistence, settings_.persist},
        {Command::slot_time, settings_.slottime},
        {Command::full_duplex, settings_.fulldup},
    };
    for (const auto& s : settings) {
        // A negative value means the setting was not given, so the TNC keeps its own.
        if (s.value < 0) continue;
        const std::uint8_t value = static_cast<std::uint8_t>(s.value);
        // On port 1, TXDELAY 30 has type byte 11 hex and goes out as C0 11 1E C0.
        send_kiss(
            type_byte(settings_.tnc_port, s.command), {&value, 1},
            std::string(command_name(static_cast<int>(s.command))) + " " + std::to_string(s.value));
    }
    flush();
}

void KissLink::close_up(const char* farewell) {
    if (!lost_ && link_) {
        // The link the loop gave up goes down before we leave the TNC.
        link_->disconnect(ElapsedTime());
        flush();
        const std::uint32_t start = ElapsedTime();
        const std::uint32_t bound = std::max(goodbye_ms, link_->release_bound_ms(start));
        while (link_->state() != ax25::DataLink::State::disconnected && !lost_ &&
               ElapsedTime() - start < bound) {
            arrivals_.clear();
            packets_.clear();
            link_->tick(ElapsedTime());
            take_input();
            flush();
            const std::uint32_t timer = link_->next_timer_ms(ElapsedTime());
            clock_source->wait(std::min(timer, step_ms), line_.stream().poll_fd());
        }
    }
    // Down, the link has said what it took.
    tell_summary();
    if (!lost_ && link_) {
        if (settings_.exit_kiss) send_kiss(exit_kiss, {}, "leave KISS");
        const std::uint32_t flushed = ElapsedTime();
        while (!out_.empty() && !lost_ && ElapsedTime() - flushed < flush_ms) {
            flush();
            if (!out_.empty()) clock_source->wait(step_ms, -1);
        }
    }
    show_farewell(farewell);
    Exit(0);
}

// ---- the link's requests ----

void KissLink::connect() {
    link_->connect(ElapsedTime());
    flush();
}

void KissLink::disconnect() {
    link_->disconnect(ElapsedTime());
    // Cleared now rather than when the down event is polled, so that event keeps its text for the
    // operator.
    up_ = false;
    flush();
}

// The unsent bytes are checked before a packet is added, so out_ can pass the limit by what that
// packet brings.
bool KissLink::may_queue() { return !lost_ && link_->may_queue() && out_.size() < most_unsent; }

std::size_t KissLink::send_packet(std::span<const std::uint8_t> packet, ByteCount count) {
    link_->send(packet, ElapsedTime());
    flush();
    // Counts the packet's own bytes, without AX.25 headers or KISS escapes.
    if (count.counting) count.total += static_cast<std::uint32_t>(packet.size());
    DspBytesUploaded(count.total);
    return packet.size();
}

// Each packet is one I-frame: taken once the server acknowledged it.
std::uint64_t KissLink::packets_taken() {
    // The link's counter runs on across connections, so the value at the last link-up is
    // subtracted: 12 before and 15 now means 3 packets taken. Before start() there is no link and
    // the answer is 0.
    return link_ ? link_->counters().i_frames_acknowledged - acknowledged_before_ : 0;
}

// ---- frames each way ----

void KissLink::send_kiss(std::uint8_t type, std::span<const std::uint8_t> data,
                         const std::string& what) {
    if (tracing()) {
        // Split into nibbles, 0xFF would be traced as port 15, so it is shown without a port.
        if (type == exit_kiss)
            trace("KISS out : " + what);
        else
            trace("KISS out : port " + std::to_string(type >> 4) + " " + what);
    }
    // This only queues; the bytes leave with the next flush(), which the callers up the chain see
    // to.
    encode_into(out_, type, data);
    ++frames_sent_;
}

void KissLink::transmit(const ax25::Frame& frame, std::span<const std::uint8_t> info) {
    frame_.clear();
    // The modulus is needed because it decides the width of the control field, one byte or two.
    ax25::encode_into(frame_, frame, info, link_->modulus());
    send_kiss(type_byte(settings_.tnc_port, Command::data), frame_,
              tracing() ? "data " + ax25::trace_text(frame, info) : std::string());
}

void KissLink::event(const ax25::LinkEvent& e) {
    Arrival a;
    switch (e.kind) {
        case ax25::LinkEvent::Kind::up:
        case ax25::LinkEvent::Kind::down:
            trace("AX.25 : " + e.text);
            // What a link that was up agreed and what it cost, as F8 tells it.
            if (e.kind == ax25::LinkEvent::Kind::down && linked_)
                trace("AX.25 : " + link_terms(*link_) + "; " + frames_resent(link_->counters()));
            linked_ = e.kind == ax25::LinkEvent::Kind::up;
            a.kind = e.kind == ax25::LinkEvent::Kind::up ? Arrival::Kind::link_up
                                                         : Arrival::Kind::link_down;
            a.peer_fault = e.peer_fault;
            a.text = "*** " + e.text + "\r\n";
            arrivals_.push_back(std::move(a));
            return;
        case ax25::LinkEvent::Kind::packet:
            if (e.data.size() < SIZE_OF_PREFIX || e.data.size() > largest_packet ||
                e.data.size() != ftl0_length(e.data.data()) + SIZE_OF_PREFIX) {
                trace("Frame dropped : I-frame of " + std::to_string(e.data.size()) +
                      " bytes: not one FTL0 packet");
                return;
            }
            a.kind = Arrival::Kind::packet;
            arrivals_.push_back(std::move(a));
            packets_.emplace_back(e.data.begin(), e.data.end());
            return;
        case ax25::LinkEvent::Kind::note: trace("AX.25 : " + e.text); return;
    }
}

void KissLink::flush() {
    if (lost_ || out_.empty()) return;
    Stream& s = line_.stream();
    const std::size_t k = s.write(out_.data(), out_.size());
    bytes_sent_ += k;
    // Only what the stream took is removed: of 300 bytes with 120 taken, the other 180 stay at the
    // front and keep their order.
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(k));
    check_line();
}

void KissLink::check_line() {
    if (!lost_ && !line_.stream().open()) line_lost(line_.stream().reason());
}

void KissLink::take_input() {
    // One read can yield several arrivals. They are all handed out before more is read, which
    // keeps the queue short.
    if (!arrivals_.empty() || lost_) return;
    std::uint8_t buf[read_chunk];
    const std::size_t n = line_.stream().read(buf, sizeof buf);
    bytes_received_ += n;
    // feed() returns after each frame, so the loop resumes behind it until the buffer is used up.
    // A frame cut off at the end waits in the decoder.
    for (std::size_t at = 0; at < n;) {
        std::size_t taken = 0;
        const Decoder::Result r = decoder_.feed(buf + at, n - at, taken, incoming_);
        at += taken;
        switch (r) {
            case Decoder::Result::frame: kiss_frame(incoming_); break;
            case Decoder::Result::dropped: trace("KISS in : dropped: " + decoder_.why()); break;
            case Decoder::Result::none: break;
        }
    }
    // Checked after decoding, so the link still gets the frames that came in just before the line
    // closed.
    check_line();
}

void KissLink::kiss_frame(const Received& r) {
    ++frames_received_;
    const std::string head = "KISS in : port " + std::to_string(r.port()) + " ";
    // A TNC may serve several ports; frames of another port, and those with a command other than
    // data, are traced and go no further.
    if (r.port() != settings_.tnc_port || r.command() != 0) {
        trace(head + (r.command() == 0 ? std::string("data") : command_name(r.command())) + " of " +
              std::to_string(r.data.size()) + " bytes: not ours");
        return;
    }
    const ax25::Error e = ax25::decode(r.data.data(), r.data.size(), heard_, link_->modulus());
    if (e != ax25::Error::ok) {
        trace(head + "data of " + std::to_string(r.data.size()) + " bytes: " + ax25::describe(e));
        return;
    }
    if (tracing()) trace(head + "data " + ax25::trace_text(heard_));
    // The link has first claim. Only a frame it does not accept is looked at as a status
    // broadcast, and without a valid server address none is recognised.
    if (link_->received(heard_, ElapsedTime())) return;
    const auto text = server_ ? ax25::status_text(heard_, *server_) : std::nullopt;
    if (!text) {
        trace("Frame dropped : not our link (" + heard_.source.text() + " to " +
              heard_.destination.text() + ")");
        return;
    }
    Arrival a;
    a.kind = Arrival::Kind::status;
    a.status = read_status(*text, mycall_);
    a.text = heard_.source.text() + ">BBSTAT:" + *text + "\r";
    arrivals_.push_back(std::move(a));
}

// Hands up at most one arrival a call, and false when there is none. Timers run first, then input,
// then the flush, so repeats and acknowledgements they cause go out in the same pass.
bool KissLink::poll(Arrival& got) {
    got = Arrival{};
    link_->tick(ElapsedTime());
    take_input();
    flush();
    if (arrivals_.empty()) return false;
    got = std::move(arrivals_.front());
    arrivals_.pop_front();
    switch (got.kind) {
        case Arrival::Kind::link_up:
            up_ = true;
            // The baseline for packets_taken(). It moves only when a new link comes up, so the
            // count of a link that went down can still be asked for.
            acknowledged_before_ = link_->counters().i_frames_acknowledged;
            break;
        case Arrival::Kind::link_down:
            // As the controller's text: not shown while the link is up.
            if (up_) got.text.clear();
            up_ = false;
            break;
        case Arrival::Kind::status:
            // While the link is up a broadcast is replaced by a blank arrival; the call still
            // returns true.
            if (up_) got = Arrival{};
            break;
        case Arrival::Kind::packet:
            // Moved out before the pop destroys the queue's entry; packet_ then holds the bytes
            // until the next packet arrival is polled.
            packet_ = std::move(packets_.front());
            packets_.pop_front();
            got.packet = packet_;
            break;
        default: break;
    }
    return true;
}

void KissLink::line_lost(const std::string& why) {
    lost_ = true;
    // An AGW port reads our bytes as its frames, a 36-byte header first,
    // and closes the connection on the nonsense it finds, having sent
    // nothing (it speaks only when asked); a KISS TNC drops a bad frame
    // and stays.
    if (settings_.device.empty() && bytes_received_ == 0 && bytes_sent_ >= agw_header) {
        const std::string where = shown_value(host_port(settings_));
        refuse("The TNC at " + where +
               " closed the connection when it had read our first frames, without one of its "
               "own, as an AGW port does: this is an AGW port, not KISS. Give KISS the modem's "
               "KISS port (KISSPORT, 8001 unless changed), or use this one with AGW " +
               where + " in QORVAL.CFG.");
    }
    end_for_tnc("ERROR: Lost the KISS TNC " + place_ + ": " + why);
}

// ---- what the operator sees ----

LineStatus KissLink::status() {
    const bool open = !lost_ && link_;
    return {open, open, link_ && link_->up()};
}

void KissLink::report() {
    cprintf("KISS TNC %s, port %d\r\n", place_.c_str(), settings_.tnc_port);
    if (!link_) return;
    const ax25::DataLink& l = *link_;
    const ax25::LinkCounters& c = l.counters();
    cprintf("Link %s, %s, %u frames outstanding\r\n", l.up() ? "up" : "down", link_terms(l).c_str(),
            l.outstanding());
    cprintf("T1 now %u ms, retry %u of %d\r\n", static_cast<unsigned>(l.t1_ms()), l.retry_count(),
            settings_.retry);
    cprintf("%s\r\n", frames_resent(c).c_str());
    cprintf("REJs and SREJs received %llu; REJs sent %llu, SREJs sent %llu\r\n",
            static_cast<unsigned long long>(c.rejs_received),
            static_cast<unsigned long long>(c.rejs_sent),
            static_cast<unsigned long long>(c.srejs_sent));
    cprintf("KISS frames sent %llu, received %llu; bytes sent %llu, received %llu\r\n",
            static_cast<unsigned long long>(frames_sent_),
            static_cast<unsigned long long>(frames_received_),
            static_cast<unsigned long long>(bytes_sent_),
            static_cast<unsigned long long>(bytes_received_));
}

void KissLink::idle(std::uint32_t max_ms) {
    // Without a link there is no timer and max_ms alone decides. With one, a timer due in 120 ms
    // cuts a 500 ms rest to 120, so that poll() can run it on time.
    const std::uint32_t timer = link_ ? link_->next_timer_ms(ElapsedTime()) : UINT32_MAX;
    clock_source->wait(std::min(max_ms, timer), line_.stream().poll_fd());
}

// Everything ever queued, written or not: 1000 bytes sent and 40 waiting give 1040. A flush moves
// bytes from one part to the other and leaves the sum unchanged.
std::uint64_t KissLink::bytes_queued() { return bytes_sent_ + out_.size(); }

std::uint32_t KissLink::outstanding() const { return link_ ? link_->outstanding() : 0; }

std::uint32_t KissLink::retries() const { return link_ ? link_->retry_count() : 0; }

}  // namespace qorval::kiss
