// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/mainloop.h"
#include "core/config.h"
#include "ftl0/packets.h"
#include "ftl0/response.h"
#include "ftl0/upload.h"
#include "support/harness.h"
#include "tnc/frames.h"
#include "tnc/receiver.h"

namespace qorval {
namespace {

using test::slurp;

// Builds the string byte by byte, so a 0x00 in the list becomes part of it; a string made from a C
// literal would end there. Values of 0x80 and above, such as 0xFF, keep their bit pattern through
// the cast to char.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// Must stay above the constants built with text(), such as zf512: objects of one source file are
// initialised in the order of their definitions, and text() reads etb when it runs.
const std::string etb = bytes({0x17});
// A text frame with a two-byte header (kind 'O' announces no port byte).
std::string text(const std::string& payload) { return bytes({0x01, 'O'}) + payload + etb; }
// A packet as the controller sends connected data: kind '.', port byte, escaped body.
std::string packet(std::initializer_list<int> body) {
    // The escaping is done by the program's own encoder, so callers give the plain body. The table
    // rows that test the escape rules spell their frames out with bytes() instead, independent of
    // that encoder.
    std::vector<std::uint8_t> b;
    for (int x : body) b.push_back(static_cast<std::uint8_t>(x));
    auto f = encode_data_frame('0', b.data(), b.size());
    return std::string(f.begin(), f.end());
}
// The first body byte gives the number of data bytes after the two-byte packet header. Here it is
// 0, so the packet is complete with 00 06 and the ETB follows at once. Many rows append this frame
// to show that the receiver is in step again after what came before.
const std::string ul_ack = packet({0x00, 0x06});
const std::string zf512 = text("ZF512");

// Plays the main loop for the receiver. A test chooses the framing with start(), pushes raw bytes
// through feed() and then compares what gathered in the fields: texts in colour 7 on the screen,
// the last event, the free count and the unescaped packets. Events overwrite one another, so a row
// with several frames sees the last one that set an event.
class Receiver : public test::ProgramTest {
protected:
    // Feeds the bytes one by one and does with each arrival what the main
    // loop does; keeps every packet handed over and checks that no byte is
    // ever stored past the buffer.
    void feed(const std::string& in) {
        // Taken as unsigned char so that bytes from 0x80 up do not turn negative on their way into
        // the receiver.
        for (unsigned char b : in) {
            Arrival got;
            RxOutcome o = receive_byte(b, got, calls);
            const int n = receiver_count();
            // A failed ASSERT returns from feed() alone, leaving the rest of the input unfed, and
            // the calling test goes on to its own checks. This form needs a function that returns
            // void.
            ASSERT_GE(n, 0);
            ASSERT_LE(n, 255);
            if (n > 0) {
                // The byte behind the stored ones must be NUL. With n at its limit of 255 this
                // reads index 255, so the buffer has to offer 256 bytes: 255 stored and the
                // terminator.
                ASSERT_EQ(receiver_buffer()[n], 0);
            }
            if (!got.text.empty()) {
                // Set before each write because printed() picks out the text by colour; the debug
                // trace writes to the same screen in colour 9.
                textcolor(7);
                cputs_radio(got.text);
            }
            switch (got.kind) {
                case Arrival::Kind::none: break;
                case Arrival::Kind::link_up: event = event_connected; break;
                case Arrival::Kind::link_down: event = event_disconnected; break;
                case Arrival::Kind::status:
                    // A status that lists the own call arrives here as full already: "Open B
                    // QQ1ABC-3" is expected to give event_full, not event_open. Whatever is
                    // neither open nor full becomes event_bbstat and does not count as heard.
                    event = got.status.verdict == ServerVerdict::open   ? event_open
                            : got.status.verdict == ServerVerdict::full ? event_full
                                                                        : event_bbstat;
                    if (event != event_bbstat) heard = true;
                    break;
                // Leaves event alone, so a free count between two frames does not hide the event
                // of the first.
                case Arrival::Kind::free_count: free_count = got.free_count; break;
                case Arrival::Kind::packet: {
                    EXPECT_EQ(o, RxOutcome::packet);
                    // Copied, since got lives for one byte only.
                    packets.emplace_back(got.packet.begin(), got.packet.end());
                    const Response r = HandleResponse(got.packet);
                    // A packet may raise no event, as the data packet of the row escape_rules
                    // does; an earlier event then stays in place.
                    if (r.event != event_none) event = r.event;
                    break;
                }
            }
            outcomes.push_back(o);
        }
    }
    std::string printed() const { return screen.text_in(7); }
    // Puts the fixture back to a known state between table rows. The globals are reset before the
    // framing is chosen, so that the choice stands. The receiver knows two framings: connected,
    // and one for all other states.
    void start(State in_state) {
        test::reset_globals();
        receiver_connected(in_state == state_connected);
        screen.transcript.clear();
        packets.clear();
        event = event_none;
        // The baseline behind zfree -1 in the tables: a row that expects no free count must find
        // 512 still here.
        free_count = 512;
        heard = false;
    }

