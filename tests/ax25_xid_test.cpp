// SPDX-License-Identifier: MIT
// The XID information field: the standard's own example and fields from
// the air that are cut short or carry what we do not know, read without
// reading past their end; fields built and read back; and the negotiation
// rule as a table of what each side says and what the link then uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ax25/xid.h"

namespace qorval::ax25 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The standard's example, its classes bytes as a real peer sends them.
const Bytes kExample{0x82, 0x80, 0x00, 0x17, 0x02, 0x02, 0x21, 0x00, 0x03,
                     0x03, 0x86, 0xA8, 0x02, 0x06, 0x02, 0x04, 0x00, 0x08,
                     0x01, 0x02, 0x09, 0x02, 0x10, 0x00, 0x0A, 0x01, 0x03};

TEST(Ax25Xid, ParseTable) {
    XidParameters example;
    example.full_duplex = false;
    example.reject = Reject::srej;
    example.modulus = Modulus::one_two_eight;
    example.i_field_rx = 128;
    example.window_rx = 2;
    example.ack_timer_ms = 4096;
    example.retries = 3;

    XidParameters window_only;
    window_only.window_rx = 63;
    XidParameters multi;
    multi.reject = Reject::multi_srej;
    multi.modulus = Modulus::eight;
    XidParameters multi_128;
    multi_128.reject = Reject::multi_srej;
    multi_128.modulus = Modulus::one_two_eight;
    XidParameters one_byte_i_field;
    one_byte_i_field.i_field_rx = 1;
    XidParameters rej_only;
    rej_only.reject = Reject::rej;

    struct Case {
        const char* name;
        Bytes field;
        XidError error;
        XidParameters params;
    };
    const Case cases[] = {
        {"the standard's example", kExample, XidError::ok, example},
        {"empty: says nothing", {}, XidError::ok, {}},
        {"an unknown PI and the transmit window skipped",
         {0x82, 0x80, 0x00, 0x0A, 0x63, 0x02, 0xAA, 0xBB, 0x07, 0x01, 0x05, 0x08, 0x01, 0x3F},
         XidError::ok,
         window_only},
        {"an I-field of eight bits is one byte",
         {0x82, 0x80, 0x00, 0x04, 0x06, 0x02, 0x00, 0x08},
         XidError::ok,
         one_byte_i_field},
        {"a value of four bytes read",
         {0x82, 0x80, 0x00, 0x06, 0x08, 0x04, 0, 0, 0, 0x3F},
         XidError::ok,
         window_only},
        {"a value of five bytes skipped, the next read",
         {0x82, 0x80, 0x00, 0x0A, 0x08, 0x05, 1, 2, 3, 4, 5, 0x08, 0x01, 0x3F},
         XidError::ok,
         window_only},
        {"a value of no bytes skipped, the next read",
         {0x82, 0x80, 0x00, 0x05, 0x08, 0x00, 0x08, 0x01, 0x3F},
         XidError::ok,
         window_only},
        {"a window of 0 or over 127 is no window",
         {0x82, 0x80, 0x00, 0x06, 0x08, 0x01, 0x00, 0x08, 0x01, 0x80},
         XidError::ok,
         {}},
        {"SREJ with multi-SREJ, modulo 8",
         {0x82, 0x80, 0x00, 0x05, 0x03, 0x03, 0x84, 0xA4, 0x22},
         XidError::ok,
         multi},
        {"multi-SREJ alone, as a real modem answers: multi-SREJ",
         {0x82, 0x80, 0x00, 0x05, 0x03, 0x03, 0x80, 0xA8, 0x22},
         XidError::ok,
         multi_128},
        {"functions without SREJ: REJ",
         {0x82, 0x80, 0x00, 0x05, 0x03, 0x03, 0x82, 0xA0, 0x02},
         XidError::ok,
         rej_only},
        {"not a negotiation", {0x82, 0x81, 0x00, 0x00}, XidError::not_negotiation, {}},
        {"no format indicator", {0x00, 0x80, 0x00, 0x00}, XidError::not_negotiation, {}},
        {"header cut short", {0x82, 0x80, 0x00}, XidError::truncated, {}},
        {"group longer than the bytes",
         {0x82, 0x80, 0x00, 0x04, 0x08, 0x01, 0x3F},
         XidError::truncated,
         {}},
        {"a parameter past the group's end",
         {0x82, 0x80, 0x00, 0x03, 0x09, 0x02, 0x10, 0x00},
         XidError::truncated,
         {}},
        {"a lone PI at the end", {0x82, 0x80, 0x00, 0x01, 0x08}, XidError::truncated, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each field in a buffer of its own size, so that a read past its
        // end is seen by the address sanitizer.
        const auto copy =
            std::make_unique<std::uint8_t[]>(std::max<std::size_t>(c.field.size(), 1));
        std::copy(c.field.begin(), c.field.end(), copy.get());
        XidParameters got;
        got.retries = 99;  // an error leaves it; a field without it keeps it
        XidParameters want = c.params;
        if (!want.retries) want.retries = 99;
        EXPECT_EQ(parse_xid({copy.get(), c.field.size()}, got), c.error);
        EXPECT_EQ(got, want);
    }
}

TEST(Ax25Xid, EncodeMatchesTheExampleAndReadsBack) {
    XidParameters p;
    ASSERT_EQ(parse_xid(kExample, p), XidError::ok);
    // A command offers its rejects as a menu: REJ with SREJ, as the example.
    EXPECT_EQ(encode_xid(p, false), kExample);
    // A response names the one it chose.
    Bytes response = kExample;
    response[10] = 0x84;
    EXPECT_EQ(encode_xid(p, true), response);

    XidParameters full;
    full.full_duplex = true;
    full.reject = Reject::multi_srej;
    full.modulus = Modulus::eight;
    full.i_field_rx = 256;
    full.window_rx = 127;
    full.ack_timer_ms = 60000;
    full.retries = 10;
    for (bool as_response : {false, true}) {
        const Bytes field = encode_xid(full, as_response);
        XidParameters back;
        ASSERT_EQ(parse_xid(field, back), XidError::ok);
        EXPECT_EQ(back, full);
    }
    EXPECT_EQ(encode_xid({}, false), (Bytes{0x82, 0x80, 0x00, 0x00}));
}

TEST(Ax25Xid, NegotiationTable) {
    const auto said = [](std::optional<Reject> r, std::optional<unsigned> k,
                         std::optional<std::uint32_t> i_field = {}) {
        XidParameters p;
        p.reject = r;
        p.window_rx = k;
        p.i_field_rx = i_field;
        return p;
    };
    const XidTerms sabme{Reject::rej, 32, max_info, false};
    struct Case {
        const char* name;
        XidParameters ours, theirs;
        Modulus modulus;
        XidTerms want;
    };
    const Case cases[] = {
        {"both SREJ, their window larger",
         said(Reject::srej, 32),
         said(Reject::srej, 63),
         Modulus::one_two_eight,
         {Reject::srej, 32, max_info, false}},
        {"their window smaller wins",
         said(Reject::srej, 32),
         said(Reject::srej, 4),
         Modulus::one_two_eight,
         {Reject::srej, 4, max_info, false}},
        {"they take REJ only",
         said(Reject::multi_srej, 32),
         said(Reject::rej, 32),
         Modulus::one_two_eight,
         {Reject::rej, 32, max_info, false}},
        {"we take SREJ, they multi-SREJ",
         said(Reject::srej, 32),
         said(Reject::multi_srej, 32),
         Modulus::one_two_eight,
         {Reject::srej, 32, max_info, false}},
        {"they say nothing: REJ, our window", said({}, 32), said({}, {}), Modulus::one_two_eight,
         sabme},
        {"SREJ with window 100: taken down to 63",
         said(Reject::srej, 100),
         said(Reject::srej, 127),
         Modulus::one_two_eight,
         {Reject::srej, 63, max_info, true}},
        {"REJ with window 100 stays",
         said(Reject::rej, 100),
         said(Reject::srej, 127),
         Modulus::one_two_eight,
         {Reject::rej, 100, max_info, false}},
        {"SREJ modulo 8: window at most 3",
         said(Reject::srej, 7),
         said(Reject::srej, 7),
         Modulus::eight,
         {Reject::srej, 3, max_info, true}},
        {"their shorter I-field",
         said(Reject::srej, 32),
         said(Reject::srej, 32, 128),
         Modulus::one_two_eight,
         {Reject::srej, 32, 128, false}},
        {"a longer I-field than ours is not used",
         said(Reject::srej, 32),
         said(Reject::srej, 32, 2048),
         Modulus::one_two_eight,
         {Reject::srej, 32, max_info, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xid_terms(c.ours, c.theirs, c.modulus, sabme), c.want);
    }
}

TEST(Ax25Xid, AnswerTakesTheLowerRejectAndStatesOurLimits) {
    XidParameters ours;
    ours.reject = Reject::srej;
    ours.window_rx = 32;
    ours.i_field_rx = 256;
    struct Case {
        std::optional<Reject> offered;
        Reject answered;
    };
    for (const Case c : {Case{Reject::multi_srej, Reject::srej}, Case{Reject::srej, Reject::srej},
                         Case{Reject::rej, Reject::rej}, Case{std::nullopt, Reject::rej}}) {
        XidParameters offer;
        offer.reject = c.offered;
        offer.window_rx = 4;
        const XidParameters a = xid_answer(ours, offer);
        EXPECT_EQ(a.reject, c.answered);
        EXPECT_EQ(a.window_rx, 32u);
        EXPECT_EQ(a.i_field_rx, 256u);
    }
}

}  // namespace
}  // namespace qorval::ax25
