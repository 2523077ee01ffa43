// SPDX-License-Identifier: MIT
// The entry of qorval-dl, the download station beside qorval. Started in
// the station folder, it reads QORVAL.CFG (MYCALL, BBSCALL, BCASTCALL, KISS
// or AGW with their settings, DLMAXSIZE, DLHEARD, DLKEEP) and then:
//
//   qorval-dl [--quiet]        hears the server, asks for what it lacks,
//                              until Esc or a signal
//   qorval-dl list             prints the directory held
//   qorval-dl get NUMBER...    fetch these (hexadecimal server numbers), first
//   qorval-dl skip NUMBER...   never fetch these
//
// Usage errors (an unknown switch or command, a number that is none) are
// named and exit 1 before anything else happens, and so does a bad setting;
// the TNC unreachable exits 1 too, a TNC lost while running 2. The folder
// is held by a lock for the run (and for get and skip, which change the
// choices a run would save over): a second one in the same folder says who
// holds it and exits 1. An orderly end (Esc, SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) saves everything and exits 0; the log qorval-dl.log has the
// notes of the run and its reason last.
//
// dl_main runs it over the platform given: the clock, the console (none:
// --quiet), and for tests the KISS line or the AGW dialer of an in-process
// world.
#pragma once

#include <cstdio>

namespace qorval {
class Clock;
class Console;
namespace agw {
class Dialer;
}
namespace kiss {
class Line;
}
}  // namespace qorval

namespace qorval::dl {

struct Platform {
    Clock* clock;
    Console* console;  // null: none even without --quiet
    std::FILE* out;    // messages before the screen, and list's output
    std::FILE* err = nullptr;
    kiss::Line* kiss_line = nullptr;  // null: the device or TCP of QORVAL.CFG
    agw::Dialer* dialer = nullptr;    // null: TCP
};

int dl_main(int argc, char** argv, Platform& platform);

}  // namespace qorval::dl
