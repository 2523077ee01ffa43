// SPDX-License-Identifier: MIT
// The station's state on disk, in the station folder (where qorval-dl
// starts), kept so that a run killed at any moment loses nothing it had
// flushed and never takes a file for complete that is not.
//
// Every saved state (the directory, the user's choices, what a partial file
// holds) is written whole or not at all: a new file beside the old one,
// written and synced, renamed over it, and the folder synced. Its bytes are
// wrapped in an envelope (a mark naming what it is, the length, a CRC-32 of
// the rest) so that a file torn or damaged by other means is refused on
// load instead of half read; the caller then starts that part afresh.
//
// A file being received keeps its bytes in a sparse file of its own
// (`<HEX>.part`, written where each frame says) and what it holds in a
// saved state beside it (`<HEX>.held`). The data are synced before the state
// that claims them is saved, so a state never claims bytes the disk may not
// have.
//
// A file complete and checked is written twice: the whole PACSAT file under
// its server number (`<HEX>.PFS`), and its body under the name its header
// gives, made safe (safe_body_name) and never over an existing file: a
// second file of the same name gets "-1", "-2"... before its extension.
// Compressed bodies are kept as they came, their name ending as the
// compression's does (".zip", ".arc", ".gz").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorval::dl {

// The names of the station's own files.
inline constexpr const char* directory_file = "qorval-dl.dir";
inline constexpr const char* choices_file = "qorval-dl.sel";
std::string part_name(std::uint32_t file_id);    // "<HEX>.part"
std::string held_name(std::uint32_t file_id);    // "<HEX>.held"
std::string pacsat_name(std::uint32_t file_id);  // "<HEX>.PFS"

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// Writes `payload` in its envelope (`mark`: four letters naming the kind of
// state) to `name`, whole or not at all. False with the operating system's
// reason in `why`.
bool save_state(const std::string& name, const char mark[4], std::span<const std::uint8_t> payload,
                std::string& why);
// The payload of a state saved under `mark`; nothing when the file is
// missing, torn, of another mark or damaged.
std::optional<std::vector<std::uint8_t>> load_state(const std::string& name, const char mark[4]);

// A whole file's bytes; nothing when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& name);

// Whether a file of that name is there (of any kind).
bool access_exists(const std::string& name);

// Writes `bytes` to `name`, whole or not at all (a new file synced and renamed
// over it).
bool write_whole(const std::string& name, std::span<const std::uint8_t> bytes, std::string& why);

// The bytes of a file being received, in its sparse file.
class PartFile {
public:
    PartFile() = default;
    ~PartFile() { close(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    bool open(std::uint32_t file_id, std::string& why);
    void close();
    bool is_open() const { return fd_ >= 0; }
    std::uint32_t file_id() const { return id_; }
    bool write_at(std::uint32_t offset, std::span<const std::uint8_t> bytes, std::string& why);
    // Reads [offset, offset + n); false when the file has fewer bytes.
    bool read_at(std::uint32_t offset, std::uint8_t* out, std::size_t n) const;
    // Reads what of [offset, offset + n) the file has: how many bytes, up to
    // its end; nothing when the OS cannot read it.
    std::optional<std::size_t> read_upto(std::uint32_t offset, std::uint8_t* out,
                                         std::size_t n) const;
    // The data written so far on the disk (before their state is saved).
    bool sync(std::string& why);
    // Empties the file (its bytes failed their checksums).
    bool clear(std::string& why);
    // The whole file's bytes [0, size).
    std::optional<std::vector<std::uint8_t>> read_all(std::uint32_t size) const;

private:
    int fd_ = -1;
    std::uint32_t id_ = 0;
};

// The body's file name from the name a header gives (`given`, the user file
// name, or else the DOS name and extension joined by a dot): every path
// separator, control byte, DEL and byte outside ASCII becomes '_', leading
// dots and blanks and trailing blanks and dots go, at most 64 bytes are
// kept (the extension kept where it fits), and a body compressed with
// `compression` (1 PKARC, 2 PKZIP, 3 gzip) ends in that compression's
// extension. An empty result names the file by its number: "<HEX>.BIN"
// (or the compression's extension).
inline constexpr std::size_t body_name_most = 64;
std::string safe_body_name(std::string_view given, std::uint8_t compression, std::uint32_t file_id);

// Writes `body` under `name`, or `name` with "-1", "-2"... before its
// extension when a file of that name exists with other bytes (at most 999
// tries); a file of that name that already holds exactly `body` is taken as
// this body written before (a run killed between the two writes). The name
// used in `placed`; false with the reason in `why`.
bool place_body(const std::string& name, std::span<const std::uint8_t> body, std::string& placed,
                std::string& why);

// Removes the files of a partial file (after it completed, or on a skip).
void remove_partial(std::uint32_t file_id);

}  // namespace qorval::dl
