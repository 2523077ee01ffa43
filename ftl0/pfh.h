// SPDX-License-Identifier: MIT
// The PACSAT File Header that servers want in front of every uploaded file.
//
// A header is the magic bytes AA 55, then items (16-bit id, 8-bit length,
// data; integers little-endian), ended by the three bytes 00 00 00. The
// mandatory items 01-0B come first, in ascending order and each of a fixed
// size; the extended items 10-18 follow, all of them or none; optional items
// (title and the like) may follow in any order.
//
// pfh_build puts a header with the mandatory and extended items (and a title
// when one is given) in front of a body, checksums computed; the file-name
// items carry the DOS form of the message's name (pfh_dos_name). pfh_check
// reads an existing file and lists what a strict server would object to;
// every problem is one of a closed set and has a readable text. pfh_show
// gives each item of a header as a line of text. pfh_read_header reads the
// fields a downloading station needs from a header it received, and
// pfh_sum is the sum both checksums take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qorval {

inline constexpr std::uint8_t PFH_MAGIC0 = 0xAA;
inline constexpr std::uint8_t PFH_MAGIC1 = 0x55;
// A server looks no further than this for the end of the header.
inline constexpr std::size_t PFH_MAX_HEADER = 2048;
inline constexpr std::uint8_t PFH_TYPE_ASCII = 0;

struct PfhFields {
    std::string file_name;    // items 02 and 03: at most 8 and 3 characters,
    std::string file_ext;     // blank-padded; blank when empty
    std::string source;       // the author's address, e.g. "QQ1ABC" (item 10)
    std::string destination;  // e.g. "ALL" or "QQ2XYZ" (item 14)
    std::string title;        // item 22, left out when empty
    std::uint8_t file_type = PFH_TYPE_ASCII;
    // Item 05, seconds since 1970; 0 lets the server set it.
    std::uint32_t create_time = 0;
};

// The file-name items for a file called `path`: the base name and the
// extension, upper-cased and cut to 8 and 3 characters; characters other
// than letters, digits, '-' and '_' become '_'. "notes/hello.txt" gives
// HELLO and TXT.
void pfh_dos_name(const std::string& path, PfhFields& fields);

// Builds header + body into `file`. Returns "" on success, or why the fields
// cannot go into a header (a text longer than an item can carry, a source
// whose callsign does not fit the 6-byte uploader item).
std::string pfh_build(const PfhFields& fields, std::span<const std::uint8_t> body,
                      std::vector<std::uint8_t>& file);

enum class PfhProblem {
    no_magic,         // the file does not begin with AA 55
    no_end,           // no end mark within the first 2048 bytes (or the file ends first)
    missing_item,     // a mandatory (or, when any is present, an extended) item is absent
    duplicate_item,   // an item of the mandatory or extended set appears twice
    out_of_order,     // mandatory or extended items not in ascending order
    item_size,        // a fixed-size item of the wrong length
    body_offset,      // body_offset is not the length of the header
    file_size,        // file_size is not the length of the file
    header_checksum,  // the header's bytes do not sum to header_checksum
    body_checksum,    // the body's bytes do not sum to body_checksum
};

struct PfhIssue {
    PfhProblem problem;
    unsigned item = 0;         // the item concerned, where there is one
    std::uint32_t stated = 0;  // what the header says, where it says something
    std::uint32_t actual = 0;  // what the file holds
};

std::string pfh_issue_text(const PfhIssue& issue);

struct PfhReport {
    std::vector<PfhIssue> issues;   // empty: the header checks out
    std::size_t header_length = 0;  // offset of the body, once the end mark was found
    std::uint8_t file_type = 0;
    std::string source, destination, title;

    bool ok() const { return issues.empty(); }
    // Only the body checksum is wrong (a server answers "Body Check" rather
    // than "Bad Header").
    bool only_body_wrong() const;
};

PfhReport pfh_check(std::span<const std::uint8_t> file);
// The same check of a file on disk, read in pieces, so that a file of any
// size can be checked; nothing when it cannot be read.
std::optional<PfhReport> pfh_check_file(const std::string& path);

// One line per item of the header, in the file's order, up to its end mark
// (or as far as the items can be read): id, name and value, e.g.
// "02 file_name          \"HELLO   \"". Numbers are decimal, checksums
// hexadecimal, times in UTC, texts quoted with other bytes as \xNN. Empty
// when the file does not begin with the magic bytes.
std::vector<std::string> pfh_show(std::span<const std::uint8_t> file);

// The sum of the bytes modulo 65536, as both checksums take it. Sums of
// the pieces of a file add up (modulo 65536) to the sum of the whole.
std::uint16_t pfh_sum(std::span<const std::uint8_t> bytes);

// The fields of a received header. Texts are as the header holds them
// (any bytes); absent items read as empty or 0.
struct PfhHeader {
    std::size_t length = 0;  // body_offset, the header's length
    std::uint32_t file_number = 0;
    std::uint32_t file_size = 0;  // the whole file, header included
    std::string file_name;        // items 02 and 03 as "NAME.EXT", blanks dropped
    std::uint8_t file_type = 0;
    std::uint16_t body_checksum = 0;
    std::string source, destination, title, user_file_name;
    std::uint32_t upload_time = 0, expire_time = 0;
    std::uint8_t compression = 0;  // item 19; 0 none
};

// The header at the start of `bytes` (which may go on past it), or nothing
// unless it is one a server would keep: AA 55, an end mark within the bytes
// given and the first 2048, items 01, 04, 09, 0A and 0B of their sizes,
// body_offset equal to the header's length, file_size not below it, and
// the header checksum holding.
std::optional<PfhHeader> pfh_read_header(std::span<const std::uint8_t> bytes);

}  // namespace qorval
