// SPDX-License-Identifier: MIT
// The broadcast (download) side of a PACSAT server, as pieces that take
// bytes and return results.
//
// How the folder fits together:
//  - frames.h (this file): the information fields of every UI frame of the
//    protocol, both ways, and their CRC. classify() sorts a decoded AX.25
//    frame into what it is (a file or directory broadcast, the PB status,
//    an OK or NO answer to us); the request encoders build what a station
//    sends, and the server's encoders what a server sends (one codec for the
//    station and the simulator alike).
//  - directory.h: the directory a station keeps: one header per file
//    number, the upload times covered, the holes to ask for; saved and
//    loaded as a checked byte form.
//  - received.h: one file being received: the byte ranges held, its holes,
//    the checks that make it complete, its header's fields.
//  - policy.h: when to send which request, given what was heard.
//  - intervals.h and saved.h: the bounded set of ranges the directory and a
//    file keep, and the checked byte form both are saved in.
//
// A station's loop, in short: decode each AX.25 frame heard, classify() it
// against the server's broadcast call (BBSCALL's call, SSID 11:
// broadcast_call()) and our call; give a file frame to its Received, a
// directory frame to the Directory, and every status, frame and answer to
// the Policy; then ask the Policy with the Wants (directory_wants() and the
// files wanted) and send what it returns as a UI frame to the broadcast
// call with the PID it names. Save the Directory and each Received (after
// flushing the file's bytes) as the program sees fit.
//
// The server sends everything from its broadcast call: files (PID 0xBB)
// and directory entries (PID 0xBD) to QST-1, its status (PID 0xF0) to
// PBLIST, PBFULL or PBSHUT, and its answers OK and NO (PID 0xBB) to the
// station that asked. A station asks with a file request (PID 0xBB) or a
// directory request (PID 0xBD) to the broadcast call. Numbers are little-
// endian, except the CRC that ends a broadcast frame: CRC-16 with
// polynomial 0x1021, initial 0, no reflection, high byte first, over the
// whole information field before it (run over the CRC as well, a good frame
// gives 0). Requests and answers carry no CRC.
//
// Decoders take the information field as it came and never read past it;
// the data they give back are spans into that field, valid as long as it
// is. What a server leaves undefined is read loosely: a file frame's offset
// is a byte offset whatever its Of bit says, its type byte is passed on but
// means nothing, and the E bit is only a hint (a directory entry of 182
// bytes or more never has it; a file's size is known from its header).
// Texts read from the air (the calls of a status or an answer) are as sent:
// no space or control byte in a status's calls, but any other byte, so a
// screen shows them escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ax25/frame.h"

