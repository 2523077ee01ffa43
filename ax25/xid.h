// SPDX-License-Identifier: MIT
// The XID exchange of AX.25 2.2: the information field of an XID frame in
// bytes and back, and the rule by which the two ends agree.
//
// The field is a format indicator (0x82), a group indicator (0x80:
// parameter negotiation), the group's length (two bytes, high first), then
// parameters, each an identifier (PI), a length (PL) and the value (PL
// bytes, high first):
//   PI 2  classes of procedures, 16 bits: 0x0100 balanced ABM, 0x2000 half
//         duplex, 0x4000 full duplex;
//   PI 3  HDLC optional functions, 24 bits: REJ, SREJ, multi-SREJ, modulo 8
//         or 128, and the functions every AX.25 station has (extended
//         address, TEST, 16-bit FCS, synchronous transmit), which some
//         peers refuse a field without;
//   PI 6  the I-field length the sender receives, in bits;
//   PI 8  the window the sender receives (k, 1-127);
//   PI 9  the acknowledge timer in ms;
//   PI 10 the retries (N2).
// A command offers: its rejects as a menu (REJ, REJ|SREJ or
// REJ|SREJ|multi-SREJ); the response names the one it chose (a real
// modem's names multi-SREJ without the SREJ bit: multi-SREJ all the same). PI 5 and 7
// (transmit lengths and windows) and anything else unknown are skipped.
//
// parse_xid() never reads past the bytes it is given and keeps absent what
// the field does not say (the peer keeps its value); encode_xid() writes
// what is present. xid_terms() is the negotiation: given what one end says
// of itself and what the other says, what the link uses. The lower reject
// wins (REJ < SREJ < multi-SREJ); our window is at most what the peer
// receives, and with SREJ at most half the modulus less one, so that a
// number asked for again is never confused with a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ax25/frame.h"

namespace qorval::ax25 {

// Weakest first: the lower of two sides wins.
enum class Reject : std::uint8_t { rej, srej, multi_srej };

const char* reject_name(Reject reject);  // "REJ", "SREJ", "multi-SREJ"

struct XidParameters {
    std::optional<bool> full_duplex;  // false: half duplex
    std::optional<Reject> reject;
    std::optional<Modulus> modulus;
    std::optional<std::uint32_t> i_field_rx;  // bytes (bits on the air, /8)
    std::optional<unsigned> window_rx;        // 1-127
    std::optional<std::uint32_t> ack_timer_ms;
    std::optional<unsigned> retries;
    bool operator==(const XidParameters&) const = default;
};

enum class XidError {
    ok,
    not_negotiation,  // no 0x82 0x80 header
    truncated,        // the group or a parameter runs past the end
};

const char* describe(XidError error);

// The parameters of an XID information field. An empty field is ok and
// says nothing. `out` is left as it was on an error.
XidError parse_xid(std::span<const std::uint8_t> field, XidParameters& out);

// The information field; `response` names the one reject chosen, a command
// offers every one up to it.
std::vector<std::uint8_t> encode_xid(const XidParameters& params, bool response);

// What the link uses once the exchange is done.
struct XidTerms {
    Reject reject = Reject::rej;
    unsigned window = 7;             // k: our frames unacknowledged at most
    std::size_t i_field = max_info;  // the longest information field we send
    bool window_reduced = false;     // k taken down for SREJ (the layer above hears why)
    bool operator==(const XidTerms&) const = default;
};

// The terms from what we said of ourselves (`ours`: our reject, our window
// k as the window we would use) and what the peer said (`theirs`, its offer
// or its answer). `defaults` are the terms without an exchange (REJ and
// the window SABM or SABME gave); a parameter the peer leaves out keeps
// them.
XidTerms xid_terms(const XidParameters& ours, const XidParameters& theirs, Modulus modulus,
                   const XidTerms& defaults);

// Our answer to a peer's offer: what we accept of it (the lower reject)
// with our own receive limits.
XidParameters xid_answer(const XidParameters& ours, const XidParameters& offer);

// One line for the trace: "REJ/SREJ, modulo 128, I-field 256, window 32,
// T1 3000 ms, 10 retries" (what is present).
std::string xid_text(const XidParameters& params);

}  // namespace qorval::ax25
