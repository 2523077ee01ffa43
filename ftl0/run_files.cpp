// SPDX-License-Identifier: MIT
#include "ftl0/run_files.h"

#include <cstdio>

#include "console/console.h"
#include "core/log.h"
#include "core/text.h"

namespace qorval {

namespace {

std::vector<RunFile> files;
// The file the engine works on, as an index into `files`.
std::optional<std::size_t> current;

RunFile* current_file() { return current ? &files[*current] : nullptr; }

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

void run_files_reset() {
    files.clear();
    current.reset();
}

void file_requested(const std::string& name, std::uint64_t length) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].name == name) {
            current = i;
            files[i].length = length;
            return;
        }
    }
    files.push_back(RunFile{name, name, std::nullopt, FileOutcome::unfinished, {}, length, 0});
    current = files.size() - 1;
}

void file_numbered(std::uint32_t server_no) {
    if (RunFile* f = current_file()) f->server_no = server_no;
}

void file_renamed(const std::string& name) {
    if (RunFile* f = current_file()) f->name = name;
}

void file_on_server(std::uint64_t bytes) {
    if (RunFile* f = current_file()) f->on_server = bytes;
}

const RunFile* file_ended(FileOutcome outcome, const std::string& name, std::string reason) {
    RunFile* f = current_file();
    if (!f) return nullptr;
    f->outcome = outcome;
    f->name = name;
    f->on_server = outcome == FileOutcome::refused ? 0 : f->length;
    f->reason = std::move(reason);
    return f;
}

const std::vector<RunFile>& run_files() { return files; }

std::string run_file_line(const RunFile& f) {
    std::string line = shown_value(f.local_name) + ": ";
    if (f.server_no) {
        line += "file " + hex_upper(*f.server_no);
    } else {
        line += "no file number";
    }
    line += std::string(", ") + outcome_words(f.outcome);
    if (!f.reason.empty()) line += ": " + f.reason;
    line += ", " + std::to_string(f.on_server) + " of " + std::to_string(f.length) +
            " bytes on the server";
    if (f.name != f.local_name) line += ", now " + shown_value(f.name);
    return line;
}

std::vector<std::string> report_run_files() {
    std::vector<std::string> lines;
    if (files.empty()) return lines;
    lines.push_back("Files of this run:");
    for (const RunFile& f : files) lines.push_back(run_file_line(f));
    for (const std::string& line : lines) {
        if (con) con->write_text(line + "\r\n");
        log_entry(line);
    }
    return lines;
}

}  // namespace qorval
