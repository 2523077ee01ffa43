// SPDX-License-Identifier: MIT
// The server's responses: what each packet shows, logs and raises.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/mainloop.h"
#include "core/log.h"
#include "ftl0/packets.h"
#include "ftl0/response.h"
#include "ftl0/upload.h"
#include "support/harness.h"

namespace qorval {
namespace {

using test::slurp;

// Fixture for feeding one packet to HandleResponse and looking at all it leaves behind: the
// Response it returns, the coloured text on the recorded screen, the sound cues and the log file.
// Screen and cues can be cleared between cases, while the log keeps growing, so tests with several
// cases build up the expected log and compare it once at the end.
class ResponseTest : public test::ProgramTest {
protected:
    void SetUp() override { ProgramTest::SetUp(); }
    void handle(const std::vector<std::uint8_t>& packet) { handled = HandleResponse(packet); }
    Response handled;
    // Reads the file anew at each call, so it gives everything logged since the test began.
    std::string log() { return slurp("qorval.log"); }
    // The time stamp a log line would get at this moment. Take it before handling a packet if the
    // handling may move the clock.
    std::string prefix() { return format_timestamp(clock.calendar()); }
};

// Builds a login response: two header bytes, the time in four bytes with the lowest first, then
// the flags at offset 6. The body must be at least 5 bytes to hold both; a longer one leaves 0xEE
// filler behind the flags, which would show up in the results if it were read.
std::vector<std::uint8_t> login(std::uint32_t when, std::uint8_t flags, unsigned body = 5) {
    std::vector<std::uint8_t> p(2 + body, 0xEE);  // bytes past the flags are not read
    ftl0_header(p.data(), LOGIN_RESP, body);
    put_le32(p.data() + 2, when);
    p[6] = flags;
    return p;
}

// The flags byte as FTL0 servers send it: bit 3 selection, bit 2 headers,
// bits 1-0 version. The high nibble carries nothing.
TEST_F(ResponseTest, LoginFlagsAreDecodedAsFtl0DefinesThem) {
    struct Case {
        std::uint8_t flags;
        unsigned body;
        std::string lines;
    };
    // 0x0E is binary 1110: selection, headers and version 2. In 0xF1 the whole high nibble is set
    // and just version 1 is shown. The body lengths 5 and 8 show that extra bytes make no
    // difference.
    const Case cases[] = {
        {0x07, 8, "PACSAT File Headers required.\r\nFTL0 Protocol Version 3.\r\n"},
        {0x08, 5, "Selection List is active !\r\nFTL0 Protocol Version 0.\r\n"},
        {0x0E, 8,
         "Selection List is active !\r\nPACSAT File Headers required.\r\n"
         "FTL0 Protocol Version 2.\r\n"},
        {0xF1, 5, "FTL0 Protocol Version 1.\r\n"},
        {0x70, 5, "FTL0 Protocol Version 0.\r\n"},
        // Bit 2 alone asks for headers; the version bits alone do not.
        {0x04, 5, "PACSAT File Headers required.\r\nFTL0 Protocol Version 0.\r\n"},
        {0x03, 5, "FTL0 Protocol Version 3.\r\n"},
    };
    const std::uint32_t when = 1700000000;
    const std::string cal = calendar_text(when);
    for (const Case& c : cases) {
        // The cast makes the trace print a number; a uint8_t would come out as a character.
        SCOPED_TRACE(int(c.flags));
        screen.transcript.clear();
        handle(login(when, c.flags, c.body));
        EXPECT_EQ(screen.text_in(14), "Logged in on " + cal + "\r\n" + c.lines);
        // All the text equals the text in colour 14, so nothing was written in another colour.
        // After that the colour has to be back at 7.
        EXPECT_EQ(screen.all_text(), screen.text_in(14));
        EXPECT_EQ(screen.colour, 7);
        EXPECT_EQ(handled.event, event_login_resp);
    }
    // The calendar text's own newline ends the log line.
    std::string one = prefix() + "Logged in on " + cal.substr(0, 24) + "\r\n";
    std::string all;
    for (std::size_t i = 0; i < std::size(cases); ++i) all += one;
    EXPECT_EQ(log(), all);
}

TEST_F(ResponseTest, LoginTimeAfter2038IsNotNegative) {
    // Taken as a signed 32-bit number this would be -268435456, a date in 1961. Widening it to 64
    // bits while still unsigned keeps it positive.
    const std::uint32_t when = 0xF0000000u;  // in 2097
    handle(login(when, 0x07));
    std::string cal = calendar_text(std::int64_t{when});
    EXPECT_NE(cal.find("2097"), std::string::npos) << cal;
    EXPECT_NE(screen.all_text().find("Logged in on " + cal), std::string::npos);
    EXPECT_NE(log().find("Logged in on " + cal.substr(0, 24) + "\r\n"), std::string::npos);
}

TEST_F(ResponseTest, GoResponseGivesItsFileAndOffset) {
    // Length 8, type 4, then two four-byte numbers with the lowest byte first: 2B 1A 00 00 is file
    // 1A2B and 00 01 00 00 is offset 256.
    handle({0x08, 0x04, 0x2B, 0x1A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(screen.text_in(14), "Uploading file 1A2B starting at offset 256\r\n");
    EXPECT_EQ(log(), prefix() + "Uploading file 1A2B starting at offset 256\r\n");
    EXPECT_EQ(handled.event, event_ul_go_resp);
    EXPECT_EQ(handled.server_file_no, 0x1A2Bu);
    EXPECT_EQ(handled.byte_offset, 256u);

    // Upper-case hex without leading zeros; the offset unsigned.
    screen.transcript.clear();
    // All bits set in the offset must read as 4294967295 and not as -1.
    handle({0x08, 0x04, 0xEF, 0xBE, 0xAD, 0xDE, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(screen.text_in(14), "Uploading file DEADBEEF starting at offset 4294967295\r\n");
}

TEST_F(ResponseTest, EachResponseHasItsColourTextsAndEvent) {
    struct Case {
        std::vector<std::uint8_t> packet;
        int colour;
        std::string screen;
        std::string log;  // after the time prefix
        Event raised;
        std::size_t cues;
    };
    // Screen and log differ for an unknown code: the log has two spaces before the bracket and the
    // screen one. Hence the separate columns.
    const Case cases[] = {
        {{0x01, 0x05, 0x02},
         4,
         "Upload not accepted by server\r\nBad Continue (2)\r\n",
         "Upload not accepted by server\r\nBad Continue (2)\r\n",
         event_ul_error_resp,
         0},
        {{0x01, 0x05, 0x00},
         4,
         "Upload not accepted by server\r\nUnknown Error : (0)\r\n",
         "Upload not accepted by server\r\nUnknown Error :  (0)\r\n",
         event_ul_error_resp,
         0},
        {{0x00, 0x06}, 10, "File uploaded.\r\n", "File uploaded.\r\n", event_ul_ack_resp, 1},
        {{0x01, 0x07, 0x10},
         4,
         "Received NAK\r\nBody Check (16)\r\n",
         "Received NAK\r\nBody Check (16)\r\n",
         event_ul_nak_resp,
         0},
        {{0x01, 0x07, 0xC8},
         4,
         "Received NAK\r\nUnknown Error : (200)\r\n",
         "Received NAK\r\nUnknown Error :  (200)\r\n",
         event_ul_nak_resp,
         0},
    };
    std::string expected_log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        screen.transcript.clear();
        sound.cues.clear();
        std::string when = prefix();  // the cue after the log line takes time
        handle(c.packet);
        EXPECT_EQ(screen.text_in(c.colour), c.screen);
        EXPECT_EQ(screen.all_text(), c.screen);
        EXPECT_EQ(screen.colour, 7);
        EXPECT_EQ(handled.event, c.raised);
        // The acknowledgement has no body, so its code must be 0 and not a value left from the
        // case before.
        EXPECT_EQ(handled.code, c.packet.size() > 2 ? c.packet[2] : 0);
        EXPECT_EQ(sound.cues.size(), c.cues);  // zone(1) on success
        expected_log += when + c.log;
    }
    EXPECT_EQ(log(), expected_log);
}

TEST_F(ResponseTest, PacketsThatAreNotReadChangeNothing) {
    // Types that HandleResponse does not act on, although the packets are well formed and carry a
    // body.
    for (unsigned type : {0u, 1u, 3u, 8u, 31u}) {
        SCOPED_TRACE(type);
        std::vector<std::uint8_t> p{0x03, 0, 0x05, 0x04, 0x02};
        // Overwrites the first two bytes with the type under test and a length of 3, which matches
        // the three bytes that follow.
        ftl0_header(p.data(), type, 3);
        handle(p);
        EXPECT_EQ(handled.event, event_none);
    }
    // Checked once after the loop: nothing is cleared in between, so text from any of the types
    // would still be here.
    EXPECT_EQ(screen.all_text(), "");
    EXPECT_EQ(screen.colour, 7);
    EXPECT_EQ(log(), "");
}

// A response too short for its fields is not read from what an earlier
// frame left in the buffer: it is dropped, and the trace says so.
TEST_F(ResponseTest, ResponsesShorterThanTheirFieldsAreDropped) {
    enable_debug();
    // A login needs 5 body bytes and a go response 8, so 4 and 7 are each one short. Error and NAK
    // need their code byte and get none.
    const std::pair<unsigned, unsigned> short_ones[] = {
        {LOGIN_RESP, 4}, {UL_GO_RESP, 0}, {UL_GO_RESP, 7}, {UL_ERROR_RESP, 0}, {UL_NAK_RESP, 0}};
    for (auto [type, body] : short_ones) {
        SCOPED_TRACE(type);
        // The vector ends where the stated body ends, so the length in the header and the real
        // size agree.
        std::vector<std::uint8_t> p(2 + body, 0x11);
        ftl0_header(p.data(), type, body);
        handle(p);
        EXPECT_EQ(handled.event, event_none);
    }
    EXPECT_EQ(screen.all_text(), "");
    EXPECT_EQ(log(), "");
    // One trace line for each of the five packets above; a new entry in the table needs this count
    // raised as well.
    EXPECT_EQ(test::count(slurp("qorval.dbg"), "Response dropped : shorter than its fields\r\n"),
              5u);
}

TEST_F(ResponseTest, ErrorTableAndPrintError) {
    // Codes 1 to 16 have texts of their own, and two of them repeat their number in the text. 0,
    // 17 and 255 stand for the values on either side of that range.
    const std::pair<int, std::string> table[] = {
        {1, "Ill Formed Command"},
        {2, "Bad Continue"},
        {3, "Server File System"},
        {4, "No such File Number"},
        {5, "Selection Empty ( 5 )"},
        {6, "Mandatory Field Missing"},
        {7, "No PFH"},
        {8, "Poorly Formed Selection"},
        {9, "Already Locked"},
        {10, "No such destination"},
        {11, "Selection Empty ( 11 )"},
        {12, "File Already Uploaded. Congratulations."},
        {13, "No Room"},
        {14, "Bad Header"},
        {15, "Header Check"},
        {16, "Body Check"},
        {0, "Unknown Error :"},
        {17, "Unknown Error :"},
        {255, "Unknown Error :"},
    };
    std::string expected_log, expected_screen;
    for (const auto& [code, text] : table) {
        EXPECT_EQ(error_text(static_cast<std::uint8_t>(code)), text) << code;
        PrintError(static_cast<std::uint8_t>(code));
        // The log puts one more space after the text of an unknown code than the screen does, so
        // the two expected strings are built separately. Code 17 gives "Unknown Error :  (17)" in
        // the log and "Unknown Error : (17)" on the screen.
        bool unknown = code == 0 || code > 16;
        // No time prefix: the line follows the caller's own.
        expected_log += text + (unknown ? " " : "") + " (" + std::to_string(code) + ")\r\n";
        expected_screen += text + " (" + std::to_string(code) + ")\r\n";
    }
    EXPECT_EQ(log(), expected_log);
    EXPECT_EQ(screen.all_text(), expected_screen);
}

}  // namespace
}  // namespace qorval
