// SPDX-License-Identifier: MIT
// The simulated satellite's directory: the files its broadcasts carry, made
// from the files it holds (each upload once acknowledged, and files put on
// board before a run).
//
// A file joins the directory as a real server takes it in: its header gets
// the server's file number (item 01) and an upload time (item 12) later
// than every file already there (now, or the newest time + 1), and its
// header checksum is worked out again. The file as broadcast is kept beside
// the upload, as NO.bc (NO in upper-case hexadecimal), so the upload stays
// as the station sent it and a restarted simulator finds the same directory
// with the same times. A file whose header a strict server would refuse is
// not listed. A file expires at its expire time, or a set age after its
// upload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace qorval::sim {

struct ListedFile {
    std::uint32_t id = 0;
    std::uint32_t upload_time = 0;
    std::uint32_t size = 0;           // header and body
    std::uint32_t header_length = 0;  // the body's offset
    std::uint32_t expire_time = 0;    // 0: counted from the upload time
};

class BroadcastFiles {
public:
    explicit BroadcastFiles(std::filesystem::path dir);

    // Reads the directory kept in the folder, then takes in every finished
    // upload (NO.done) not yet in it. Lines for the log of what it could not
    // take.
    std::vector<std::string> load(std::uint32_t now_s);
    // The upload NO.done joins the directory; "" or why it cannot.
    std::string add(std::uint32_t no, std::uint32_t now_s);

    // Files past their expire time, or uploaded more than max_age_s ago,
    // leave the directory and the folder (their upload too), as the
    // server's upkeep deletes them; their numbers.
    std::vector<std::uint32_t> expire(std::uint32_t now_s, std::uint32_t max_age_s);

    // Oldest upload time first.
    const std::vector<ListedFile>& by_time() const { return files_; }
    // Its place in by_time(), or by_time().size() when it is not listed.
    std::size_t find(std::uint32_t id) const;
    // Up to n bytes of the file as broadcast from `offset`; empty at or past
    // its end or when it cannot be read.
    std::vector<std::uint8_t> read(const ListedFile& file, std::uint32_t offset,
                                   std::size_t n) const;

private:
    std::filesystem::path dir_;
    std::vector<ListedFile> files_;
    std::unordered_map<std::uint32_t, std::size_t> place_;  // id: its place in files_
    // The file last read stays open: a file goes out frame after frame.
    mutable std::ifstream open_;
    mutable std::uint32_t open_id_ = 0;

    std::string take(const std::filesystem::path& served, std::uint32_t no);
    void changed();
};

}  // namespace qorval::sim
