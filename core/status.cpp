// SPDX-License-Identifier: MIT
#include "core/status.h"

#include <cctype>

namespace qorval {

namespace {

// Judges a status text by plain substring searches and then collects the calls it lists.
// read_status picks the verdict first, with Open tested before Full, so a text holding both is
// judged by Open; only a verdict other than neither goes on to listed_calls.
bool holds(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

bool looks_like_call(std::string_view word) {
    bool letter = false, digit = false;
    for (char c : word) {
        letter = letter || std::isalpha(static_cast<unsigned char>(c));
        digit = digit || std::isdigit(static_cast<unsigned char>(c));
    }
    return letter && digit;
}

// The calls after the first "Open" or "Full" word of the text.
std::vector<std::string> listed_calls(std::string_view text) {
    // npos is the largest size_t, so the minimum is the earlier word found, and npos only when
    // both are missing.
    std::size_t at = std::min(text.find("Open"), text.find("Full"));
    std::vector<std::string> calls;
    if (at == std::string_view::npos) return calls;
    text.remove_prefix(at + 4);
    while (!text.empty()) {
        std::size_t begin = 0;
        // From ": A QQ7DEF" the colon and space are skipped, "A" is dropped for want of a digit,
        // and QQ7DEF is kept.
        while (begin < text.size() && (text[begin] == ' ' || text[begin] == ':' ||
                                       text[begin] == '\r' || text[begin] == '\n'))
            ++begin;
        std::size_t end = begin;
        while (end < text.size() && text[end] != ' ' && text[end] != '\r' && text[end] != '\n')
            ++end;
        std::string_view word = text.substr(begin, end - begin);
        if (looks_like_call(word)) calls.emplace_back(word);
        // end is at least 1 here, by a separator or a word, so the loop always finishes.
        text.remove_prefix(end);
    }
    return calls;
}

}  // namespace

StatusBroadcast read_status(std::string_view text, std::string_view mycall) {
    StatusBroadcast status;
    if (holds(text, "Open ") || holds(text, "Open:")) {
        // Already listed: as good as full for this station.
        status.verdict = holds(text, mycall) ? ServerVerdict::full : ServerVerdict::open;
    } else if (holds(text, "Full ") || holds(text, "Full:")) {
        status.verdict = ServerVerdict::full;
    }
    if (status.verdict != ServerVerdict::neither) status.stations = listed_calls(text);
    return status;
}

}  // namespace qorval
