// SPDX-License-Identifier: MIT
// The simulated controller driven directly: command-mode replies as the
// settings capture reads them, host-mode frames, echoes, free counts, link
// status texts, the radio's timing and the status broadcasts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/controller.h"
#include "sim/satellite.h"
#include "support/harness.h"

namespace qorval::sim {
namespace {

using namespace std::string_literals;

struct Frame {
    char kind;
    char port;
    std::string payload;  // unescaped
};

class SimController : public ::testing::Test {
protected:
    SimController() : sat(server_options()), with_sat(ControllerOptions{}, &sat) {}
    // The radio's own behaviour, without a server that answers (and drops
    // the link on) test bytes: a link then connects to any call.
    void without_satellite() { current = &bare; }
    Controller& ctl() { return *current; }

    ServerOptions server_options() {
        ServerOptions o;
        o.dir = dir.path() / "sat";
        return o;
    }

    void send(const std::string& bytes) {
        ctl().from_host(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::string take() {
        std::string out(ctl().to_host_pending(), '\0');
        ctl().to_host(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
        return out;
    }
    static std::string command(const std::string& text, char port = '0') {
        return "\x01\x01N"s + port + text + "\x17";
    }
    static std::string data(const std::string& body, char port = '0') {
        std::string f = "\x01."s + port;
        for (char c : body) {
            if (c == 0x01 || c == 0x10 || c == 0x17) f += '\x10';
            f += c;
        }
        return f + "\x17";
    }
    // The controller's output as frames; fails the test on a malformed one.
    std::vector<Frame> frames() {
        std::string raw = take();
        std::vector<Frame> out;
        std::size_t i = 0;
        while (i < raw.size()) {
            EXPECT_EQ(raw[i], '\x01') << "frame start at " << i;
            EXPECT_LT(i + 2, raw.size());
            if (i + 2 >= raw.size()) break;
            Frame f{raw[i + 1], raw[i + 2], ""};
            i += 3;
            while (i < raw.size() && raw[i] != '\x17') {
                if (raw[i] == '\x10') ++i;
                if (i < raw.size()) f.payload += raw[i++];
            }
            ++i;
            out.push_back(f);
        }
        return out;
    }
    void enter_host() {
        send("\x11\x18\x03HOST 7\r\n");
        ASSERT_TRUE(ctl().host_mode());
        take();
    }
    void connect() {
        enter_host();
        send(command("COQQ9BBS-12"));
        ctl().advance(now += ctl().options().connect_delay_ms);
        ASSERT_TRUE(ctl().connected());
        take();
    }
    int zf() {
        send(command("ZF"));
        for (const Frame& f : frames())
            if (f.kind == 'N' && f.payload.rfind("ZF", 0) == 0)
                return std::stoi(f.payload.substr(2));
        ADD_FAILURE() << "no ZF reply";
        return -1;
    }

    test::ScratchDir dir;
    Satellite sat;
    Controller with_sat;
    Controller bare{ControllerOptions{}, nullptr};
    Controller* current = &with_sat;
    std::uint64_t now = 0;
};

TEST_F(SimController, SetUpSequenceIsAnsweredAsTheCaptureReadsItAndRestoreUndoesIt) {
    const auto before = ctl().parameters();
    send(command("HON") + "\x03\x03\x03\r\n" + "\x11\x18\x03");
    send(
        "8BITCONV ON\r\nAWLEN 8\r\nCONMODE TRANS\r\nHPOLL OFF\r\nPARITY 0\r\nUBIT 19 OFF\r\n"
        "TRFLOW OFF\r\nXFLOW OFF\r\nMYCALL QQ1ABC\r\nMFROM YES QQ9BBS-12\r\nRESTART\r\n");
    // At power-on it is in command mode: the HON frame is a line of text.
    EXPECT_EQ(take(),
              "?What?\r\ncmd:8BITCONV was OFF\r\ncmd:AWLEN was 7\r\ncmd:CONMODE was CONVERS\r\n"
              "cmd:HPOLL was ON\r\ncmd:PARITY was 3\r\ncmd:UBIT 19 was ON\r\ncmd:TRFLOW was ON\r\n"
              "cmd:XFLOW was ON (XON/XOFF to the host)\r\ncmd:MYCALL was NOCALL\r\n"
              "cmd:MFROM was ALL\r\ncmd:cmd:");
    EXPECT_NE(ctl().parameters(), before);

    // The restore lines as the capture writes them.
    send(
        "disconnect\r\n8BITCONV     OFF\r\nAWLEN     7\r\nCONMODE     CONVERS\r\nHPOLL     ON\r\n"
        "PARITY     3\r\nUBIT 19     ON\r\nTRFLOW     ON\r\nXFLOW     ON\r\nMYCALL     NOCALL\r\n"
        "MFROM     ALL\r\n");
    EXPECT_EQ(ctl().parameters(), before);
    EXPECT_FALSE(ctl().host_mode());
}

TEST_F(SimController, PortTwoSettingsAreReportedInARestorableForm) {
    const auto before = ctl().parameters();
    send("MYCALL / QQ1ABC\r");
    EXPECT_EQ(take(), "MYCALL / was NOCALL\r\ncmd:");
    EXPECT_EQ(ctl().parameters().at("MYCALL/2"), "QQ1ABC");
    EXPECT_EQ(ctl().parameters().at("MYCALL"), "NOCALL");
    send("MYCALL /     NOCALL\r");
    EXPECT_EQ(ctl().parameters(), before);
}

// Only the forms the host sends are known; anything else is answered with
// an error, and no byte but CAN edits a line.
TEST(SimControllerCommands, RepliesToSingleLines) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\r", "cmd:"},
        {"awlen 8\r", "AWLEN was 7\r\ncmd:"},
        {"AWLEN     7\r", "AWLEN was 7\r\ncmd:"},
        {"AWLEN 8\n", ""},  // LF does not end a line
        {"AWLEN 8\n\r", "AWLEN was 7\r\ncmd:"},
        {"junk\x18"
         "AWLEN 8\r",
         "AWLEN was 7\r\ncmd:"},  // CAN drops the line so far
        // ETX and DC1 are not part of a line, and end or cancel none.
        {"AW\x03LEN\x11 8\r", "AWLEN was 7\r\ncmd:"},
        {"\x11\x18\x03"
         "8BITCONV ON\r",
         "8BITCONV was OFF\r\ncmd:"},
        {"\x03\x03\x03"
         "disconnect\r",
         "cmd:"},
        // A host-mode frame in command mode is text of the line it joins.
        {"\x01\x01N0HON\x17\x03\x03\x03"
         "disconnect\r",
         "?What?\r\ncmd:"},
        {"AWLEN 88\x08\r", "?bad parameter value\r\ncmd:"},
        {"AWLEN 8\x7F\r", "?bad parameter value\r\ncmd:"},
        // A setting's name alone asks nothing: it is no command.
        {"AWLEN\r", "?What?\r\ncmd:"},
        {"MYCALL\r", "?What?\r\ncmd:"},
        {"UBIT 19\r", "?bad parameter value\r\ncmd:"},
        {"FROBNICATE 3\r", "?What?\r\ncmd:"},
        // Words stand between blanks; a tab is part of one.
        {"AWLEN\t8\r", "?What?\r\ncmd:"},
        {"AWLEN 9\r", "?bad parameter value\r\ncmd:"},
        {"HPOLL MAYBE\r", "?bad parameter value\r\ncmd:"},
        {"TXDELAY / 25\r", "?bad parameter value\r\ncmd:"},
        {"MYCALL TOOLONGCALL\r", "?bad parameter value\r\ncmd:"},
        {"MFROM SOME QQ9BBS\r", "?bad parameter value\r\ncmd:"},
        {"UBIT 40 ON\r", "?bad parameter value\r\ncmd:"},
        {"FULLDUP ON\r", "FULLDUP was OFF\r\ncmd:"},
        {"MCON OFF\r", "MCON was OFF\r\ncmd:"},
        {"HOST\r", "?What?\r\ncmd:"},
        {"HOST OFF\r", "?bad parameter value\r\ncmd:"},
        {"RESTART NOW\r", "?What?\r\ncmd:"},
        {"D\r", "?What?\r\ncmd:"},
        {"DISCONNECT\r", "cmd:"},
        {"HOST 7\r\n", ""},  // host mode, silently
        {std::string(300, 'A') + "\r", "?line too long\r\ncmd:"},
    };
    for (const auto& c : cases) {
        Controller ctl(ControllerOptions{}, nullptr);
        ctl.from_host(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
        std::string out(ctl.to_host_pending(), '\0');
        ctl.to_host(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
        EXPECT_EQ(out, c.out) << "input " << c.in;
    }
}

// "NAME /" with nothing behind it sets DSP port 2's value to nothing, and
// the report of that is the line that gives it back.
TEST_F(SimController, ASlashAloneEmptiesPortTwosValue) {
    const auto before = ctl().parameters();
    send("MYCALL /\r");
    EXPECT_EQ(take(), "MYCALL / was NOCALL\r\ncmd:");
    EXPECT_EQ(ctl().parameters().at("MYCALL/2"), "");
    EXPECT_EQ(ctl().parameters().at("MYCALL"), "NOCALL");
    send("MYCALL / QQ1ABC\r");
    EXPECT_EQ(take(), "MYCALL / was \r\ncmd:");
    send("MYCALL /     \rMYCALL /     NOCALL\r");
    take();
    EXPECT_EQ(ctl().parameters(), before);
    send("MFROM /\r");
    EXPECT_EQ(take(), "MFROM / was ALL\r\ncmd:");
    EXPECT_EQ(ctl().parameters().at("MFROM/2"), "");
}

TEST_F(SimController, HostModeEntryAndHonBackToCommandMode) {
    send("\r\x11\x18\x03HOST 7\r\n");
    EXPECT_EQ(take(), "cmd:");
    EXPECT_TRUE(ctl().host_mode());
    send("AWLEN 8\r");  // plain text is not a frame in host mode
    EXPECT_EQ(take(), "");
    EXPECT_EQ(ctl().parameters().at("AWLEN"), "7");
    send(command("HON") + "\x03\x03\x03" + "AWLEN 8\r");
    EXPECT_FALSE(ctl().host_mode());
    EXPECT_EQ(take(), "AWLEN was 7\r\ncmd:");
    ASSERT_GE(ctl().command_lines().size(), 2u);
    EXPECT_EQ(ctl().command_lines()[ctl().command_lines().size() - 2], command("HON"));
}

// The HON frame leaves host mode only when it starts on a frame boundary
// (or where an unescaped SOH must start one); behind a frame cut short it is
// taken for that frame's bytes. The mnemonic is in capitals.
TEST(SimControllerFrames, AHonBehindAFrameCutShortIsLost) {
    const std::string hon = "\x01\x01N0HON\x17";
    const struct {
        const char* what;
        std::string bytes;  // after HOST 7
        bool leaves;
    } cases[] = {
        {"nothing before", hon, true},
        {"a whole data frame",
         "\x01.0ab\x10\x01"
         "c\x17" +
             hon,
         true},
        {"cut inside a data body", "\x01.0abc" + hon, true},
        {"cut behind a DLE", "\x01.0ab\x10" + hon, false},
        {"cut behind the first SOH", "\x01" + hon, false},
        {"cut inside a command frame", "\x01\x01N0Z" + hon, false},
        {"in small letters", "\x01\x01N0hon\x17", false},
    };
    for (const auto& c : cases) {
        Controller ctl(ControllerOptions{}, nullptr);
        const std::string bytes = "HOST 7\r" + c.bytes;
        ctl.from_host(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(!ctl.host_mode(), c.leaves) << c.what;
    }
}

TEST_F(SimController, ConnectEchoesThenReportsConnectedAfterTheDelay) {
    enter_host();
    send(command("COQQ9BBS-12"));
    EXPECT_EQ(take(), "\x01N0CO\x00\x17"s);
    ctl().advance(1499);
    EXPECT_EQ(take(), "");
    EXPECT_FALSE(ctl().connected());
    ctl().advance(1500);
    auto f = frames();
    ASSERT_GE(f.size(), 1u);
    EXPECT_EQ(f[0].kind, '^');
    EXPECT_EQ(f[0].payload, "*** CONNECTED to QQ9BBS-12\r");
    EXPECT_TRUE(ctl().connected());

    send(command("DI"));
    EXPECT_EQ(take(), "\x01N0DI\x00\x17"s);
    ctl().advance(1600);
    f = frames();
    ASSERT_GE(f.size(), 1u);
    EXPECT_EQ(f.back().kind, '^');
    EXPECT_NE(f.back().payload.find("DISCONNECTED"), std::string::npos);
    EXPECT_FALSE(ctl().connected());
}

TEST_F(SimController, FailedAndLostLinksReportDisconnected) {
    struct Case {
        const char* what;
        std::string frame;
        bool lose_link;  // connect, then the radio loses it
    } cases[] = {
        {"unknown call", command("COQQ7XYZ"), false},
        {"satellite on the other port", command("COQQ9BBS-12", 'A'), false},
        {"lost link", command("COQQ9BBS-12"), true},
    };
    for (const auto& c : cases) {
        Controller ctl(ControllerOptions{}, &sat);
        ctl.from_host(reinterpret_cast<const std::uint8_t*>("\rHOST 7\r"), 8);
        ctl.from_host(reinterpret_cast<const std::uint8_t*>(c.frame.data()), c.frame.size());
        ctl.advance(now += 1500);
        if (c.lose_link) {
            EXPECT_TRUE(ctl.connected()) << c.what;
            ctl.drop_link();
        }
        std::string out(ctl.to_host_pending(), '\0');
        ctl.to_host(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
        EXPECT_NE(out.find("DISCONNECTED"), std::string::npos) << c.what;
        EXPECT_FALSE(ctl.connected()) << c.what;
    }
}

TEST_F(SimController, DisconnectWhileConnectingReportsAtOnce) {
    enter_host();
    send(command("COQQ9BBS-12"));
    ctl().advance(500);
    send(command("DI"));
    auto f = frames();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[1].payload, "DI\0"s);
    EXPECT_NE(f[2].payload.find("DISCONNECTED"), std::string::npos);
    ctl().advance(5000);
    EXPECT_FALSE(ctl().connected());
}

TEST_F(SimController, FreeCountFallsPerRadioFrameAndRecoversAsTheyLeave) {
    without_satellite();
    connect();
    EXPECT_EQ(zf(), 2000);
    send(data(std::string(128, 'x')));
    EXPECT_EQ(zf(), 1960);
    // 128 bytes escaped all over are still one radio frame.
    send(data(std::string(128, '\x10')));
    EXPECT_EQ(zf(), 1920);
    // Longer than paclen: two radio frames.
    send(data(std::string(200, 'y')));
    EXPECT_EQ(zf(), 1840);
    // (128 + 20) bytes * 8 bits at 9600 bps: 124 ms each on air.
    ctl().advance(now + 124);
    EXPECT_EQ(zf(), 1880);
    ctl().advance(now + 3 * 124);
    EXPECT_EQ(zf(), 1960);
    ctl().advance(now + 1000);
    EXPECT_EQ(zf(), 2000);
}

TEST_F(SimController, DataWhileNotConnectedIsDroppedAndZfFaultStaysSilent) {
    enter_host();
    send(data("abc"));
    EXPECT_EQ(zf(), 2000);
    ctl().options().answer_zf = false;
    send(command("ZF"));
    EXPECT_EQ(take(), "");
}

TEST_F(SimController, RunsOutOfBuffersByDroppingCts) {
    without_satellite();
    ctl().options().buffers = 200;
    connect();
    EXPECT_TRUE(ctl().cts());
    for (int i = 0; i < 4; ++i) send(data(std::string(100, 'z')));
    EXPECT_EQ(zf(), 40);
    EXPECT_FALSE(ctl().cts());
    ctl().advance(now + 1000);
    EXPECT_TRUE(ctl().cts());
    ctl().set_cts(false);
    EXPECT_FALSE(ctl().cts());
}

TEST_F(SimController, OutgoingPayloadIsEscaped) {
    enter_host();
    send(command("COQ\x01Q\x10"));
    ctl().advance(2000);
    std::string out = take();
    EXPECT_NE(out.find("Q\x10\x01Q\x10\x10"), std::string::npos);
}

TEST_F(SimController, StatusBroadcastsFollowMonitorSettings) {
    auto broadcasts = [&](std::uint64_t until) {
        int n = 0;
        ctl().advance(until);
        for (const Frame& f : frames()) {
            if (f.kind != '>') continue;
            EXPECT_EQ(f.port, '0');
            EXPECT_EQ(f.payload, "QQ9BBS-12>BBSTAT:" + sat.status_text() + "\r");
            ++n;
        }
        return n;
    };
    EXPECT_EQ(broadcasts(10000), 0);  // none in command mode
    enter_host();
    EXPECT_EQ(broadcasts(20000), 2);
    ctl().options().monitor_while_connected = false;
    send(command("COQQ9BBS-12"));
    ctl().advance(21600);
    take();
    EXPECT_TRUE(ctl().connected());
    EXPECT_EQ(broadcasts(40000), 0);
    ctl().options().monitor_while_connected = true;
    EXPECT_EQ(broadcasts(50000), 2);
    ctl().drop_link();
    take();

    struct Case {
        const char* mfrom;
        int expected;
    } cases[] = {{"NONE", 0},
                 {"YES QQ8ZZZ", 0},
                 {"YES QQ8ZZZ QQ9BBS-12", 1},
                 {"NO QQ9BBS-12", 0},
                 {"ALL", 1}};
    std::uint64_t t = 50000;
    for (const auto& c : cases) {
        send(command("HON") + "MFROM " + c.mfrom + "\r" + "HOST 7\r");
        take();
        EXPECT_EQ(broadcasts(t += 5000), c.expected) << c.mfrom;
    }
}

}  // namespace
}  // namespace qorval::sim
