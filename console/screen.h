// The screen of the program: the banner, the window of rows 12 to 25, the
// two status fields drawn in place at the window's top right, the waiting
// dots, and the operator's F8 and F9 reports.
//
// The status fields run for every byte sent, so they are cheap when nothing
// changed: a field's text is made again only when its value changed, and
// drawing the same text over the same cells shows nothing new on the
// console (which brings the terminal up to date by itself, see
// console/console.h). Each field is drawn with blanks up to column 80, and
// the columns a longer text took before are blanked too, so a shorter text
// leaves nothing of a longer one behind.
#pragma once

#include <cstdint>

namespace qorval {

// Clears the screen to light grey on blue, writes the banner rows and sets
// the window of rows 12 to 25.
void draw_banner();

void DspComSts();
void DspBytesUploaded(std::uint32_t bytes);
void delaydot(std::uint16_t milliseconds);
// A progress mark: shows `mark` and wipes the row once the cursor reaches
// column 79.
void progress_mark(const char* mark);
void PrtComSts();
void PrintEvent(const char* OldNew, int event);
void PrintState(const char* OldNew, int state);
void PrintUlState(const char* OldNew, int ul_state);

}  // namespace qorval
