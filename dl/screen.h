// SPDX-License-Identifier: MIT
// The download station's screen, on the console qorval uses (console/):
// the banner, then five rows drawn in place (the server heard or not and
// its PB status with who is on it; the directory, headers held of those
// known; the file being received with a progress bar, held of its size and
// the holes left; the frames heard and the requests sent), and below them
// a window where notes scroll. A row is written only when its text changed.
//
// On a console without cursor addressing (a service's journal, a pipe) the
// rows are one plain line, printed when it changed and at most every 10 s;
// notes are lines of their own. With no console (--quiet) nothing is shown;
// the log has the notes either way.
#pragma once

#include <cstdint>
#include <string>

#include "dl/station.h"

namespace qorval::dl {

// "[#####-----]" of `width` cells for `part` of `whole`.
std::string progress_bar(std::uint64_t part, std::uint64_t whole, int width);
// The rows as text, for either console.
std::string pb_row(const StationView& v);
std::string directory_row(const StationView& v);
std::string file_row(const StationView& v);
std::string counts_row(const StationView& v);

class Screen {
public:
    // Draws the banner (no console: nothing).
    void open(const std::string& place, const std::string& mycall, const std::string& server);
    void show(const StationView& v, std::uint32_t now_ms);
    // A note: in the window, and in the log.
    void note(const std::string& text);

private:
    std::string rows_[4];
    std::string plain_;
    std::uint32_t plain_at_ = 0;
    bool plain_shown_ = false;
};

}  // namespace qorval::dl
