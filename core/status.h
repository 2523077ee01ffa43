// SPDX-License-Identifier: MIT
// The server's status broadcast, read the same way whatever link heard it.
// A PACSAT server says in its status whether it takes uploads ("Open") or
// not ("Full") and lists the stations it is serving: "Open: A QQ7DEF
// QQ1ABC". Servers word it "Open " or, more recently, "Open:".
//
// read_status takes the status text from the broadcast's marker on (the
// host-mode controller passes ">BBSTAT:Open: A QQ1ABC" as text, a soundcard
// TNC gives "Open: A QQ1ABC" as the information of a UI frame to BBSTAT) and
// decides from it alone; which server sent it is the link's to know.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorval {

enum class ServerVerdict {
    neither,  // the server's status, saying neither Open nor Full
    open,     // open, and this station is not listed: connect
    full,     // full, or open but already serving this station: wait
};

struct StatusBroadcast {
    ServerVerdict verdict = ServerVerdict::neither;
    // The calls listed after the Open or Full word (words holding both a
    // letter and a digit), in their order.
    std::vector<std::string> stations;
};

// `mycall` counts as listed wherever it stands in the text, also inside a
// longer call: the status has always been read so.
StatusBroadcast read_status(std::string_view text, std::string_view mycall);

}  // namespace qorval
