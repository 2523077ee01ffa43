// SPDX-License-Identifier: MIT
#include "control/mainloop.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "console/console.h"
#include "console/screen.h"
#include "console/sound.h"
#include "core/clock.h"
#include "core/exit.h"
#include "core/files.h"
#include "core/log.h"
#include "ftl0/guard.h"
#include "ftl0/response.h"
#include "ftl0/upload.h"
#include "tnc/serial.h"

namespace qorval {

namespace {

State state = state_disconnected;
Event event = event_none;
std::uint16_t prev_event = 0;
std::int32_t tx_timeout = 0;
int sat_heard = 0;
char first_time = 'Y';
std::uint8_t KbData = 0;
// Attempts withdrawn in a row, without a link in between. A server whose
// status comes round faster than a connect completes would otherwise have
// every attempt withdrawn, the transmitter keyed once per status, for ever.
int withdrawals = 0;
constexpr int most_withdrawals = 2;
// Links in a row that came up and went down without progress (no file
// judged and no data of one acknowledged), or ended by an error of the
// server's. A login and a go response come with every link, so they are
// no progress; a link that resets itself, or a server that never takes our
// data, would otherwise be called again at every status for ever, each
// link refreshing nothing but itself.
int links_without_progress = 0;
constexpr int most_links_without_progress = 3;
// The link now up: whether it has made progress, and the packets the far
// end had taken when the server's go response came (those after it are the
// file's data).
enum class Progress { no_link, none_yet, made };
Progress link_progress = Progress::no_link;
std::optional<std::uint64_t> taken_at_go;

constexpr std::int32_t inactivity_ms = 120000;
constexpr std::int32_t cts_wait_ms = 120000;
// The CTS wait looks at the line this often (a line tells of no change).
constexpr std::uint32_t cts_look_ms = 50;
// The longest rest of the loop with no deadline ahead: a bound, not a tick.
constexpr std::uint32_t longest_rest_ms = 60000;

Link* link = nullptr;
// What the pass did, so the loop knows whether it may rest before the next.
bool pass_was_busy = false;
// What the link took in this pass, and the response it carried.
Arrival arrival;
Response response;

std::int32_t deadline_in(std::int32_t ms) {
    return static_cast<std::int32_t>(ElapsedTime() + static_cast<std::uint32_t>(ms));
}

void trace(const char* line) {
    if (tracing()) {
        debug_stream->printf("%s", line);
        debug_stream->flush();
    }
}

void log_line(const char* text) {
    TimeStamp();
    log_stream->printf("%s", text);
    log_stream->flush();
}

// Every orderly end: the close-up tells the run's files and `why` in the
// window and the log, and then clears the window for `farewell`.
[[noreturn]] void close_up(const std::string& why, const char* farewell) {
    summary_reason(why);
    link->close_up(farewell);
    Exit(0);  // close_up ends the run; the compiler cannot see that through the link
}

[[noreturn]] void shut_down(const char* trace_line, const std::string& why, const char* farewell) {
    if (state == state_connected || state == state_connecting) hang_up();
    trace(trace_line);
    close_up(why, farewell);
}

// "Ended by SIGTERM."
std::string ended_by_signal(int sig) {
    const char* name = sigabbrev_np(sig);
    return "Ended by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(sig)) + ".";
}

void connection_attempt() {
    log_stream->printf("\n");
    log_line("Trying to connect.\n");
    link->connect();
    enter_state(state_connecting);
}

// The waiting files are kept (core/files), so the check reads no folder.
void end_of_work_check() {
    if (files_waiting()) return;
    trace("***** End of Program\n");
    close_up("No file left to upload.", "73 fm QQ0ZZX");
}

void keyboard() {
    if (!con->kbhit()) return;
    pass_was_busy = true;
    KbData = static_cast<std::uint8_t>(con->getch());
    if (KbData == key_esc)
        shut_down("***** End of Program (Escape)\n", "Ended by the operator (Esc).",
                  "73 fm QQ0ZZX");
    if (KbData != key_extended) return;
    KbData = static_cast<std::uint8_t>(con->getch());
    switch (KbData) {
        case scan_f8: link->report(); break;
        case scan_f9:
            PrintEvent("Last ", prev_event);
            PrintState("Current ", state);
            PrintUlState("Current ", upload_ul_state());
            break;
        case scan_f10:
            shut_down("***** End of Program (F10 pressed)\n", "Ended by the operator (F10).",
                      "73 fm QQ0ZZX");
        default: break;
    }
    // The report a key asked for is shown at once.
    console_refresh();
}

void wait_for_cts() {
    // Connected, the lines are not even asked for: a system call a pass.
    if (state == state_connected || link->status().cts) return;
    pass_was_busy = true;
    const std::int32_t timeout = deadline_in(cts_wait_ms);
    while (!link->status().cts) {
        DspComSts();
        ChkTimeOut(timeout, "main routine");
        delay(cts_look_ms);
    }
}

void link_connected() {
    // A link that came up is the server heard: the inactivity limits hold
    // from now on, even when no status was heard before it. Its coming up
    // is no news, so it starts the limit only when none ran.
    if (!sat_heard) tx_timeout = deadline_in(inactivity_ms);
    sat_heard = 'Y';
    withdrawals = 0;
    link_progress = Progress::none_yet;
    taken_at_go.reset();
    log_line("Connected.\n");
    upload_link_up();
    enter_state(state_connected);
    cricket(3);
}

void link_disconnected() {
    const bool was_connected = state == state_connected;
    // An attempt that ran to its end (no link) breaks the row of withdrawals.
    if (state == state_connecting) withdrawals = 0;
    // A file in mid-transfer breaks off, whoever ended the link.
    upload_break_off();
    log_line("Disconnected.\n");
    enter_state(state_disconnected);
    // A link the server's error ended counts whatever it carried: a server
    // that errs on every link would otherwise be called for ever.
    const bool counts =
        was_connected && (link_progress == Progress::none_yet || arrival.peer_fault);
    link_progress = Progress::no_link;
    if (!was_connected) return;
    rise_fall(1);
    if (counts && ++links_without_progress >= most_links_without_progress)
        shut_down("Program timed out.(no progress)\n", "Three links in a row made no progress.",
                  "Program timed out. 73 fm QQ0ZZX");
}

// Progress on the link now up: the server judged a file, or took data of
// one. It breaks the row of links without it.
void look_for_progress() {
    if (link_progress != Progress::none_yet) return;
    switch (event) {
        case event_ul_go_resp: taken_at_go = link->packets_taken(); return;
        case event_ul_error_resp:
        case event_ul_nak_resp:
        case event_ul_ack_resp: link_progress = Progress::made; break;
        default:
            if (!taken_at_go || link->packets_taken() <= *taken_at_go) return;
            link_progress = Progress::made;
            break;
    }
    links_without_progress = 0;
}

// What the link took in becomes the event of the pass; the texts it heard
// go to the window as they came.
void take_arrival() {
    response = Response{};
    if (!arrival.text.empty()) {
        textcolor(7);
        cputs_radio(arrival.text);
    }
    switch (arrival.kind) {
        case Arrival::Kind::none: break;
        case Arrival::Kind::link_up: event = event_connected; break;
        case Arrival::Kind::link_down: event = event_disconnected; break;
        case Arrival::Kind::status:
            switch (arrival.status.verdict) {
                case ServerVerdict::neither: event = event_bbstat; break;
                case ServerVerdict::open:
                    event = event_open;
                    sat_heard = 'Y';
                    break;
                case ServerVerdict::full:
                    event = event_full;
                    sat_heard = 'Y';
                    break;
            }
            break;
        case Arrival::Kind::free_count: take_free_count(arrival.free_count); break;
        case Arrival::Kind::packet:
            response = HandleResponse(arrival.packet);
            if (response.event != event_none) event = response.event;
            break;
    }
}

void upload_step() {
    Response pass = response;
    pass.event = event;
    const StepOutcome asked = UploadStep(pass);
    if (asked.tx_timeout) tx_timeout = *asked.tx_timeout;
    if (asked.end_run)
        shut_down("***** End of Program (a file cannot be renamed)\n",
                  "Ended because a file the server took cannot be renamed.", "73 fm QQ0ZZX");
    if (asked.hang_up) hang_up();
}

// How long the run has waited for the server's status: from the loop's
// start or the link's end, anew at each status heard; none while a link is
// tried or up. Shown in the status area only: nothing goes to the link.
std::optional<std::uint32_t> waiting_since;
void show_waiting() {
    const bool heard = event == event_bbstat || event == event_open || event == event_full;
    if (state != state_disconnected && state != state_bbstat)
        waiting_since.reset();
    else if (!waiting_since || heard)
        waiting_since = ElapsedTime();
    DspWaiting(waiting_since);
}

// The connection state machine: the link events in any state, then by state.
void act_on_event() {
    if (event == event_connected) return link_connected();
    if (event == event_disconnected) return link_disconnected();

    switch (state) {
        case state_disconnected:
            switch (event) {
                case event_bbstat: enter_state(state_bbstat); break;
                case event_open: connection_attempt(); break;
                case event_full: break;
                default: end_of_work_check(); break;
            }
            break;
        case state_bbstat:
            switch (event) {
                case event_open: connection_attempt(); break;
                case event_full: enter_state(state_disconnected); break;
                default: break;
            }
            break;
        case state_connecting:
            // After two withdrawals in a row the attempt is let run until
            // the controller says whether the link came up.
            if ((event == event_open || event == event_full) && withdrawals < most_withdrawals) {
                ++withdrawals;
                hang_up();
            }
            break;
        case state_disconnecting:
            if (event == event_bbstat) enter_state(state_disconnected);
            break;
        case state_connected:
            look_for_progress();
            upload_step();
            break;
    }
}

}  // namespace

State loop_state() { return state; }
Event loop_event() { return event; }
std::uint16_t loop_prev_event() { return prev_event; }
std::int32_t loop_tx_timeout() { return tx_timeout; }
bool loop_sat_heard() { return sat_heard != 0; }
bool loop_may_rest() { return !pass_was_busy; }

void loop_test_set_state(State s) { state = s; }
void loop_test_first_attempt(bool due) { first_time = due ? 'Y' : 'N'; }
void loop_test_inactivity(bool heard, std::int32_t deadline) {
    sat_heard = heard ? 'Y' : 0;
    tx_timeout = deadline;
}

void mainloop_attach(Link* the_link) { link = the_link; }

void enter_state(State next) {
    // The operator sees the new state with the fields as they stand.
    if (next != state) console_refresh();
    state = next;
}

void hang_up() {
    disconnect();
    enter_state(state_disconnecting);
}

void mainloop_reset() {
    state = state_disconnected;
    event = event_none;
    prev_event = 0;
    tx_timeout = 0;
    sat_heard = 0;
    first_time = 'Y';
    KbData = 0;
    withdrawals = 0;
    links_without_progress = 0;
    link_progress = Progress::no_link;
    taken_at_go.reset();
    shutdown_signal = 0;
    pass_was_busy = false;
    waiting_since.reset();
    arrival = Arrival{};
    response = Response{};
}

void MainPass() {
    pass_was_busy = false;
    const std::uint64_t queued_before = link->bytes_queued();

    if (event != event_none) {
        // A link up or down is no news of the server: a link that resets
        // itself would otherwise hold the limit off for ever.
        if (event != event_connected && event != event_disconnected)
            tx_timeout = deadline_in(inactivity_ms);
        prev_event = static_cast<std::uint16_t>(event);
    }
    if (sat_heard && deadline_passed(ElapsedTime(), tx_timeout)) {
        shut_down("Program timed out.(tx_timeout)\n", "Program timed out.",
                  "Program timed out. 73 fm QQ0ZZX");
    }
    event = event_none;
    if (first_time == 'Y') {
        event = event_open;
        first_time = 'N';
    }
    DspComSts();
    if (shutdown_signal)
        shut_down("***** End of Program (signal)\n", ended_by_signal(shutdown_signal),
                  "73 fm QQ0ZZX");
    keyboard();
    wait_for_cts();
    if (link->poll(arrival)) pass_was_busy = true;
    take_arrival();
    DspComSts();
    act_on_event();
    show_waiting();

    if (event != event_none || link->bytes_queued() != queued_before) pass_was_busy = true;
}

std::uint32_t loop_rest_ms() {
    const std::uint32_t now = ElapsedTime();
    std::uint32_t rest = longest_rest_ms;
    const auto until = [&](std::optional<std::int32_t> deadline) {
        if (deadline) rest = std::min(rest, ms_until_passed(now, *deadline));
    };
    if (sat_heard) until(tx_timeout);
    if (state == state_connected) until(upload_deadline());
    if (state == state_disconnected) until(folder_next_look());
    if (waiting_since) until(waiting_next_due(*waiting_since));
    if (const auto held = console_held_ms()) rest = std::min(rest, *held);
    return rest;
}

void MainLoop() {
    for (;;) {
        MainPass();
        if (!pass_was_busy) link->idle(loop_rest_ms());
    }
}

void TncLost(const std::string& why) {
    end_for_tnc("ERROR: Lost the TNC on " + serial_device_path() + ": " + why);
}

void disconnect() { link->disconnect(); }

}  // namespace qorval