namespace qorval::bcast {

inline constexpr std::uint8_t pid_file = 0xBB;       // file broadcasts and requests; OK and NO
inline constexpr std::uint8_t pid_directory = 0xBD;  // directory broadcasts and requests
inline constexpr std::uint8_t pid_status = 0xF0;     // the PB status

// What the server sends in one frame at most: 191 bytes of a file, 182 of
// a header.
inline constexpr std::size_t file_chunk = 191;
inline constexpr std::size_t directory_chunk = 182;
// The block size a station states; servers ignore it, this is what is used.
inline constexpr std::uint16_t block_size = 0x00F4;
// The top of every directory hole: the last second a signed 32-bit time holds.
inline constexpr std::uint32_t end_of_time = 0x7FFFFFFF;
// A file offset is 24 bits.
inline constexpr std::uint32_t max_offset = 0xFFFFFF;
// The most hole pairs a station puts in one request: what fits in a frame a
// TNC takes without trouble.
inline constexpr std::size_t max_holes = 27;

// The broadcast call of a server whose BBS is `bbs`: the same call, SSID 11.
ax25::Address broadcast_call(const ax25::Address& bbs);
// The destination of file and directory broadcasts: QST-1.
const ax25::Address& qst();

std::uint16_t crc16(std::span<const std::uint8_t> bytes);

enum class Error {
    ok,
    too_short,     // shorter than the frame's header and CRC
    bad_crc,       // the CRC does not hold
    not_a_header,  // a directory frame of a type other than a file header
    too_long,      // a file frame reaching past the 24-bit offsets
};
const char* describe(Error error);

// A file broadcast: `data` is bytes [offset, offset + data.size()) of the
// whole PACSAT file (header and body).
struct FileFrame {
    std::uint32_t file_id = 0;
    std::uint8_t file_type = 0;  // undefined as servers send it
    std::uint32_t offset = 0;
    bool last = false;  // E: the file ends with this frame's last byte
    std::span<const std::uint8_t> data;
};

// A directory broadcast: `data` is bytes [offset, offset + data.size()) of
// the file's header. No file other than file_id was uploaded in
// [t_old, t_new].
struct DirFrame {
    std::uint32_t file_id = 0;
    std::uint32_t offset = 0;
    std::uint32_t t_old = 0, t_new = 0;
    bool last = false;    // E: the header ends with this frame's last byte
    bool newest = false;  // N: the newest file on the server
    std::span<const std::uint8_t> data;
};

Error decode_file_frame(std::span<const std::uint8_t> info, FileFrame& out);
Error decode_dir_frame(std::span<const std::uint8_t> info, DirFrame& out);
// The server's side; the caller keeps offset + data within 24 bits and the
// data within a frame. Flags: E (and N) only, as servers send them.
std::vector<std::uint8_t> encode_file_frame(const FileFrame& frame);
std::vector<std::uint8_t> encode_dir_frame(const DirFrame& frame);

// A hole in a file: `length` bytes from `offset`; 0xFFFF asks for the rest
// when the size is not known.
struct FileHole {
    std::uint32_t offset = 0;  // 24 bits
    std::uint16_t length = 0;
    bool operator==(const FileHole&) const = default;
};
inline constexpr std::uint16_t to_the_end = 0xFFFF;

// A hole in the directory: upload times from `start` to `end`, both included.
struct TimeHole {
    std::uint32_t start = 0, end = 0;
    bool operator==(const TimeHole&) const = default;
};

enum class FileAsk : std::uint8_t { start = 0, stop = 1, holes = 2, invalid = 3 };

struct FileRequest {
    FileAsk ask = FileAsk::start;
    std::uint32_t file_id = 0;
    std::uint16_t block_size = bcast::block_size;
    std::vector<FileHole> holes;  // with FileAsk::holes
};

struct DirRequest {
    std::uint8_t cc = 0;  // 0, "fill these holes", is the only kind there is
    std::uint16_t block_size = bcast::block_size;
    std::vector<TimeHole> holes;
};

// The station's side: flags 0x10 | ask for a file request, 0x10 for a
// directory request, then the holes as given.
std::vector<std::uint8_t> encode_file_request(const FileRequest& request);
std::vector<std::uint8_t> encode_dir_request(const DirRequest& request);
// The server's side: nothing when the fixed part is short; as many whole
// holes as the field holds, bytes after the last whole hole ignored. The
// flags' other bits are not looked at.
std::optional<FileRequest> decode_file_request(std::span<const std::uint8_t> info);
std::optional<DirRequest> decode_dir_request(std::span<const std::uint8_t> info);

// OK or NO, to the station that asked: "OK QQ1ABC\r", "NO -2 QQ1ABC\r".
struct Answer {
    bool ok = false;
    int error = 0;     // NO's number: 1 try later, 2 no such file, 5 a bad request
    std::string call;  // the call the text names, as written
};
inline constexpr int no_temporary = 1;
inline constexpr int no_file = 2;
inline constexpr int no_bad_request = 5;

// Reads "OK <call>" or "NO -<n> <call>" ended by CR (or LF, NUL or nothing).
std::optional<Answer> decode_answer(std::span<const std::uint8_t> info);
std::vector<std::uint8_t> encode_answer(const Answer& answer);

// The PB status: the server's broadcast list, its state in the destination.
enum class PbState { list, full, shut };

struct PbEntry {
    std::string call;  // as the server writes it, SSID included
    bool directory = false;
    bool operator==(const PbEntry&) const = default;
};

struct PbStatus {
    PbState state = PbState::list;
    std::vector<PbEntry> entries;
    // `me` is on the list (the call read as an address, so case and "-0"
    // do not matter).
    bool lists(const ax25::Address& me) const;
};

// The destination of a status in `state` ("PBLIST", "PBFULL", "PBSHUT"),
// and the state a destination names (nothing for any other).
const char* status_destination(PbState state);
std::optional<PbState> status_state(const ax25::Address& destination);
// Reads the text loosely, as servers old and new write it: up to a NUL;
// trailing CR, LF, '.' and spaces dropped; "PB" and an optional ':' first;
// "Empty" or "Closed" for none; then calls split on spaces (and control
// bytes), "/D" or "\D" after one a directory request.
PbStatus decode_status(PbState state, std::span<const std::uint8_t> info);
// "PB Empty.", "PB Closed." or "PB QQ1ABC/D QQ2XYZ ", its last character
// sent as a NUL, as the server does.
std::vector<std::uint8_t> encode_status(const PbStatus& status);

// A frame heard on the air, sorted by what it is to a station `me` of a
// server `server` (its broadcast call). Only UI frames from `server` count;
// spans point into frame.info.
struct Heard {
    enum class Kind { other, file, directory, status, answer, damaged };
    Kind kind = Kind::other;
    Error error = Error::ok;  // with Kind::damaged: why it was dropped
    FileFrame file;
    DirFrame directory;
    PbStatus status;
    Answer answer;
};
Heard classify(const ax25::Frame& frame, const ax25::Address& server, const ax25::Address& me);

}  // namespace qorval::bcast
