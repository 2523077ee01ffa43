// SPDX-License-Identifier: MIT
// The files of this run: what became of each file the upload engine asked
// the server for. A file is known by the name it had when it was first
// requested in this run and is followed through its renames (to the server's
// number while unfinished, to .UL or .XUL at its end), so that the operator
// can pair HELLO.out with 101.UL. The engine reports each step as it
// happens; at the end of the run report_run_files shows the list on the
// screen and writes it to the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorval {

enum class FileOutcome {
    unfinished,        // still waiting (under its server number once it has one)
    accepted,          // the server acknowledged it
    already_uploaded,  // the server had it already
    refused,           // the server refused it; `reason` says why
};

struct RunFile {
    std::string local_name;  // when first requested in this run
    std::string name;        // what it is called now
    std::optional<std::uint32_t> server_no;
    FileOutcome outcome = FileOutcome::unfinished;
    std::string reason;        // the server's error text and code, when refused
    std::uint64_t length = 0;  // bytes of the file
    // What the server holds of it as far as the run knows: the offset it
    // named plus what the link took, all once accepted, none when refused.
    std::uint64_t on_server = 0;
};

void run_files_reset();

// The engine asks the server for `name` of `length` bytes: a file followed
// under that name goes on (a continued upload), any other becomes the
// current file.
void file_requested(const std::string& name, std::uint64_t length);
// Steps of the current file; ignored while no file was requested.
void file_numbered(std::uint32_t server_no);
void file_renamed(const std::string& name);
void file_on_server(std::uint64_t bytes);
// The current file has reached its end under `name`; returns its record
// (null while no file was requested).
const RunFile* file_ended(FileOutcome outcome, const std::string& name, std::string reason = {});

const std::vector<RunFile>& run_files();

// "HELLO.out: file 101, accepted, 1234 of 1234 bytes on the server, now 101.UL"
std::string run_file_line(const RunFile& file);

// The list under the heading "Files of this run:" in the window and in the
// log (each line with the time prefix); returns the lines, heading first.
// Nothing when no file was requested.
std::vector<std::string> report_run_files();

}  // namespace qorval
