// SPDX-License-Identifier: MIT
// The screen of the program: the banner, the window of rows 12 to 25, the
// two status fields drawn in place at the window's top right, the waiting
// dots, the operator's F9 report, the byte dumps of the trace, the
// time-out of every bounded wait and the line that ends a run when the
// controller fails.
//
// The status fields run for every byte sent, so they are cheap when nothing
// changed: a field's text is made again only when its value changed, and
// written to the console only when it changed or the console's cells no
// longer show it (the console brings the terminal up to date by itself, see
// console/console.h). Each field is drawn with blanks up to column 80, and
// the columns a longer text took before are blanked too, so a shorter text
// leaves nothing of a longer one behind. The status field shows the link's
// lines and the controller's free count; it reads them from the source the
// entry sets once the link is chosen. A third field shows how long the run
// has waited for the server's status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/link.h"

namespace qorval {

struct ComStatus {
    LineStatus lines;
    int free_count = 0;
    // A soundcard TNC's frames outstanding on its link, shown instead of the
    // lines and the free count; -1 for the serial line.
    int outstanding = -1;
    // A KISS TNC: the retries of the AX.25 link now going on, shown with its
    // frames outstanding and DCD (the link up); -1 for the other links.
    int retries = -1;
};
void set_com_status_source(ComStatus (*source)());

// Clears the screen to light grey on blue, writes the banner rows and sets
// the window of rows 12 to 25. The title names the link the run uses.
void draw_banner(const char* link = "a TNC in host mode");

void DspComSts();
void DspBytesUploaded(std::uint32_t bytes);
// The wait for the server's status, begun at `since` (none: not waiting),
// in the third row of the status area: "waiting <1 min", then "waiting 12
// min", looked at once a second at most (a field scrolled away comes back
// within the second). Printed as lines, a line "Waiting for the server's
// status: 12 min." for each whole minute. Nothing of it reaches the link.
void DspWaiting(std::optional<std::uint32_t> since);
// When the wait begun at `since` next shows something new (a deadline on
// the program's clock: its next whole minute): the loop's rest ends there.
std::int32_t waiting_next_due(std::uint32_t since);
void delaydot(std::uint16_t milliseconds);
// A progress mark: shows `mark` and wipes the row once the cursor reaches
// column 79.
void progress_mark(const char* mark);
void PrintEvent(const char* OldNew, int event);
void PrintState(const char* OldNew, int state);
void PrintUlState(const char* OldNew, int ul_state);

// One byte as the dumps show it, to the console and (debug only) the trace:
// " A-41" for printable bytes, " \xFE-CR", " \xFE-LF", " \xFE-07" otherwise.
void dump_byte(std::uint8_t b);

// Ends the run for the controller's sake: the run's files first (the
// summary), then `text` in blinking light red with a bell, also as the
// log's last entry, where whoever finds the station the next day reads why,
// and as the run's last words; exit code 2.
[[noreturn]] void end_for_tnc(const std::string& text);

// The closing message of an orderly end, the last words of the run: on a
// cleared window, and printed as lines after the reason the log ends with,
// so the terminal says why the run ended just before it.
void show_farewell(const char* farewell);

// The guard of every bounded wait: once the clock has passed `timeout`,
// ends the run with the time-out message (end_for_tnc).
void ChkTimeOut(std::int32_t timeout, const char* routine);

}  // namespace qorval
