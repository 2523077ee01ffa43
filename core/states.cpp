// SPDX-License-Identifier: MIT
#include "core/states.h"

#include <iterator>

namespace qorval {

namespace {

// Turns state, upload state and event numbers into fixed names by indexing a table with the value,
// so each table must keep its enum's order. The range check is shared here: a negative value or
// one past the table gives null instead of a read outside it.
template <std::size_t N>
const char* name_in(const char* const (&names)[N], int value) {
    return value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : nullptr;
}

}  // namespace

const char* state_name(int state) {
    static const char* const names[] = {"DISCONNECTED", "BBSTAT received", "CONNECTING",
                                        "DISCONNECTING", "CONNECTED"};
    return name_in(names, state);
}

const char* ul_state_name(int ul_state) {
    static const char* const names[] = {"UNINIT", "CMD_OK", "WAIT", "DATA", "END"};
    return name_in(names, ul_state);
}

const char* event_name(int event) {
    // The null in front keeps BBSTAT at index 1.
    static const char* const names[] = {nullptr,      "BBSTAT",       "OPEN",       "FULL",
                                        "CONNECTED",  "DISCONNECTED", "LOGIN_RESP", "GO_RESP",
                                        "ERROR_RESP", "NAK_RESP",     "ACK_RESP"};
    return name_in(names, event);
}

}  // namespace qorval
