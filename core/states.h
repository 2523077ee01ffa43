// SPDX-License-Identifier: MIT
// The shared state types of the program: the connection state, the upload
// state and the one event of a main-loop pass. Their numeric values appear in
// the F9 report and the debug trace, so they are fixed here, and so are the
// names the F9 report gives them (null for a value without a name).
#pragma once

namespace qorval {

enum State : int {
    state_disconnected = 0,
    state_bbstat = 1,
    state_connecting = 2,
    state_disconnecting = 3,
    state_connected = 4,
};

enum UlState : int {
    ul_uninit = 0,
    ul_cmd_ok = 1,
    ul_wait = 2,
    ul_data = 3,
    ul_end = 4,
};

enum Event : int {
    event_none = 0,
    event_bbstat = 1,
    event_open = 2,
    event_full = 3,
    event_connected = 4,
    event_disconnected = 5,
    event_login_resp = 6,
    event_ul_go_resp = 7,
    event_ul_error_resp = 8,
    event_ul_nak_resp = 9,
    event_ul_ack_resp = 10,
};

const char* state_name(int state);
const char* ul_state_name(int ul_state);
const char* event_name(int event);  // null for event_none too

}  // namespace qorval
