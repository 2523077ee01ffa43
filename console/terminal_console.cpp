// SPDX-License-Identifier: MIT
#include "console/terminal_console.h"

namespace qorval {

// Prefers the curses screen and falls back to plain lines when it cannot open.
TerminalConsole::TerminalConsole(std::FILE* out) : out_(out), plain_(out), active_(&screen_) {}

bool TerminalConsole::open(std::string& why) {
    if (screen_.open(why)) return true;
    active_ = &plain_;
    std::fprintf(out_, "%s Writing plain lines.\n", why.c_str());
    std::fflush(out_);
    // The reason is already printed; from here why belongs to the plain console.
    why.clear();
    return plain_.open(why);
}

}  // namespace qorval
