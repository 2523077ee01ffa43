// SPDX-License-Identifier: MIT
#include "ax25/xid.h"

#include <algorithm>

namespace qorval::ax25 {

namespace {

constexpr std::uint8_t format_indicator = 0x82;
constexpr std::uint8_t group_negotiation = 0x80;

constexpr std::uint8_t pi_classes = 2;
constexpr std::uint8_t pi_functions = 3;
constexpr std::uint8_t pi_i_field_rx = 6;
constexpr std::uint8_t pi_window_rx = 8;
constexpr std::uint8_t pi_ack_timer = 9;
constexpr std::uint8_t pi_retries = 10;

constexpr std::uint32_t class_abm = 0x0100;
constexpr std::uint32_t class_half = 0x2000;
constexpr std::uint32_t class_full = 0x4000;

constexpr std::uint32_t fn_rej = 0x020000;
constexpr std::uint32_t fn_srej = 0x040000;
constexpr std::uint32_t fn_multi_srej = 0x000020;
constexpr std::uint32_t fn_modulo_8 = 0x000400;
constexpr std::uint32_t fn_modulo_128 = 0x000800;
// Every AX.25 station has these; a field without them is refused by some.
constexpr std::uint32_t fn_always = 0x800000 | 0x008000 | 0x002000 | 0x000002;

constexpr unsigned max_window = 127;

void put(std::vector<std::uint8_t>& out, std::uint8_t pi, std::uint32_t value, int length) {
    out.push_back(pi);
    out.push_back(static_cast<std::uint8_t>(length));
    for (int i = length - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

const char* reject_name(Reject reject) {
    switch (reject) {
        case Reject::rej: return "REJ";
        case Reject::srej: return "SREJ";
        case Reject::multi_srej: return "multi-SREJ";
    }
    return "?";
}

const char* describe(XidError error) {
    switch (error) {
        case XidError::ok: return "ok";
        case XidError::not_negotiation: return "not a parameter negotiation";
        case XidError::truncated: return "parameters cut short";
    }
    return "?";
}

XidError parse_xid(std::span<const std::uint8_t> field, XidParameters& out) {
    if (field.empty()) return XidError::ok;
    if (field.size() < 4 || field[0] != format_indicator || field[1] != group_negotiation)
        return field.size() < 4 && field[0] == format_indicator ? XidError::truncated
                                                                : XidError::not_negotiation;
    const std::size_t group = std::size_t{field[2]} << 8 | field[3];
    if (group > field.size() - 4) return XidError::truncated;
    XidParameters p = out;
    for (std::size_t at = 4, end = 4 + group; at < end;) {
        if (end - at < 2) return XidError::truncated;
        const std::uint8_t pi = field[at];
        const std::size_t pl = field[at + 1];
        at += 2;
        if (pl > end - at) return XidError::truncated;
        const std::size_t value_at = at;
        at += pl;
        // Values empty or longer than four bytes are of no parameter we know.
        if (pl < 1 || pl > 4) continue;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < pl; ++i) v = v << 8 | field[value_at + i];
        switch (pi) {
            case pi_classes:
                if (v & class_full)
                    p.full_duplex = true;
                else if (v & class_half)
                    p.full_duplex = false;
                break;
            case pi_functions:
                // A real modem's answer names multi-SREJ alone, without
                // the SREJ bit it implies.
                if (v & fn_multi_srej)
                    p.reject = Reject::multi_srej;
                else if (v & fn_srej)
                    p.reject = Reject::srej;
                else
                    p.reject = Reject::rej;
                if (v & fn_modulo_128)
                    p.modulus = Modulus::one_two_eight;
                else if (v & fn_modulo_8)
                    p.modulus = Modulus::eight;
                break;
            case pi_i_field_rx:
                if (v >= 8) p.i_field_rx = v / 8;
                break;
            case pi_window_rx:
                if (v >= 1 && v <= max_window) p.window_rx = v;
                break;
            case pi_ack_timer:
                if (v > 0) p.ack_timer_ms = v;
                break;
            case pi_retries:
                if (v > 0) p.retries = v;
                break;
            default: break;
        }
    }
    out = p;
    return XidError::ok;
}

std::vector<std::uint8_t> encode_xid(const XidParameters& params, bool response) {
    std::vector<std::uint8_t> out{format_indicator, group_negotiation, 0, 0};
    if (params.full_duplex)
        put(out, pi_classes, class_abm | (*params.full_duplex ? class_full : class_half), 2);
    if (params.reject || params.modulus) {
        std::uint32_t v = fn_always;
        const Reject r = params.reject.value_or(Reject::rej);
        if (response) {
            v |= r == Reject::rej ? fn_rej : r == Reject::srej ? fn_srej : fn_srej | fn_multi_srej;
        } else {
            v |= fn_rej;
            if (r >= Reject::srej) v |= fn_srej;
            if (r == Reject::multi_srej) v |= fn_multi_srej;
        }
        if (params.modulus)
            v |= *params.modulus == Modulus::one_two_eight ? fn_modulo_128 : fn_modulo_8;
        put(out, pi_functions, v, 3);
    }
    if (params.i_field_rx) put(out, pi_i_field_rx, *params.i_field_rx * 8, 2);
    if (params.window_rx) put(out, pi_window_rx, *params.window_rx, 1);
    if (params.ack_timer_ms) put(out, pi_ack_timer, std::min(*params.ack_timer_ms, 0xFFFFu), 2);
    if (params.retries) put(out, pi_retries, std::min(*params.retries, 0xFFu), 1);
    const std::size_t group = out.size() - 4;
    out[2] = static_cast<std::uint8_t>(group >> 8);
    out[3] = static_cast<std::uint8_t>(group);
    return out;
}

XidTerms xid_terms(const XidParameters& ours, const XidParameters& theirs, Modulus modulus,
                   const XidTerms& defaults) {
    XidTerms t = defaults;
    t.reject =
        std::min(ours.reject.value_or(defaults.reject), theirs.reject.value_or(defaults.reject));
    t.window = std::clamp(
        std::min(ours.window_rx.value_or(defaults.window), theirs.window_rx.value_or(max_window)),
        1u, max_window);
    t.i_field = std::min<std::size_t>(defaults.i_field, theirs.i_field_rx.value_or(max_info));
    t.i_field = std::max<std::size_t>(t.i_field, 1);
    // A frame asked for again by SREJ must not be mistaken for one of the
    // next window: at most half the sequence numbers, less one, are in use.
    const unsigned srej_cap = static_cast<unsigned>(modulus) / 2 - 1;
    t.window_reduced = false;
    if (t.reject >= Reject::srej && t.window > srej_cap) {
        t.window = srej_cap;
        t.window_reduced = true;
    }
    return t;
}

XidParameters xid_answer(const XidParameters& ours, const XidParameters& offer) {
    XidParameters a = ours;
    // A peer that names no reject keeps REJ.
    a.reject = std::min(ours.reject.value_or(Reject::rej), offer.reject.value_or(Reject::rej));
    if (offer.full_duplex && ours.full_duplex)
        a.full_duplex = *offer.full_duplex && *ours.full_duplex;
    return a;
}

std::string xid_text(const XidParameters& p) {
    std::string s;
    const auto add = [&s](const std::string& part) { s += (s.empty() ? "" : ", ") + part; };
    if (p.full_duplex) add(*p.full_duplex ? "full duplex" : "half duplex");
    if (p.reject) add(reject_name(*p.reject));
    if (p.modulus) add("modulo " + std::to_string(static_cast<int>(*p.modulus)));
    if (p.i_field_rx) add("I-field " + std::to_string(*p.i_field_rx));
    if (p.window_rx) add("window " + std::to_string(*p.window_rx));
    if (p.ack_timer_ms) add("T1 " + std::to_string(*p.ack_timer_ms) + " ms");
    if (p.retries) add(std::to_string(*p.retries) + " retries");
    return s.empty() ? "no parameters" : s;
}

}  // namespace qorval::ax25
