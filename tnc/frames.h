// SPDX-License-Identifier: MIT
// Host-mode frames towards the controller. Command frames (SOH SOH 'N',
// port byte, mnemonic, argument, ETB) are sent whole and unescaped; a data
// frame (SOH '.', port byte, body, ETB) carries one FTL0 packet with every
// 0x01, 0x10 and 0x17 of the body escaped by DLE. The port byte is '0' for
// DSP port 1 and 'A' for DSP port 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <vector>

#include "core/link.h"

namespace qorval {

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t ETB = 0x17;
inline constexpr std::uint8_t DLE = 0x10;

// The bytes a data frame's body carries behind a DLE.
constexpr bool needs_escape(std::uint8_t b) { return b == SOH || b == DLE || b == ETB; }

// Sets the port byte of every frame from dspport (2 gives 'A', else '0').
void set_port_byte(int dspport);
char port_byte();
// connect = connect1 + bbscall (at most call_max characters) + ETB.
void build_connect(const std::string& bbscall);
// The command frames, with the port byte set_port_byte gave them; connect
// as build_connect last made it.
const char* hon();
const char* zf();
const char* di();
const char* connect();

// Queues a command frame. The controller answers every command frame but
// HON (CO and DI with their echo, ZF with its count); each answer must come
// within answer_wait_ms of the one before, or of the command when none was
// outstanding, else the controller counts as lost (serial_lost).
inline constexpr std::uint32_t answer_wait_ms = 10000;
void send_command(const char* frame);
// The receiver heard an answer to a command frame.
void command_answered();
// Ends the run through serial_lost once an answer is overdue.
void check_answers();
// While a command waits for its answer: when that answer is overdue (a
// deadline on the program's clock).
std::optional<std::int32_t> answer_due();
void answers_reset();

// The frame codec: the bytes of one data frame for `len` body bytes.
std::vector<std::uint8_t> encode_data_frame(char port_byte, const std::uint8_t* buf,
                                            std::size_t len);

// Sends one data frame, each byte queued exactly once and in order, in as
// few pieces as the transmit buffer takes: whole when there is room, with a
// pause of 2000 ms wherever two body bytes 0x03 meet. The byte field shows
// `count` as the body goes. Returns len. Ends the program through
// ChkTimeOut when the frame is not queued within 120000 ms.
int asputb(int port, const std::uint8_t* buf, unsigned len, ByteCount count);

}  // namespace qorval
