// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "control/mainloop.h"
#include "core/config.h"
#include "core/exit.h"
#include "core/log.h"
#include "sim/world.h"
#include "support/harness.h"
#include "tnc/frames.h"
#include "tnc/setup.h"

namespace qorval::test {
namespace {

namespace fs = std::filesystem;

struct CaptureCase {
    const char* read;  // as asigets_timed stores it (no LF)
    std::optional<std::string> recorded;
};

TEST(CaptureLine, ReportsBecomeRestoreCommands) {
    const CaptureCase cases[] = {
        {"cmd:AWLEN was 7\r", "AWLEN     7"},
        {"cmd:cmd:XFLOW was ON (x)\r", "XFLOW     ON"},
        {"CMD:Cmd:cMd:MONITOR was OFF\r", "MONITOR     OFF"},
        // Without a prompt, without " was ", or with another case of it.
        {"AWLEN was 7\r", std::nullopt},
        {"xcmd:AWLEN was 7\r", std::nullopt},
        {"cmd:cmd:\r", std::nullopt},
        {"cmd:AWLEN is 7\r", std::nullopt},
        {"cmd:AWLEN WAS 7\r", std::nullopt},
        {"", std::nullopt},
        // The remark is cut at the first " (" only when the line ends in ')'.
        {"cmd:MAXFRAME was 4 (x) y\r", "MAXFRAME     4 (x) y"},
        {"cmd:UBIT was 19 (a) (b)\r", "UBIT     19"},
        {"cmd:PACLEN was 128)\r", "PACLEN     128)"},
        // Only the first " was " becomes blanks.
        {"cmd:BTEXT was was here\r", "BTEXT     was here"},
        // Opmode reports carry 13 more characters before the value.
        {"cmd:opmode was xxPACKET\r", "PACKET"},
        {"cmd:cmd:OPMODE was \r", ""},
        // A read that gave up mid-line keeps its last character.
        {"cmd:AWLEN was 7", "AWLEN     7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(examine_capture_line(c.read), c.recorded) << '"' << c.read << '"';
    }
}

std::string fixed_part() {
    return std::string(hon()) + "\x03\x03\x03\r\n" + "\x11\x18\x03" +
           "8BITCONV ON\r\nAWLEN 8\r\nCONMODE TRANS\r\nHPOLL OFF\r\nPARITY 0\r\n"
           "UBIT 19 OFF\r\nTRFLOW OFF\r\nXFLOW OFF\r\n";
}

const char host_entry[] = "\r\x11\x18\x03HOST 7\r\n";

class SetupTest : public ProgramTest {
protected:
    void init_tnc() { InitTnc(calls, dspport); }
    int exit_code(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const ProgramExit& e) {
            return e.code;
        }
        return -1;
    }
    // Puts the simulated controller on the line in place of the scripted one.
    sim::World& attach_simulated_controller() {
        serial_release();
        fs::create_directory("sat");
        sim::ServerOptions server;
        server.dir = dir.path() / "sat";
        world_.emplace(sim::ControllerOptions{}, server);
        serial_attach(&*world_, &*world_);
        return *world_;
    }

    const Calls calls{"QQ1ABC", "QQ0SAT-11"};
    int dspport = 1;

private:
    std::optional<sim::World> world_;
};

// Every byte is the set-up's own, and each command goes only once the
// controller has answered the one before and its report is on the disk.
TEST_F(SetupTest, InitTncSendsTheSequenceOneCommandAtATimeAndRecordsTheReports) {
    write_file("QORVAL.TNC", "MONITOR OFF\r\nBEACON EVERY 0\nMONITOR ON\nRESTART\n");
    // The answers, one for each CR: the mode change's line, then the commands.
    const std::vector<std::pair<std::string, std::string>> script = {
        {"\x03\x03\x03\r\n", "cmd:"},
        {"8BITCONV ON\r\n", "cmd:"},
        {"AWLEN 8\r\n", "AWLEN was 7\r\ncmd:"},
        {"CONMODE TRANS\r\n", "cmd:"},
        {"HPOLL OFF\r\n", "HPOLL was ON\r\ncmd:"},
        {"PARITY 0\r\n", "cmd:"},
        {"UBIT 19 OFF\r\n", "cmd:"},
        {"TRFLOW OFF\r\n", "cmd:"},
        {"XFLOW OFF\r\n", "XFLOW was ON (remark)\r\ncmd:"},
        {"MONITOR OFF\r\n", "MONITOR was ON\r\ncmd:"},
        {"BEACON EVERY 0\r\n", "?What?\r\ncmd:"},
        {"MONITOR ON\r\n", "MONITOR was OFF\r\ncmd:"},
        {"RESTART\r\n", "cmd:"},
        {"MYCALL QQ1ABC\r\n", "MYCALL was NOCALL\r\ncmd:"},
        {"MFROM YES QQ0SAT-11\r\n", "MFROM was ALL\r\ncmd:"},
        {"RESTART\r\n", "cmd:"},
        {"\r", "cmd:"},
    };
    std::string commands;
    for (const auto& [command, answer] : script) {
        if (command != script.front().first && command != "\r") commands += command;
        line.answer_queue.push_back(answer);
    }
    // At each command that goes out: how many lines qorval.don holds.
    std::vector<std::size_t> recorded_at;
    line.on_write = [&](const std::uint8_t* bytes, std::size_t n) {
        const std::string text(bytes, bytes + n);
        if (text.find("\r\n") != std::string::npos && text.rfind("\x01", 0) != 0 &&
            text.rfind("\x03", 0) != 0)
            recorded_at.push_back(count(slurp("qorval.don"), "\r\n"));
    };

    init_tnc();

    EXPECT_EQ(line.text(),
              fixed_part().substr(0, fixed_part().find("8BITCONV ON")) + commands + host_entry);
    EXPECT_EQ(slurp("qorval.don"),
              "AWLEN     7\r\nHPOLL     ON\r\nXFLOW     ON\r\nMONITOR     ON\r\n"
              "MYCALL     NOCALL\r\nMFROM     ALL\r\n");
    EXPECT_EQ(recorded_at,
              (std::vector<std::size_t>{0, 0, 1, 1, 2, 2, 2, 2, 3, 4, 4, 4, 4, 5, 6, 6}));
    const std::string shown = screen.all_text();
    EXPECT_NE(shown.find("Initialising TNC... Stand-by\r\n"), std::string::npos);
    EXPECT_NE(shown.find("Entering FSM and waiting for BBSTAT.\r\n"), std::string::npos);
    const std::string error = "The TNC answered BEACON EVERY 0 with an error: ?What?";
    EXPECT_EQ(count(shown, error + "\r\n"), 1u) << shown;
    close_logs();
    EXPECT_EQ(count(slurp("qorval.log"), error + "\r\n"), 1u);
}

TEST_F(SetupTest, DspPort2PutsSlashInCallCommands) {
    dspport = 2;
    set_port_byte(dspport);
    write_file("qorval.tnc", "");
    line.answer_each_line = "cmd:";

    init_tnc();

    EXPECT_EQ(line.text().substr(0, 4), "\x01\x01NA");
    EXPECT_EQ(
        line.text(),
        fixed_part() + "MYCALL / QQ1ABC\r\nMFROM / YES QQ0SAT-11\r\nRESTART\r\n" + host_entry);
}

TEST_F(SetupTest, EarlierSavedSettingsAreKeptAndNotRecapturedOver) {
    // The controller still carries this program's values from the run that
    // never restored them; its reports must not replace the true originals.
    write_file("qorval.don", "AWLEN     5\r\n");
    write_file("qorval.tnc", "");
    line.answer_each_line = "AWLEN was 8\r\ncmd:";

    init_tnc();

    EXPECT_EQ(slurp("qorval.don"), "AWLEN     5\r\n");
    EXPECT_EQ(line.text(),
              fixed_part() + "MYCALL QQ1ABC\r\nMFROM YES QQ0SAT-11\r\nRESTART\r\n" + host_entry);
}

TEST_F(SetupTest, NoPlaceForSavedSettingsLeavesControllerUntouched) {
    fs::create_directory("qorval.don");
    write_file("qorval.tnc", "MONITOR OFF\n");

    EXPECT_EQ(exit_code([&] { init_tnc(); }), 1);
    EXPECT_TRUE(line.written.empty());
    EXPECT_NE(screen.all_text().find("Unable to read or create qorval.don"), std::string::npos);
}

TEST_F(SetupTest, MissingCommandFileIsReportedAndSetUpGoesOn) {
    line.answer_each_line = "cmd:";
    init_tnc();
    EXPECT_NE(screen.all_text().find("Unable to open qorval.tnc. Use at own risk !\r\n"),
              std::string::npos);
    EXPECT_NE(line.text().find("XFLOW OFF\r\nMYCALL QQ1ABC\r\n"), std::string::npos);
}

// A report that is neither a prompt nor a replaced value is an error of
// the line it answers, shown and logged with it; the set-up goes on, and
// only " was " reports reach qorval.don.
TEST_F(SetupTest, AnErrorIsToldWithTheLineThatCausedIt) {
    const struct {
        const char* answer;    // to TXDEALY 25, the second line of QORVAL.TNC
        const char* told;      // "" for no error
        const char* recorded;  // what qorval.don holds of it
    } cases[] = {
        {"?What?\r\ncmd:", "?What?", ""},
        {"cmd:?bad parameter value\r\ncmd:", "?bad parameter value", ""},
        {"EH?\r\nTXDEALY\r\ncmd:", "EH? TXDEALY", ""},
        {"TXDELAY was 30\r\ncmd:", "", "TXDELAY     30\r\n"},
        {"\r\ncmd:", "", ""},
        {"Bad\x1b[2J value\r\ncmd:", "Bad?[2J value", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        fs::remove("qorval.don");
        ASSERT_EQ(open_line(), 0);
        write_file("qorval.tnc", "FULLDUP ON\nTXDEALY 25\nMCON OFF\n");
        line.written.clear();
        line.incoming.clear();
        line.answer_queue.assign(10, "cmd:");
        line.answer_queue.push_back(c.answer);
        line.answer_each_line = "cmd:";
        screen.transcript.clear();

        init_tnc();

        const std::string shown = screen.all_text();
        const std::string prefix = "The TNC answered ";
        if (*c.told) {
            EXPECT_EQ(count(shown, prefix), 1u) << shown;
            EXPECT_NE(shown.find(prefix + "TXDEALY 25 with an error: " + c.told + "\r\n"),
                      std::string::npos)
                << shown;
        } else {
            EXPECT_EQ(count(shown, prefix), 0u) << shown;
        }
        EXPECT_EQ(slurp("qorval.don"), c.recorded);
        EXPECT_NE(line.text().find("HOST 7\r\n"), std::string::npos);
    }
}

// A controller that sends not one byte to the whole set-up (no power, the
// wrong cable or speed) is not put in host mode: the start-up ends with
// exit code 1, naming the device, and an empty qorval.don of this run goes
// (one left by an earlier run stays for the next).
TEST_F(SetupTest, AControllerThatAnswersNothingEndsTheStartUp) {
    write_file("qorval.tnc", "TXDELAY 25\n");
    const std::string text =
        "ERROR: Unable to set up the TNC on /dev/ttyS0: the TNC did not answer (power, cable, "
        "speed?)";
    for (const bool left : {false, true}) {
        SCOPED_TRACE(left ? "qorval.don of an earlier run" : "new qorval.don");
        ASSERT_EQ(open_line(), 0);
        if (left) write_file("qorval.don", "AWLEN     5\r\n");
        line.written.clear();
        screen.transcript.clear();
        const std::uint64_t began = clock.waited;

        EXPECT_EQ(exit_code([&] { init_tnc(); }), 1);

        EXPECT_EQ(line.text(), fixed_part() +
                                   "TXDELAY 25\r\nMYCALL QQ1ABC\r\nMFROM YES QQ0SAT-11\r\n"
                                   "RESTART\r\n");
        EXPECT_EQ(count(screen.text_in(12), text + "\r\n"), 1u) << screen.all_text();
        EXPECT_EQ(last_words, text);
        EXPECT_EQ(fs::exists("qorval.don"), left);
        if (left) {
            EXPECT_EQ(slurp("qorval.don"), "AWLEN     5\r\n");
        }
        // One command waited for its answer; the rest went as one stream.
        EXPECT_LT(clock.waited - began, 500u + 2100u + 3200u);
    }
    close_logs();
    EXPECT_EQ(count(slurp("qorval.log"), text + "\r\n"), 2u);
}

// A controller that stops answering in the middle of the set-up still gets
// every command, without a wait for each, and what it sends by the end is
// still recorded.
TEST_F(SetupTest, AControllerThatLeavesACommandUnansweredGetsTheRestAtOnce) {
    write_file("qorval.tnc", "TXDELAY 25\nMAXFRAME 2\n");
    line.answer_queue = {"cmd:", "8BITCONV was OFF\r\ncmd:", "AWLEN was 7\r\ncmd:"};
    line.answers_left = 3;
    std::size_t replies_fed = 0;
    line.on_write = [&](const std::uint8_t* bytes, std::size_t n) {
        // Late, once everything has gone: the report of RESTART's line.
        if (std::string(bytes, bytes + n) == "RESTART\r\n" && replies_fed++ == 0)
            line.feed("MAXFRAME was 4\r\ncmd:");
    };
    const std::uint64_t began = clock.waited;

    init_tnc();

    EXPECT_EQ(line.text(), fixed_part() +
                               "TXDELAY 25\r\nMAXFRAME 2\r\nMYCALL QQ1ABC\r\n"
                               "MFROM YES QQ0SAT-11\r\nRESTART\r\n" +
                               host_entry);
    EXPECT_LT(clock.waited - began, 500u + 2100u + 3200u + 1600u);
    EXPECT_EQ(slurp("qorval.don"), "8BITCONV     OFF\r\nAWLEN     7\r\nMAXFRAME     4\r\n");
}

TEST_F(SetupTest, SndfileSendsEachLineAsACommand) {
    const std::string long_line(300, 'x');
    const std::string crlf_line(254, 'y');
    const struct {
        std::string content, sent;
    } cases[] = {
        {"", ""},
        {"A\nB\n", "A\r\nB\r\n"},
        {"A\r\nB\r\n", "A\r\nB\r\n"},
        {"A\n\nB", "A\r\n\r\nB\r\n"},
        {"  Mixed Case ; no comment  \n", "  Mixed Case ; no comment  \r\n"},
        {long_line + "\n", std::string(255, 'x') + "\r\n" + std::string(45, 'x') + "\r\n"},
        // CR LF is one line end, also where it falls on the 255th character.
        {crlf_line + "\r\nZ\r\n", crlf_line + "\r\nZ\r\n"},
    };
    for (const auto& c : cases) {
        write_file("cmds.txt", c.content);
        line.written.clear();
        screen.transcript.clear();
        sndfile("cmds.txt");
        EXPECT_EQ(line.text(), c.sent) << c.content;
        if (c.content.empty()) {
            EXPECT_EQ(screen.all_text().find('.'), std::string::npos);
        }
    }
}

TEST_F(SetupTest, SndfileShowsAndTracesLinesWithDebug) {
    enable_debug();
    write_file("cmds.txt", "AWLEN 8\n");
    sndfile("cmds.txt");
    close_logs();
    EXPECT_EQ(screen.text_in(3), "AWLEN 8\r\n");
    EXPECT_NE(slurp("qorval.dbg").find("AWLEN 8\r\n"), std::string::npos);
}

TEST_F(SetupTest, SndfileWaitsForRoomAndTimesOut) {
    line.hold_output = true;
    std::string content;
    for (int i = 0; i < 30; ++i) content += std::string(100, 'a' + i % 26) + "\n";
    write_file("cmds.txt", content);

    EXPECT_EQ(exit_code([] { sndfile("cmds.txt"); }), 2);
    // Only whole lines were queued, as many as the transmit buffer holds.
    EXPECT_EQ(line.written.size(), 10u * 102u);
    EXPECT_GE(clock.waited, 120000u);
    EXPECT_NE(screen.all_text().find("Program timed out in routine sndfile"), std::string::npos);
}

TEST_F(SetupTest, CloseUpRestoresDeletesAndExitsZero) {
    write_file("qorval.don", "AWLEN     7\r\nXFLOW     ON\r\n");
    line.written.clear();
    line.dtr_log.clear();
    line.answer_each_line = "cmd:";

    EXPECT_EQ(exit_code([] { CloseUp("73 fm QQ0ZZX"); }), 0);

    EXPECT_EQ(line.text(), std::string(hon()) + "\x03\x03\x03" + "disconnect\r\n" +
                               "AWLEN     7\r\nXFLOW     ON\r\n");
    EXPECT_EQ(line.dtr_log, (std::vector<std::string>{"DTR off", "DTR on"}));
    EXPECT_FALSE(fs::exists("qorval.don"));
    EXPECT_FALSE(line.is_open);
    EXPECT_GE(clock.waited, 2000u);
    std::string shown = screen.all_text();
    std::size_t placing = shown.find("Placing TNC in command mode... QRX\r\n");
    std::size_t reinit = shown.find("Re-Initialising TNC... Stand-by\r\n");
    ASSERT_NE(placing, std::string::npos);
    ASSERT_NE(reinit, std::string::npos);
    EXPECT_LT(placing, reinit);
    EXPECT_EQ(shown.substr(shown.size() - 14), "73 fm QQ0ZZX\r\n");
}

TEST_F(SetupTest, CloseUpWithoutSavedSettingsStillEndsInOrder) {
    line.written.clear();
    line.answer_each_line = "cmd:";
    EXPECT_EQ(exit_code([] { CloseUp("73 fm QQ0ZZX"); }), 0);
    EXPECT_EQ(line.text(), std::string(hon()) + "\x03\x03\x03" + "disconnect\r\n");
    EXPECT_NE(screen.all_text().find("Unable to open qorval.don. Use at own risk !\r\n"),
              std::string::npos);
}

TEST_F(SetupTest, CloseUpStuckTransmitterKeepsSavedSettingsForNextRun) {
    write_file("qorval.don", "AWLEN     7\r\n");
    line.hold_output = true;

    EXPECT_EQ(exit_code([] { CloseUp("73 fm QQ0ZZX"); }), 2);
    EXPECT_TRUE(fs::exists("qorval.don"));
    EXPECT_NE(screen.all_text().find("Program timed out in routine CloseUp"), std::string::npos);
}

// A controller that has stopped while its line still takes every byte: the
// restore goes out as always, but without a prompt for each of its lines
// the settings are not known to be back, so qorval.don stays and the run
// ends as for a lost controller.
TEST_F(SetupTest, CloseUpWithoutAPromptForEveryLineKeepsSavedSettings) {
    const std::string saved = "AWLEN     7\r\nXFLOW     ON\r\n";
    const std::string restore = std::string(hon()) + "\x03\x03\x03" + "disconnect\r\n" + saved;
    const std::string lost =
        "ERROR: Lost the TNC on /dev/ttyS0: no answer to the settings sent back within 10 s; "
        "qorval.don is kept for the next run";
    const struct {
        const char* what;
        std::string answer;
        std::size_t answers;
        int code;
    } cases[] = {
        {"silent", "cmd:", 0, 2},
        {"only the disconnect answered", "cmd:", 1, 2},
        {"the last line unanswered", "*** DISCONNECTED\r\ncmd:", 2, 2},
        {"every line answered, in capitals", "AWLEN was 8\r\nCMD:", 3, 0},
    };
    serial_on_lost(TncLost);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("qorval.don", saved);
        ASSERT_EQ(open_line(), 0);
        line.written.clear();
        line.incoming.clear();
        line.answer_each_line = c.answer;
        line.answers_left = c.answers;
        screen.transcript.clear();
        const std::uint64_t began = clock.waited;

        EXPECT_EQ(exit_code([] { CloseUp("73 fm QQ0ZZX"); }), c.code);

        EXPECT_EQ(line.text(), restore);
        EXPECT_EQ(fs::exists("qorval.don"), c.code != 0);
        const std::size_t shown = count(screen.all_text(), lost + "\r\n");
        EXPECT_EQ(shown, c.code != 0 ? 1u : 0u) << screen.all_text();
        if (c.code != 0) {
            EXPECT_EQ(slurp("qorval.don"), saved);
            EXPECT_LE(clock.waited - began, 2000u + 10000u + 1000u);
        }
    }
    serial_on_lost(nullptr);
    close_logs();
    EXPECT_EQ(count(slurp("qorval.log"), lost + "\r\n"), 3u);
}

TEST_F(SetupTest, RunAgainstSimulatedControllerLeavesItAsFound) {
    sim::World& world = attach_simulated_controller();
    ASSERT_EQ(open_line(), 0);
    write_file("qorval.tnc", "MONITOR OFF\r\n");
    const auto before = world.controller().parameters();

    init_tnc();

    EXPECT_TRUE(world.controller().host_mode());
    EXPECT_NE(world.controller().parameters(), before);
    std::string saved = slurp("qorval.don");
    EXPECT_NE(saved.find("AWLEN     7\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("XFLOW     ON\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("MONITOR     ON\r\n"), std::string::npos) << saved;

    EXPECT_EQ(exit_code([] { CloseUp("73 fm QQ0ZZX"); }), 0);
    EXPECT_FALSE(world.controller().host_mode());
    EXPECT_EQ(world.controller().parameters(), before);
    EXPECT_FALSE(fs::exists("qorval.don"));
}

TEST_F(SetupTest, RunAfterAnUnrestoredRunGivesBackTheTrueOriginals) {
    sim::World& world = attach_simulated_controller();
    write_file("qorval.tnc", "MONITOR OFF\r\n");
    const auto before = world.controller().parameters();

    // The first run never reaches CloseUp; the second finds its qorval.don.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(open_line(), 0);
        init_tnc();
        if (run == 0) serial_release();
    }
    EXPECT_EQ(exit_code([] { CloseUp("73 fm QQ0ZZX"); }), 0);
    EXPECT_EQ(world.controller().parameters(), before);
}

}  // namespace
}  // namespace qorval::test
