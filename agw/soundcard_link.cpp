// SPDX-License-Identifier: MIT
#include "agw/soundcard_link.h"

#include <algorithm>

#include "console/console.h"
#include "console/screen.h"
#include "core/clock.h"
#include "core/exit.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/text.h"

namespace qorval::agw {

namespace {

constexpr int connect_timeout_ms = 10000;
// The TNC answers a query at once; this much silence means it is not one.
constexpr std::uint32_t answer_ms = 10000;
// At the end: the link's own disconnect, and the last frames on their way.
constexpr std::uint32_t goodbye_ms = 10000;
constexpr std::uint32_t flush_ms = 2000;
constexpr std::uint32_t step_ms = 50;
// The receive buffer of the response handler.
constexpr std::size_t largest_packet = 255;

std::int32_t deadline_in(std::uint32_t ms) { return static_cast<std::int32_t>(ElapsedTime() + ms); }

}  // namespace

ConnectError TcpDialer::dial(const std::string& host, int port, std::string& detail) {
    return tcp_.connect(host, port, connect_timeout_ms, detail);
}

SoundcardLink::SoundcardLink(Dialer& dialer, SoundcardSettings settings)
    : dialer_(dialer), settings_(std::move(settings)) {}

std::string SoundcardLink::where() const {
    const bool bracket = settings_.host.find(':') != std::string::npos;
    const std::string host = shown_value(settings_.host);
    return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(settings_.port);
}

void SoundcardLink::trace(const std::string& line) {
    if (!tracing()) return;
    debug_stream->printf("%s\n", line.c_str());
    debug_stream->flush();
}

namespace {

[[noreturn]] void refuse(const std::string& line) {
    textcolor(12);
    cprintf("%s\r\n", line.c_str());
    textcolor(7);
    last_words = line;
    Exit(1);
}

}  // namespace

SessionEvent SoundcardLink::await(SessionEvent::Kind kind, std::uint32_t ms, const char* routine) {
    const std::int32_t timeout = deadline_in(ms);
    // The time-out names the TNC that did not answer.
    const std::string waiting = std::string(routine) + ", the soundcard TNC at " + where();
    for (;;) {
        SessionEvent e = session_->poll(ElapsedTime());
        switch (e.kind) {
            case SessionEvent::Kind::none:
                ChkTimeOut(timeout, waiting.c_str());
                clock_source->wait(step_ms, dialer_.stream().poll_fd());
                continue;
            case SessionEvent::Kind::lost:
                // Closed by the TNC, failed, or given up here (the TNC sent
                // what no AGW interface sends): the reason says which.
                refuse("Lost the connection to the soundcard TNC at " + where() + ": " + e.text +
                       ".");
            case SessionEvent::Kind::dropped: trace("Frame dropped : " + e.text); continue;
            default:
                if (e.kind == kind || (kind == SessionEvent::Kind::registered &&
                                       e.kind == SessionEvent::Kind::refused))
                    return e;
                continue;
        }
    }
}

void SoundcardLink::start() {
    std::string detail;
    switch (lock_.take(settings_.host, settings_.port, settings_.mycall, detail)) {
        case StationLock::Result::taken: break;
        case StationLock::Result::held:
            refuse(settings_.mycall + " is already on the soundcard TNC at " + where() + ", by " +
                   detail + ": on the air the server cannot tell two stations of one call apart.");
        case StationLock::Result::unavailable:
            // The lock guards against a mistake; without it the run is
            // still sound.
            cprintf(
                "No lock for %s on this TNC (%s): a second qorval with it would go "
                "unnoticed.\r\n",
                settings_.mycall.c_str(), detail.c_str());
            break;
    }
    const ConnectError e = dialer_.dial(settings_.host, settings_.port, detail);
    if (e != ConnectError::ok)
        refuse("Cannot reach the soundcard TNC at " + where() + ": " + detail + ".");

    SessionSettings s;
    s.mycall = settings_.mycall;
    s.bbscall = settings_.bbscall;
    s.radio_port = settings_.radio_port;
    s.window = settings_.window;
    session_.emplace(dialer_.stream(), s);
    if (tracing()) session_->trace_frames([this](const std::string& line) { trace(line); });

    session_->ask_version();
    const SessionEvent version = await(SessionEvent::Kind::version, answer_ms, "start (version)");
    major_ = version.major;
    minor_ = version.minor;
    cprintf("Using the soundcard TNC at %s (AGW version %u.%u).\r\n", where().c_str(),
            static_cast<unsigned>(major_), static_cast<unsigned>(minor_));
    cprintf("QORVAL.TNC, the TNC set-up and qorval.don do not apply to it.\r\n");

    // A transmission on a port the TNC does not have is refused on its own
    // log only; qorval would wait for ever in silence.
    session_->ask_ports();
    const SessionEvent list = await(SessionEvent::Kind::ports, answer_ms, "start (ports)");
    const std::optional<RadioPorts> ports = radio_ports(list.text);
    if (!ports) {
        trace("Port list not understood: " + shown_value(list.text));
    } else if (settings_.radio_port >= ports->count) {
        std::string names;
        for (const std::string& n : ports->names)
            names += (names.empty() ? "" : ", ") + shown_value(n);
        refuse("The soundcard TNC at " + where() + " has " + std::to_string(ports->count) +
               " radio port" + (ports->count == 1 ? "" : "s") +
               (names.empty() ? "" : " (" + names + ")") + ": DSPPORT " +
               std::to_string(settings_.radio_port + 1) + " is not one of them.");
    }

    session_->register_call();
    const SessionEvent answer =
        await(SessionEvent::Kind::registered, answer_ms, "start (register)");
    if (answer.kind == SessionEvent::Kind::refused)
        refuse("The soundcard TNC at " + where() + " refused to register " + settings_.mycall +
               ".");
    registered_ = true;
    session_->raw_frames_on();
    cprintf("Entering FSM and waiting for BBSTAT.\r\n");
}

void SoundcardLink::close_up(const char* farewell) {
    if (session_ && !session_->lost()) {
        // The link the loop gave up goes down before we leave the modem.
        const std::int32_t timeout = deadline_in(goodbye_ms);
        while (session_->busy() && !deadline_passed(ElapsedTime(), timeout)) {
            const SessionEvent e = session_->poll(ElapsedTime());
            if (e.kind == SessionEvent::Kind::none)
                clock_source->wait(step_ms, dialer_.stream().poll_fd());
        }
    }
    // Down, the link has said what it took.
    tell_summary();
    if (session_ && !session_->lost()) {
        if (registered_) session_->unregister_call();
        const std::int32_t flushed = deadline_in(flush_ms);
        while (session_->unsent() > 0 && !session_->lost() &&
               !deadline_passed(ElapsedTime(), flushed)) {
            session_->poll(ElapsedTime());
            clock_source->wait(step_ms, -1);
        }
    }
    show_farewell(farewell);
    Exit(0);
}

void SoundcardLink::connect() { session_->connect(); }

void SoundcardLink::disconnect() {
    session_->disconnect();
    up_ = false;
}

bool SoundcardLink::may_queue() { return session_->may_queue(ElapsedTime()); }

std::size_t SoundcardLink::send_packet(std::span<const std::uint8_t> packet, ByteCount count) {
    session_->queue(packet.data(), packet.size(), ElapsedTime());
    if (count.counting) count.total += static_cast<std::uint32_t>(packet.size());
    DspBytesUploaded(count.total);
    return packet.size();
}

std::uint64_t SoundcardLink::packets_taken() { return session_ ? session_->packets_taken() : 0; }

bool SoundcardLink::poll(Arrival& got) {
    got = Arrival{};
    SessionEvent e = session_->poll(ElapsedTime());
    switch (e.kind) {
        case SessionEvent::Kind::none: return false;
        case SessionEvent::Kind::link_up:
            got.kind = Arrival::Kind::link_up;
            got.text = e.text + "\r\n";
            up_ = true;
            return true;
        case SessionEvent::Kind::link_down:
            got.kind = Arrival::Kind::link_down;
            // As the controller's text: not shown while the link is up.
            if (!up_) got.text = e.text + "\r\n";
            up_ = false;
            return true;
        case SessionEvent::Kind::status:
            if (up_) return true;
            got.kind = Arrival::Kind::status;
            got.status = e.status;
            got.text = e.text + "\n";
            return true;
        case SessionEvent::Kind::packet:
            if (e.data.size() < SIZE_OF_PREFIX || e.data.size() > largest_packet ||
                e.data.size() != ftl0_length(e.data.data()) + SIZE_OF_PREFIX) {
                trace("Frame dropped : AGW frame 'D' of " + std::to_string(e.data.size()) +
                      " bytes: not one FTL0 packet");
                return true;
            }
            packet_ = std::move(e.data);
            got.kind = Arrival::Kind::packet;
            got.packet = packet_;
            return true;
        case SessionEvent::Kind::dropped: trace("Frame dropped : " + e.text); return true;
        case SessionEvent::Kind::lost: connection_lost(e.text);
        default: return true;  // answers of the start-up, late
    }
}

void SoundcardLink::connection_lost(const std::string& why) {
    end_for_tnc("ERROR: Lost the soundcard TNC at " + where() + ": " + why);
}

LineStatus SoundcardLink::status() {
    const bool open = session_ && !session_->lost();
    return {open, open, session_ && session_->connected()};
}

void SoundcardLink::report() {
    cprintf("Soundcard TNC at %s\r\n", where().c_str());
    cprintf("AGW version %u.%u\r\n", static_cast<unsigned>(major_), static_cast<unsigned>(minor_));
    cprintf("%s %sregistered\r\n", settings_.mycall.c_str(), registered_ ? "" : "not ");
    cprintf("Link %s, %u frames outstanding (window %u)\r\n",
            session_ && session_->connected() ? "up" : "down", outstanding(), settings_.window);
    cprintf("Bytes sent %llu, received %llu\r\n",
            static_cast<unsigned long long>(session_ ? session_->bytes_sent() : 0),
            static_cast<unsigned long long>(session_ ? session_->bytes_received() : 0));
}

void SoundcardLink::idle(std::uint32_t max_ms) {
    const int fd = dialer_.stream().poll_fd();
    if (!session_) {
        clock_source->wait(max_ms, fd);
        return;
    }
    // However long the loop would rest, the count questions that tell a
    // hung modem keep their times.
    if (!session_->waiting_for_room()) {
        clock_source->wait(std::min(max_ms, session_->due_in(ElapsedTime())), fd);
        return;
    }
    // The data waits for room on the link. The questions to the TNC and
    // their answers are the link's own business: they are exchanged here,
    // and the loop gets its next pass when there is room, when something
    // came that it must see, when anything else woke the wait (a key, a
    // signal) or at the loop's own deadline.
    const std::uint32_t start = ElapsedTime();
    std::uint32_t now = start;
    while (!session_->may_queue(now)) {
        const std::uint32_t gone = now - start;
        const std::uint32_t quiet = session_->quiet_ms(now);
        // quiet 0: output the stream has not taken yet, or the link is gone.
        if (gone >= max_ms || quiet == 0) return;
        const std::uint32_t rest = std::min(quiet, max_ms - gone);
        const std::uint64_t received = session_->bytes_received();
        clock_source->wait(rest, fd);
        const std::uint32_t then = now;
        now = ElapsedTime();
        if (session_->arrival_waiting(now)) return;
        const bool woken = now - then < rest;
        if (woken && session_->bytes_received() == received) return;
    }
}

std::uint64_t SoundcardLink::bytes_queued() {
    return session_ ? session_->bytes_sent() + session_->unsent() : 0;
}

std::uint32_t SoundcardLink::outstanding() const { return session_ ? session_->outstanding() : 0; }

}  // namespace qorval::agw
