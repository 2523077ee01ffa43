// SPDX-License-Identifier: MIT
#include "ftl0/run_files.h"

#include <charconv>
#include <cstdio>
#include <unordered_map>

#include "console/console.h"
#include "core/log.h"
#include "core/text.h"

namespace qorval {

namespace {

// Keeps one record per file of the run and turns the records into the closing report. A request
// either finds a file by its present name or appends a record, and makes it current; the later
// steps then update that current record. Records are never removed singly, so the indexes held in
// `current` and `by_name` stay valid until the reset, while pointers may not survive an append.
std::vector<RunFile> files;
// The file the engine works on, as an index into `files`.
std::optional<std::size_t> current;
// Each file by the name it has now, so that a request finds a file followed
// under its name without a walk of every file the run has seen.
std::unordered_map<std::string, std::size_t> by_name;

RunFile* current_file() { return current ? &files[*current] : nullptr; }

// The current file is now called `name`.
void rename_current(const std::string& name) {
    // The caller must have checked that a current file exists.
    RunFile& f = files[*current];
    if (f.name == name) return;
    // emplace below leaves an existing entry alone, so this name may belong to another record;
    // only an entry pointing at the current file may go.
    const auto it = by_name.find(f.name);
    if (it != by_name.end() && it->second == *current) by_name.erase(it);
    f.name = name;
    by_name.emplace(name, *current);
}

void append_number(std::string& line, std::uint64_t n) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    line.append(digits, end);
}

const char* outcome_words(FileOutcome outcome) {
    switch (outcome) {
        case FileOutcome::unfinished: return "unfinished";
        case FileOutcome::accepted: return "accepted";
        case FileOutcome::already_uploaded: return "already on the server";
        case FileOutcome::refused: return "refused";
    }
    return "";
}

}  // namespace

// All three go together, since an index kept from the old list would point at nothing or at a
// wrong file.
void run_files_reset() {
    files.clear();
    by_name.clear();
    current.reset();
}

void file_requested(const std::string& name, std::uint64_t length) {
    if (const auto it = by_name.find(name); it != by_name.end()) {
        current = it->second;
        // Only the length is refreshed; server number, outcome and byte count carry over from the
        // earlier request.
        files[it->second].length = length;
        return;
    }
    files.push_back(RunFile{name, name, std::nullopt, FileOutcome::unfinished, {}, length, 0});
    current = files.size() - 1;
    by_name.emplace(name, *current);
}

void file_numbered(std::uint32_t server_no) {
    if (RunFile* f = current_file()) f->server_no = server_no;
}

void file_renamed(const std::string& name) {
    if (current) rename_current(name);
}

void file_on_server(std::uint64_t bytes) {
    if (RunFile* f = current_file()) f->on_server = bytes;
}

const RunFile* file_ended(FileOutcome outcome, const std::string& name, std::string reason) {
    RunFile* f = current_file();
    if (!f) return nullptr;
    f->outcome = outcome;
    rename_current(name);
    // The final outcome overrides the running count: a 1234-byte file shows 1234 once accepted or
    // already there, 0 once refused. `f` is still valid here because renaming does not touch the
    // vector's size.
    f->on_server = outcome == FileOutcome::refused ? 0 : f->length;
    f->reason = std::move(reason);
    return f;
}

const std::vector<RunFile>& run_files() { return files; }

std::string run_file_line(const RunFile& f) {
    // One line for every file of the run: made in place.
    std::string line;
    line.reserve(128);
    line += shown_value(f.local_name);
    line += ": ";
    // Tests whether a number was given, not its value; 257 is shown as 101.
    if (f.server_no) {
        line += "file ";
        line += hex_upper(*f.server_no);
    } else {
        line += "no file number";
    }
    line += ", ";
    line += outcome_words(f.outcome);
    if (!f.reason.empty()) {
        line += ": ";
        line += f.reason;
    }
    line += ", ";
    append_number(line, f.on_server);
    line += " of ";
    append_number(line, f.length);
    line += " bytes on the server";
    if (f.name != f.local_name) {
        line += ", now ";
        line += shown_value(f.name);
    }
    return line;
}

std::vector<std::string> report_run_files() {
    std::vector<std::string> lines;
    // Returns before the heading, so a run without requests reports nothing.
    if (files.empty()) return lines;
    lines.push_back("Files of this run:");
    for (const RunFile& f : files) lines.push_back(run_file_line(f));
    for (const std::string& line : lines) {
        // Without a console the lines still reach the log and the caller.
        if (con) con->write_text(line + "\r\n");
        log_entry(line);
    }
    return lines;
}

}  // namespace qorval