    std::vector<std::string> packets;
    // Grows by one for each byte fed and is not cleared by start(), so its size is the total over
    // the whole test.
    std::vector<RxOutcome> outcomes;
    // The own call first, then the server's. The rows show how loosely they match: QQ9BBS-12,
    // QQ9BBS* and qq9bbs-12 all count as the server, QQ1ABC-3 as the own station, while a status
    // from QQ8XYZ raises no event.
    const Calls calls{"QQ1ABC", "QQ9BBS"};
    Event event = event_none;
    int free_count = 512;
    bool heard = false;
};

// One row of the table: the framing to start in, the raw bytes, and what must have gathered once
// they are all fed. heard comes last with a default, so rows that expect no open or full status
// leave it out.
struct Case {
    const char* name;
    State in_state;
    std::string input;
    // Text in colour 7 only, with each line end as CR LF.
    std::string printed;
    Event event;
    int zfree;  // -1: unchanged from 512
    std::vector<std::string> packets;
    bool heard = false;
};

// Eight data bytes, as the leading 08 says, among them CR, DLE, ETB and SOH. On the wire the last
// three travel as 10 10, 10 17 and 10 01 and the CR goes bare; the packet must come out as written
// here, with no LF added after the CR.
const std::string go_with_cr = bytes({0x08, 0x04, 0x0D, 0x10, 0x17, 0x01, 0x00, 0x00, 0x00, 0x00});

// Rows are independent, since start() runs before each. Some expected texts are shorter than the
// input because bytes are taken as a header again: "cmd:ABxy" prints "xy", as the prompt goes and
// AB after it, and "XXabQRst" prints "st", as XXab goes and then QR. A NUL ends the text: "AB",
// CR, NUL, "cd" prints AB and one line end, and cd is lost.
std::vector<Case> cases() {
    // The same bytes mean different things in the two framings: ZF7 sets the free count to 7 when
    // on and leaves it at 512 when off. In escape_rules, 10 10 gives 10, 10 01 gives 01 and 10 17
    // gives 17, but 10 before 'A' keeps both bytes; that makes the six data bytes its leading 06
    // announces. In short_packet_then_good the leading 20 announces 32 data bytes and one comes,
    // so the early ETB drops the frame and the acknowledgement behind it still arrives.
    const State off = state_disconnected, on = state_connected;
    return {
        // Headers and line ends below state_connected.
        {"two_byte_header", off, text("AB"), "AB", event_none, -1, {}},
        {"three_byte_header",
         off,
         bytes({0x01, '.', '0', 'A', 'B', 0x17}),
         "AB",
         event_none,
         -1,
         {}},
        {"lone_cr_becomes_crlf", off, text("A\rB\r"), "A\r\nB\r\n", event_none, -1, {}},
        {"crlf_stays_crlf", off, text("A\r\n"), "A\r\n", event_none, -1, {}},
        {"etb_alone_prints_nothing", off, etb + text("AB"), "AB", event_none, -1, {}},
        {"prompt_then_frame_header", off, text("cmd:ABxy"), "xy", event_none, -1, {}},
        {"xx_dropped_at_fourth", off, text("XXabQRst"), "st", event_none, -1, {}},
        {"quiet_texts",
         off,
         text("?what? no") + text("ZF12") + text(bytes({'C', 'O', 0x00})) + text("DI"),
         "",
         event_none,
         -1,
         {}},
        // The status broadcast.
        {"bbstat_open",
         off,
         text("QQ9BBS>BBSTAT:Open A QQ2XYZ\r"),
         "QQ9BBS>BBSTAT:Open A QQ2XYZ\r\n",
         event_open,
         -1,
         {},
         true},
        {"bbstat_open_lists_me",
         off,
         text("QQ9BBS*>BBSTAT:Open B QQ1ABC-3"),
         "QQ9BBS*>BBSTAT:Open B QQ1ABC-3",
         event_full,
         -1,
         {},
         true},
        {"bbstat_full",
         off,
         text("QQ9BBS>BBSTAT:Full A"),
         "QQ9BBS>BBSTAT:Full A",
         event_full,
         -1,
         {},
         true},
        {"bbstat_neither",
         off,
         text("QQ9BBS>BBSTAT:Shut"),
         "QQ9BBS>BBSTAT:Shut",
         event_bbstat,
         -1,
         {}},
        {"bbstat_open_colon",
         off,
         text("QQ9BBS-12>BBSTAT:Open: A"),
         "QQ9BBS-12>BBSTAT:Open: A",
         event_open,
         -1,
         {},
         true},
        {"bbstat_open_colon_lists_me",
         off,
         text("qq9bbs-12>BBSTAT:Open: A QQ1ABC"),
         "qq9bbs-12>BBSTAT:Open: A QQ1ABC",
         event_full,
         -1,
         {},
         true},
        {"bbstat_full_colon",
         off,
         text("QQ9BBS>BBSTAT:Full: B"),
         "QQ9BBS>BBSTAT:Full: B",
         event_full,
         -1,
         {},
         true},
        // A text ends at its NUL, and the next one starts on a new line.
        {"nul_ends_the_line",
         off,
         text("QQ9BBS-12>BBSTAT:Open: A" + bytes({0x00})) + text("*** CONNECTED to QQ9BBS-12\r"),
         "QQ9BBS-12>BBSTAT:Open: A\r\n*** CONNECTED to QQ9BBS-12\r\n",
         event_connected,
         -1,
         {},
         true},
        {"nul_after_line_end",
         off,
         text("AB\r" + bytes({0x00}) + "cd"),
         "AB\r\n",
         event_none,
         -1,
         {}},
        {"empty_text_at_nul", off, text(bytes({0x00})) + text("AB"), "AB", event_none, -1, {}},
        {"bbstat_other_server",
         off,
         text("QQ8XYZ>BBSTAT:Open A"),
         "QQ8XYZ>BBSTAT:Open A",
         event_none,
         -1,
         {}},
        {"open_before_marker_ignored",
         off,
         text("QQ9BBS Open >BBSTAT:"),
         "QQ9BBS Open >BBSTAT:",
         event_bbstat,
         -1,
         {}},
        {"connected_text",
         off,
         text("*** CONNECTED to QQ9BBS"),
         "*** CONNECTED to QQ9BBS",
         event_connected,
         -1,
         {}},
        {"disconnected_text",
         off,
         text("*** DISCONNECTED"),
         "*** DISCONNECTED",
         event_disconnected,
         -1,
         {}},
        {"zf_below_connected_is_status", off, text("ZF7"), "", event_none, -1, {}},
        // Connected: free counts, echoes, link status, packets.
        {"zf_one_digit", on, text("ZF7"), "", event_none, 7, {}},
        {"zf_two_digits", on, text("ZF42"), "", event_none, 42, {}},
        {"zf_three_digits", on, zf512 + ul_ack, "", event_ul_ack_resp, 512, {bytes({0x00, 0x06})}},
        {"echo_then_ack",
         on,
         text(bytes({'c', 'o', 0x00})) + text(bytes({'D', 'I', '0'})) + ul_ack,
         "",
         event_ul_ack_resp,
         -1,
         {bytes({0x00, 0x06})}},
        // The link down ends the connected framing: the next frame is text
        // again, starting with its header.
        {"link_down_then_header",
         on,
         text("*** DISCONNECTED") + text("AB"),
         "AB",
         event_disconnected,
         -1,
         {}},
        {"link_down", on, text("*** DISCONNECTED"), "", event_disconnected, -1, {}},
        {"escapes_and_cr_in_packet",
         on,
         bytes({0x01, '.', '0', 0x08, 0x04, 0x0D, 0x10, 0x10, 0x10, 0x17, 0x10, 0x01, 0, 0, 0, 0,
                0x17}),
         "",
         event_ul_go_resp,
         -1,
         {go_with_cr}},
        {"escape_rules",
         on,
         bytes({0x01, '.', '0', 0x06, 0x00, 0x10, 0x10, 0x10, 0x01, 0x10, 0x10, 0x10, 0x17, 0x10,
                'A', 0x17}),
         "",
         event_none,
         -1,
         {bytes({0x06, 0x00, 0x10, 0x01, 0x10, 0x17, 0x10, 'A'})}},
        // A status broadcast passed on while connected must not swallow the
        // replies after it.
        {"status_while_connected",
         on,
         text("QQ9BBS-12>BBSTAT:Open: A") + zf512 + ul_ack,
         "",
         event_ul_ack_resp,
         512,
         {bytes({0x00, 0x06})}},
        {"short_packet_then_good",
         on,
         packet({0x20, 0x06, 0x41}) + ul_ack,
         "",
         event_ul_ack_resp,
         -1,
         {bytes({0x00, 0x06})}},
        // The frame kinds a controller really sends carry a port byte: '^'
        // for link status, '>' for monitored frames ('0' or 'A' by DSP port).
        {"link_status_kind_port_1",
         off,
         bytes({0x01, '^', '0'}) + "*** CONNECTED to QQ9BBS" + etb,
         "*** CONNECTED to QQ9BBS",
         event_connected,
         -1,
         {}},
        {"link_status_kind_port_2",
         off,
         bytes({0x01, '^', 'A'}) + "*** DISCONNECTED" + etb,
         "*** DISCONNECTED",
         event_disconnected,
         -1,
         {}},
        {"monitored_kind_port_1",
         off,
         bytes({0x01, '>', '0'}) + "QQ9BBS>BBSTAT:Open: A" + etb,
         "QQ9BBS>BBSTAT:Open: A",
         event_open,
         -1,
         {},
         true},
        {"monitored_kind_port_2",
         off,
         bytes({0x01, '>', 'A'}) + "QQ9BBS>BBSTAT:Full: A" + etb,
         "QQ9BBS>BBSTAT:Full: A",
         event_full,
         -1,
         {},
         true},
        {"link_status_kind_while_connected",
         on,
         bytes({0x01, '^', '0'}) + "*** DISCONNECTED" + etb,
         "",
         event_disconnected,
         -1,
         {}},
        {"monitored_kind_while_connected_then_ack",
         on,
         bytes({0x01, '>', '0'}) + "QQ9BBS>BBSTAT:Open: A" + etb + ul_ack,
         "",
         event_ul_ack_resp,
         -1,
         {bytes({0x00, 0x06})}},
        {"four_digit_zf_resyncs",
         on,
         text("ZF1024") + ul_ack,
         "",
         event_ul_ack_resp,
         1024,
         {bytes({0x00, 0x06})}},
    };
}

TEST_F(Receiver, FramesYieldTextsEventsCountsAndPackets) {
    for (const Case& c : cases()) {
        // Names the row in a failure message; without it all rows would fail at the same place in
        // the loop.
        SCOPED_TRACE(c.name);
        start(c.in_state);
        feed(c.input);
        EXPECT_EQ(printed(), c.printed);
        EXPECT_EQ(event, c.event);
        EXPECT_EQ(free_count, c.zfree < 0 ? 512 : c.zfree);
        EXPECT_EQ(packets, c.packets);
        EXPECT_EQ(heard, c.heard);
        EXPECT_EQ(receiver_count(), 0) << "every case ends between frames";
    }
}

TEST_F(Receiver, TheConnectFrameNamesTheServer) {
    // Replaces the fixture's link, so the frame is built from these settings. DSP port 1 shows up
    // in it as the '0' after the N, and the server's call goes out whole, with its -12.
    link = HostLink(HostSettings{{}, {"QQ1ABC", "QQ9BBS-12"}, 1});
    link.connect();
    EXPECT_EQ(line.text(), "\x01\x01N0COQQ9BBS-12\x17");
}

TEST_F(Receiver, PacketsCompleteAtTheirOwnLength) {
    start(state_connected);
    // None of these body bytes is SOH, DLE or ETB, so the encoder adds no escapes and the wire
    // length is 3 + 7 + 1 = 11 bytes.
    feed(packet({0x05, 0x02, 0x11, 0x20, 0x30, 0x40, 0x0F}));  // LOGIN_RESP
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(event, event_login_resp);
    // Header (3 bytes) plus 7 packet bytes; the eighth stored byte, the ETB, ends it.
    EXPECT_EQ(outcomes.size(), 11u);
    // The packet is handed over at the ETB and not already at its seventh byte, although the
    // leading 05 makes it complete there.
    EXPECT_EQ(outcomes.back(), RxOutcome::packet);
}

// The link status texts switch the framing, from the next byte on; so does
// the link's own disconnect.
TEST_F(Receiver, FramingFollowsTheLinkStatusFromTheNextByte) {
    const std::string first = text("*** CONNECTED to QQ9BBS");
    // Holds back the ETB: the whole status text is in, yet the framing must not change before the
    // frame is closed.
    feed(first.substr(0, first.size() - 1));
    EXPECT_FALSE(receiver_is_connected());
    feed(etb);
    EXPECT_EQ(event, event_connected);
    EXPECT_TRUE(receiver_is_connected());
    feed(ul_ack);
    EXPECT_EQ(packets.size(), 1u);
    feed(text("*** DISCONNECTED"));
    EXPECT_EQ(event, event_disconnected);
    EXPECT_FALSE(receiver_is_connected());
    // The same bytes that made a packet above are read as a text frame now, so the number of
    // packets stays at 1.
    feed(ul_ack);
    EXPECT_EQ(packets.size(), 1u);
    feed(text("*** CONNECTED to QQ9BBS"));
    ASSERT_TRUE(receiver_is_connected());
    // Switches the framing at once, with no byte from the controller in between.
    link.disconnect();
    EXPECT_FALSE(receiver_is_connected());
}

// Frames longer than the 255 bytes of d are dropped; the receiver resumes
// after the next unescaped ETB.
TEST_F(Receiver, OverlongFramesAreDroppedAndTheNextFrameArrives) {
    // The ETB is stored too and the header is not: 254 letters and the ETB make 255 and just fit,
    // while 255 letters push the ETB to place 256 and the frame is dropped. In the row with the
    // line end, the CR is the 255th byte and the LF added to it would be the 256th.
    const std::string a254(254, 'a'), a255(255, 'a');
    // Like Case, but packets are counted rather than compared byte for byte, and events are not
    // looked at.
    struct Long {
        const char* name;
        State in_state;
        std::string input;
        std::string printed;
        std::size_t packets;
    } table[] = {
        {"fills_exactly", state_disconnected, text(a254), a254, 0},
        {"etb_is_256th", state_disconnected, text(a255) + text("AB"), "AB", 0},
        {"long_text", state_disconnected, text(std::string(400, 'b')) + text("AB"), "AB", 0},
        {"lf_of_line_end_is_256th", state_disconnected, text(a254 + "\rbc") + text("AB"), "AB", 0},
        // Escaped ETBs past the guard are data, not the frame's end.
        // Inside the skipped part DLE ETB is a data byte: what follows it
        // (here a whole acknowledgement frame) is still skipped up to the
        // next unescaped ETB, and only the good frame behind arrives.
        {"escaped_etb_does_not_end_the_skip", state_connected,
         bytes({0x01, '.', '0', 0xFF, 0x26}) + std::string(300, 'c') + bytes({0x10, 0x17}) +
             ul_ack + packet({0x05, 0x02, 0x11, 0x20, 0x30, 0x40, 0x0F}),
         "", 1},
        {"escaped_etb_does_not_end_the_skip_of_text", state_disconnected,
         text(std::string(300, 'c') + bytes({0x10, 0x17}) + "\x01OQQ9BBS>BBSTAT:Open: B") +
             text("AB"),
         "AB", 0},
        {"long_packet_escaped_etb", state_connected,
         bytes({0x01, '.', '0', 0xFF, 0x26}) + std::string(10, 'c') + bytes({0x10, 0x17}) +
             std::string(290, 'c') + bytes({0x10, 0x17, 'c'}) + etb + ul_ack,
         "", 1},
    };
    for (const Long& c : table) {
        SCOPED_TRACE(c.name);
        start(c.in_state);
        feed(c.input);
        EXPECT_EQ(printed(), c.printed);
        EXPECT_EQ(packets.size(), c.packets);
        // Holds after a skipped frame as well: nothing of it may be left in the buffer when the
        // next one starts.
        EXPECT_EQ(receiver_count(), 0);
    }
}

TEST_F(Receiver, DebugTraceHasOneLinePerReceivedByteAndNotesDrops) {
    enable_debug();
    // In connected framing the body is a packet, and its first byte 'A' (0x41) announces 65 data
    // bytes. The ETB two bytes later is therefore early, which yields the "Frame dropped" line.
    receiver_connected(true);
    feed(bytes({0x01, 'O', 'A', 0x0D, 0x17}));
    const std::string trace = slurp("qorval.dbg");
    const std::string expected =
        "SerialData :  \xFE-01\r\n"
        "SerialData :  O-4F\r\n"
        "SerialData :  A-41\r\n"
        "SerialData :  \xFE-CR\r\n"
        "SerialData :  \xFE-17\r\n"
        "Frame dropped : ETB before the end of the packet\r\n";
    // Searched for as one block, so the byte lines must follow one another without a gap, while
    // other text may stand before or after them in the file.
    EXPECT_NE(trace.find(expected), std::string::npos) << trace;
    // The console gets the byte items in light blue, one after another.
    EXPECT_EQ(screen.text_in(9), " \xFE-01 O-4F A-41 \xFE-CR \xFE-17");
}

TEST_F(Receiver, NoTraceWithoutDebug) {
    // Takes the same path as the traced frame, but without enable_debug(): neither colour 9 nor
    // the file may get anything.
    feed(text("A\r"));
    EXPECT_EQ(screen.text_in(9), "");
    EXPECT_EQ(slurp("qorval.dbg"), "");
}

TEST_F(Receiver, TakesOneByteFromTheLinePerCall) {
    line.feed(text("AB"));
    int taken = 0;
    Arrival got;
    while (link.poll(got)) {
        ++taken;
        // The frame is SOH, 'O', 'A', 'B', ETB. The text is handed over in one piece with the
        // fifth byte, and the four calls before it must deliver none.
        EXPECT_EQ(got.text, taken == 5 ? "AB" : "");
    }
    EXPECT_EQ(taken, 5);
    EXPECT_FALSE(link.poll(got));
}

// Whatever the radio sends, nothing is stored past d, and no control byte
// other than CR and LF reaches the screen.
TEST_F(Receiver, ArbitraryBytesNeverOverflow) {
    // A fixed seed makes the noise the same on each run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of a generator that wraps at a power of two
        // repeat after short periods.
        return static_cast<std::uint8_t>(seed >> 16);
    };
    // start() is not called here, so the screen keeps the output of all three rounds for the check
    // at the end. The seed runs on too, which gives each round different noise.
    for (State s : {state_disconnected, state_connecting, state_connected}) {
        receiver_connected(s == state_connected);
        std::string noise;
        for (int i = 0; i < 20000; ++i) {
            std::uint8_t b = next();
            // Weight the framing bytes so every rule gets exercised.
            if (b < 40) b = bytes({0x01, 0x10, 0x17, 0x0D, 'Z', 'F'})[b % 6];
            noise += static_cast<char>(b);
        }
        // The bounds are checked inside feed(), after each byte.
        feed(noise);
    }
    // As unsigned char, bytes from 0x80 up compare as large values and pass; a signed char would
    // make them negative and fail them as control bytes.
    for (unsigned char ch : screen.all_text())
        EXPECT_TRUE(ch >= 0x20 || ch == '\r' || ch == '\n') << int(ch);
}

}  // namespace
}  // namespace qorval
