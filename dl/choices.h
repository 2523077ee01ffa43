// SPDX-License-Identifier: MIT
// What the station is to fetch and what has become of it, kept on disk
// (qorval-dl.sel) across runs: the files the user asked for with `get`, in
// the order asked (fetched before any other), those refused with `skip`,
// those written out complete, and those the server said it no longer has
// (NO -2), which are never asked for again.
//
// The default beside the user's choices: a file addressed to our call or to
// ALL, of at most DLMAXSIZE kilobytes, is wanted (wanted_by_default).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ftl0/pfh.h"

namespace qorval::dl {

struct Choices {
    std::vector<std::uint32_t> get;  // in the order the user chose them
    std::set<std::uint32_t> skip;
    std::set<std::uint32_t> done;  // written out complete
    std::set<std::uint32_t> gone;  // NO -2: the server has it no more
    // When the server last answered a request for the newest files (the
    // hole above the newest file), calendar seconds; 0: never.
    std::uint32_t directory_filled = 0;

    void choose_get(std::uint32_t file_id);
    void choose_skip(std::uint32_t file_id);
    // Forgets a file that left the directory.
    void forget(std::uint32_t file_id);

    // Reads qorval-dl.sel; a missing or damaged one leaves no choices (and
    // says so in `problem` when damaged).
    void load(std::string& problem);
    bool save(std::string& why) const;
};

// To our call (any SSID) or to ALL, and no larger than `max_bytes`.
bool wanted_by_default(const PfhHeader& header, const std::string& mycall, std::uint32_t max_bytes);

}  // namespace qorval::dl
