// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "support/harness.h"
#include "tnc/frames.h"

namespace qorval {
namespace {

using test::ScratchDir;
using test::write_file;

// Checks how the text of QORVAL.CFG and the command-line switches turn into a Config, and which
// results config_problem refuses before the program may start. The tests are mostly tables:
// read_file puts a row's text on disk and has read_cfg parse it, and apply then lays switches over
// the Config where a test needs them. A refused value shows up twice, as a setting left at a
// fallback and as a message from config_problem, so the two are tested apart. Settings is a flat
// copy of a few Config fields, which lets a table row give its expected values in one brace list.
struct Settings {
    std::string mycall, bbscall;
    int port, baud, dspport;
    bool debug;
};

// The values are matched to Settings by position, so this order must follow the declaration there.
// Port, baud and dspport are all int, and swapping two of them would still compile.
Settings settings_of(const Config& c) {
    return {c.calls.mycall, c.calls.bbscall, c.serial.port, c.serial.baud, c.dspport, c.debug};
}

// QORVAL.CFG holding `file`, read in a scratch folder.
Config read_file(const std::string& file) {
    // The folder has to be there before the write, since the file is written under its bare name
    // and read_cfg takes no path. It goes away on return, while the Config is handed back by value
    // and stays usable.
    ScratchDir dir;
    write_file("QORVAL.CFG", file);
    return read_cfg();
}

// Builds an argument list like the one main gets and runs apply_switches on it. The strings are
// taken by value because argv needs writable characters: a.data() points into these copies, which
// stay in place until the call has returned.
void apply(Config& config, std::vector<std::string> args) {
    // The program's name fills slot 0, so the switches start at index 1. It is a string literal
    // behind a cast, so nothing may write through that pointer.
    std::vector<char*> argv{const_cast<char*>("qorval")};
    for (auto& a : args) argv.push_back(a.data());
    // The count includes the program's name: two switches give 3. The vector has no closing null
    // pointer, so this count is the only end mark.
    apply_switches(config, static_cast<int>(argv.size()), argv.data());
}

// The rows fix these rules: without a valid line the calls are "123", the port 0, the speed 9600
// and the radio port 1. PORT counts from one and is stored from zero, so PORT 2 gives 1, and PORTS
// 3 is taken as PORT and gives 2. Keys match in either case, "=" may stand directly after the key,
// and a byte order mark before the first key is skipped. MYCALL loses its "-3" while BBSCALL keeps
// its "-12". The last valid SPEED wins; 38401 is not taken and leaves 9600.
TEST(ConfigFile, KeyLinesTable) {
    struct Case {
        const char* file;
        Settings want;
    } cases[] = {
        {"", {"123", "123", 0, 9600, 1, false}},
        {"just a comment\nMYCALL\n", {"123", "123", 0, 9600, 1, false}},
        {"mycall=qq1abc-3\nbbscall qq9bbs-12\n", {"QQ1ABC", "QQ9BBS-12", 0, 9600, 1, false}},
        {"MYCALL  QQ1ABC\r\n", {"QQ1ABC", "123", 0, 9600, 1, false}},
        {"MYCALL = QQ1ABC\n", {"123", "123", 0, 9600, 1, false}},  // "=" is no callsign
        {"PORT 2\nSPEED 19200\nDSPPORT 2\n", {"123", "123", 1, 19200, 2, false}},
        {"PORTS 3\n", {"123", "123", 2, 9600, 1, false}},
        {"SPEED 4800\nSPEED 1200\n", {"123", "123", 0, 1200, 1, false}},
        {"SPEED fast\n", {"123", "123", 0, 9600, 1, false}},
        {"SPEED 38400\n", {"123", "123", 0, 38400, 1, false}},
        {"SPEED 230400\n", {"123", "123", 0, 230400, 1, false}},
        {"SPEED 9600\nSPEED 38401\n", {"123", "123", 0, 9600, 1, false}},
        {"\xEF\xBB\xBFMYCALL QQ1ABC\n", {"QQ1ABC", "123", 0, 9600, 1, false}},
        {"# MYCALL QQ1ABC\n", {"123", "123", 0, 9600, 1, false}},
    };
    for (const auto& c : cases) {
        Settings s = settings_of(read_file(c.file));
        // The file's text is the only label a row has, so it is printed with a failure. EXPECT
        // rather than ASSERT lets the remaining rows run.
        EXPECT_EQ(s.mycall, c.want.mycall) << c.file;
        EXPECT_EQ(s.bbscall, c.want.bbscall) << c.file;
        EXPECT_EQ(s.port, c.want.port) << c.file;
        EXPECT_EQ(s.baud, c.want.baud) << c.file;
        EXPECT_EQ(s.dspport, c.want.dspport) << c.file;
    }
}

// With a soundcard modem the sound card is often the radio's, so there the
// cues wait for SOUND ON, wherever it stands.
TEST(ConfigFile, SoundIsOnUnlessTheLastSoundLineSaysOffOrASoundcardModemIsUsed) {
    struct Case {
        const char* file;
        bool on;
        // True only when the modem is the reason for the silence: an AGW line and no valid SOUND
        // line. With SOUND OFF after the AGW line the user asked for it, so sound_on is false and
        // this is false too. "SOUND quiet" counts as no SOUND line at all.
        bool off_for_the_modem;
    } cases[] = {
        {"", true, false},
        {"SOUND OFF\n", false, false},
        {"sound=off\r\n", false, false},
        {"SOUND OFF\nSOUND ON\n", true, false},
        {"SOUND ON\nSOUND Off\n", false, false},
        {"SOUND quiet\n", true, false},
        {"SOUND\n", true, false},
        {"AGW 127.0.0.1:8000\n", false, true},
        {"AGW 127.0.0.1:8000\nSOUND quiet\n", false, true},
        {"AGW 127.0.0.1:8000\nSOUND ON\n", true, false},
        {"sound on\nAGW 127.0.0.1:8000\n", true, false},
        {"AGW 127.0.0.1:8000\nSOUND OFF\n", false, false},
    };
    for (const auto& c : cases) {
        const Config config = read_file(c.file);
        EXPECT_EQ(config.sound_on, c.on) << c.file;
        EXPECT_EQ(sound_off_for_the_modem(config), c.off_for_the_modem) << c.file;
    }
}

TEST(ConfigFile, LinesAreReadWholeAndKeysCountOnlyAtTheirStart) {
    // A key at column 80 of a long comment line is part of the comment, and
    // a long device path is kept whole.
    const std::string path = "/dev/serial/by-id/usb-" + std::string(87, 'x');
    // "MYCALL QQ1ABC " is 14 characters, so 79 - 14 = 65 fillers put BBSCALL at column 80. A
    // reader that cut lines after 79 characters would take it for a key at the start of a line.
    // The device path is 22 + 87 = 109 characters long.
    const Config config = read_file("MYCALL QQ1ABC " + std::string(79 - 14, 'x') +
                                    "BBSCALL QQ7ZZZ\nBBSCALL QQ9BBS\nDEVICE " + path + "\n");
    EXPECT_EQ(config.calls.mycall, "QQ1ABC");
    EXPECT_EQ(config.calls.bbscall, "QQ9BBS");
    EXPECT_EQ(config.serial.device, path);
    // The filler after the callsign is no fault either: what follows the first word on a MYCALL
    // line is left out of the call.
    EXPECT_EQ(config_problem(config), "");
}

// Each setting the start-up refuses, and the one line that names it.
TEST(ConfigFile, ProblemsNameTheKeyAndTheValueFound) {
    // An empty problem means the start-up accepts the file; otherwise it is the beginning of the
    // message, so a row may stop before the message's end. The large DSPPORT values are 2^32 + 1
    // and -2^32 + 1: cut to 32 bits both would become the valid port 1, but they are held at the
    // limits of int and refused. The literals with \x84 are split because the B and C after it are
    // hex digits and would be read as part of the escape.
    const struct {
        const char* file;
        const char* problem;
    } cases[] = {
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS-12\n", ""},
        {"mycall qq1abc-15\nbbscall qq9bbs-0\n", ""},
        {"BBSCALL QQ9BBS\n", "MYCALL is not set in QORVAL.CFG."},
        {"MYCAL QQ1ABC\nBBSCALL QQ9BBS\n", "MYCALL is not set in QORVAL.CFG."},
        {"MYCALL\nBBSCALL QQ9BBS\n", "MYCALL has no value in QORVAL.CFG."},
        {"MYCALL QQ1ABC\n", "BBSCALL is not set in QORVAL.CFG."},
        {"MYCALL QQ1ABCDEFGH\nBBSCALL QQ9BBS\n", "MYCALL \"QQ1ABCDEFGH\" is not a callsign"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS-16\n", "BBSCALL \"QQ9BBS-16\" is not a callsign"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS-\n", "BBSCALL \"QQ9BBS-\" is not a callsign"},
        {"MYCALL = QQ1ABC\nBBSCALL QQ9BBS\n", "MYCALL \"=\" is not a callsign"},
        {"MYCALL QQ1\xC3\x84"
         "BC\nBBSCALL QQ9BBS\n",
         "MYCALL \"QQ1\xC3\x84"
         "BC\" is not a callsign"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nDEVICE\n", "DEVICE has no value in QORVAL.CFG."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nDEVICE \n", "DEVICE has no value in QORVAL.CFG."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nSPEED 38400x\n", "SPEED 38400x is not a speed"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nSPEED 14400\n", "SPEED 14400 is not a speed"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nSPEED 0\n", "SPEED 0 is not a speed"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nSPEED 460800\n", "SPEED 460800 is not a speed"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nDSPPORT 3\n", "DSPPORT 3 is not a radio port"},
        // A number too big for the setting is not narrowed into a port.
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nDSPPORT 4294967297\n",
         "DSPPORT 2147483647 is not a radio port"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nDSPPORT -4294967295\n",
         "DSPPORT -2147483648 is not a radio port"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nAGW\n", "AGW has no value in QORVAL.CFG."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nAGW localhost\n",
         "AGW \"localhost\" is not HOST:PORT (such as AGW 127.0.0.1:8000)."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nAGW localhost:80000\n", "AGW \"localhost:80000\" is not"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nAGW 127.0.0.1:8000\nAGWWINDOW 0\n",
         "AGWWINDOW \"0\" is not a number of frames (1 to 127)."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nAGW 127.0.0.1:8000\nAGWWINDOW 128\n",
         "AGWWINDOW \"128\" is not"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nAGW 127.0.0.1:8000\nAGWWINDOW many\n",
         "AGWWINDOW \"many\" is not"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nAGW 127.0.0.1:8000\nAGWWINDOW\n",
         "AGWWINDOW has no value in QORVAL.CFG."},
        // Number settings that hold no number.
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nDSPPORT two\n",
         "DSPPORT \"two\" is not a radio port (1 or 2)."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nDSPPORT\n", "DSPPORT has no value in QORVAL.CFG."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nAGW 127.0.0.1:8000\nDSPPORT two\n",
         "DSPPORT \"two\" is not"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nPORT x\n",
         "PORT \"x\" is not a serial port number (1 for COM1)."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nPORT\n", "PORT has no value in QORVAL.CFG."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nSPEED\n", "SPEED has no value in QORVAL.CFG."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nSPEED   \n", "SPEED has no value in QORVAL.CFG."},
        // Read as a number as far as it goes, as ever.
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nDSPPORT 2 (the second radio)\nPORT 2x\n", ""},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nAGW 127.0.0.1:8000\nPORT x\nSPEED\n", ""},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nAGW 127.0.0.1:8000\nDSPPORT 3\n",
         "DSPPORT 3 is not a radio port"},
        // The serial settings are not used with a soundcard TNC.
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nAGW 127.0.0.1:8000\nSPEED 14400\nDEVICE\n", ""},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nAGW [::1]:8000\nAGWWINDOW 32\n", ""},
        // A KISS TNC: a serial device at SPEED, or HOST:PORT.
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS\n", "KISS has no value in QORVAL.CFG."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS ttyUSB0\n",
         "KISS \"ttyUSB0\" is neither a serial device (/dev/...) nor HOST:PORT (such as KISS "
         "127.0.0.1:8001)."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS host:0\n", "KISS \"host:0\" is neither"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nAGW 127.0.0.1:8000\n",
         "AGW and KISS are both set in QORVAL.CFG; keep one of them."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nKISSPORT 16\n",
         "KISSPORT \"16\" is not a TNC port (0 to 15)."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nKISSPORT\n",
         "KISSPORT has no value in QORVAL.CFG."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nAX25WINDOW 0\n",
         "AX25WINDOW \"0\" is not a number of frames (1 to 127)."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nAX25WINDOW 128\n",
         "AX25WINDOW \"128\" is not"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nFRACK 31\n",
         "FRACK \"31\" is not a number of seconds (1 to 30)."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nRETRY 0\n",
         "RETRY \"0\" is not a number of tries (1 to 30)."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nTXDELAY 256\n",
         "TXDELAY \"256\" is not a number of 10 ms (0 to 255)."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nPERSIST -1\n",
         "PERSIST \"-1\" is not a persistence (0 to 255)."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nSLOTTIME 1e3\n",
         "SLOTTIME \"1e3\" is not"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nFULLDUP YES\n",
         "FULLDUP \"YES\" is not ON or OFF."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nKISSEXIT 1\n",
         "KISSEXIT \"1\" is not ON or OFF."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nKISSEXIT  \n",
         "KISSEXIT has no value in QORVAL.CFG."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS /dev/ttyUSB0\nSPEED\n",
         "SPEED has no value in QORVAL.CFG."},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS /dev/ttyUSB0\nSPEED 14400\n",
         "SPEED 14400 is not a speed"},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nSPEED 14400\n", ""},
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nKISS 127.0.0.1:8001\nKISS /dev/ttyACM0\nSPEED 57600\n"
         "KISSPORT 15\nAX25WINDOW 127\nFRACK 1\nRETRY 30\nTXDELAY 0\nPERSIST 255\nSLOTTIME 0\n"
         "FULLDUP on\nKISSEXIT off\n",
         ""},
        // Without KISS its settings are not looked at.
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nAX25WINDOW 500\n", ""},
    };
    for (const auto& c : cases) {
        // config_problem gets only the Config, and the scratch folder's object is already gone
        // when it runs. The Config therefore has to tell a missing key, a key without a value and
        // a bad value apart, though the setting itself may look the same in each case.
        const std::string problem = config_problem(read_file(c.file));
        // The empty case needs its own comparison: an empty prefix is found at position 0 of
        // whatever text is given, so the check below would accept a row that should have no
        // problem but has one. rfind with position 0 looks at the start of the message only.
        if (*c.problem == '\0')
            EXPECT_EQ(problem, "") << c.file;
        else
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.file << " gave: " << problem;
    }
    // A call that is refused is not taken, not even cut.
    const Config config = read_file("MYCALL QQ1ABCDEFGH\nBBSCALL QQ9BBS-16\n");
    // "123" is also what a file without these lines gives, so the value alone does not show that a
    // call was refused; the message does.
    EXPECT_EQ(config.calls.mycall, "123");
    EXPECT_EQ(config.calls.bbscall, "123");
}

// The sample QORVAL.CFG that is installed with the program reads as its
// comments say: a serial TNC as it stands, the soundcard modem once the
// "#" before its AGW lines is gone.
TEST(ConfigFile, TheShippedSampleReadsAsItsCommentsSay) {
    // The path is built from the source directory given at compile time, so the sample is found
    // whatever the working directory is.
    const std::string sample =
        test::slurp(std::filesystem::path(QORVAL_SOURCE_DIR) / "examples" / "QORVAL.CFG");
    // Ends the test here, since an empty text would fail the rows below with messages that point
    // away from the cause.
    ASSERT_FALSE(sample.empty());
    std::string with_agw = sample;
    // Erases the "#" and keeps the line feed before it, so "\n#AGW" becomes "\nAGW". Each turn
    // removes one match, which ends the loop. AGWWINDOW lines are uncommented too, while a comment
    // with a blank after its "#" stays as it is.
    for (std::size_t at; (at = with_agw.find("\n#AGW")) != std::string::npos;)
        with_agw.erase(at + 1, 1);
    const struct {
        std::string file;
        std::string agw_host;
        int agw_port;
    } cases[] = {{sample, "", 0}, {with_agw, "127.0.0.1", 8000}};
    for (const auto& c : cases) {
        const Config config = read_file(c.file);
        EXPECT_EQ(config_problem(config), "") << c.file;
        EXPECT_EQ(config.calls.mycall, "QQ1ABC");
        EXPECT_EQ(config.calls.bbscall, "QQ9BBS-12");
        // The serial settings are expected in both rows: an AGW line does not clear them, it only
        // adds a host and port.
        EXPECT_EQ(config.serial.device, "/dev/ttyUSB0");
        EXPECT_EQ(config.serial.baud, 9600);
        EXPECT_EQ(config.dspport, 1);
        EXPECT_EQ(config.agw.host, c.agw_host);
        EXPECT_EQ(config.agw.port, c.agw_port);
        EXPECT_EQ(config.agw.window, 32);
    }
}

// The last AGW line decides even when it is bad: after "AGW a:1", "AGW nothing" empties the host
// and sets the port to 0 instead of keeping a:1. The window is kept apart from that, so AGWWINDOW
// may come before the AGW line or stand without one.
TEST(ConfigFile, SoundcardTncLines) {
    const struct {
        const char* file;
        std::string host;
        int port, window;
    } cases[] = {
        {"", "", 0, agw_window_default},
        {"AGW 127.0.0.1:8000\n", "127.0.0.1", 8000, agw_window_default},
        {"agw localhost:8001\r\nagwwindow 14\n", "localhost", 8001, 14},
        {"AGWWINDOW 3\nAGW host:1\n", "host", 1, 3},  // the window line is no AGW line
        {"AGW a:1\nAGW b:2\n", "b", 2, agw_window_default},
        {"AGW a:1\nAGW nothing\n", "", 0, agw_window_default},
        {"AGWWINDOW 127\n", "", 0, 127},
    };
    for (const auto& c : cases) {
        // Adds the row's text to any failure within this turn of the loop.
        SCOPED_TRACE(c.file);
        const Config config = read_file(c.file);
        EXPECT_EQ(config.agw.host, c.host);
        EXPECT_EQ(config.agw.port, c.port);
        EXPECT_EQ(config.agw.window, c.window);
    }
}

TEST(ConfigFile, KissTncLines) {
    const struct {
        const char* file;
        // Filled by position: device, host, port, tnc_port, window, frack_s, retry, txdelay,
        // persist, slottime, fulldup, exit_kiss. Values left out at the end take the defaults of
        // KissSettings, so {} is a file without KISS settings. A new field in the middle would
        // shift the rows that list later ones.
        KissSettings want;
    } cases[] = {
        {"", {}},
        {"KISS 127.0.0.1:8001\n", {"", "127.0.0.1", 8001}},
        {"kiss [::1]:8001\r\nkissport 3\n", {"", "::1", 8001, 3}},
        {"KISS /dev/ttyUSB0\n", {"/dev/ttyUSB0", "", 0}},
        {"KISS a:1\nKISS /dev/x\n", {"/dev/x", "", 0}},
        {"KISS a:1\nKISS nothing\n", {}},
        // The keys that begin with KISS are not KISS lines.
        {"KISSPORT 2\nKISSEXIT ON\nKISS h:2\n", {"", "h", 2, 2, 32, 3, 5, -1, -1, -1, -1, true}},
        {"AX25WINDOW 7\nFRACK 5\nRETRY 4\nTXDELAY 10\nPERSIST 255\nSLOTTIME 5\nFULLDUP ON\n",
         {"", "", 0, 0, 7, 5, 4, 10, 255, 5, 1, false}},
        {"FULLDUP off\nTXDELAY 0\n", {"", "", 0, 0, 32, 3, 5, 0, -1, -1, 0, false}},
        // A value out of range leaves the setting as it was (and is refused).
        {"AX25WINDOW 7\nAX25WINDOW 200\n", {"", "", 0, 0, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Copies the one member out of the temporary Config, which is gone at the end of this
        // statement.
        const KissSettings k = read_file(c.file).kiss;
        EXPECT_EQ(k.device, c.want.device);
        // Device and host exclude each other: "KISS /dev/x" after "KISS a:1" leaves the host empty
        // and the port 0. The brackets of [::1] are not part of the host.
        EXPECT_EQ(k.host, c.want.host);
        EXPECT_EQ(k.port, c.want.port);
        EXPECT_EQ(k.tnc_port, c.want.tnc_port);
        EXPECT_EQ(k.window, c.want.window);
        EXPECT_EQ(k.frack_s, c.want.frack_s);
        EXPECT_EQ(k.retry, c.want.retry);
        // From here to fulldup, -1 means that the file has no such line, which keeps it apart from
        // a written 0: TXDELAY 0 gives 0 and FULLDUP off gives 0, while FULLDUP ON gives 1.
        EXPECT_EQ(k.txdelay, c.want.txdelay);
        EXPECT_EQ(k.persist, c.want.persist);
        EXPECT_EQ(k.slottime, c.want.slottime);
        EXPECT_EQ(k.fulldup, c.want.fulldup);
        EXPECT_EQ(k.exit_kiss, c.want.exit_kiss);
    }
}

// The download program's keys: read by both programs, refused only by the
// one that uses them.
TEST(ConfigFile, DownloadKeys) {
    const struct {
        const char* lines;
        DownloadSettings want;
        const char* problem;  // what qorval-dl refuses with
    } cases[] = {
        {"", {"QQ9BBS-11", 200, 30, 30}, ""},
        {"BBSCALL QQ8XYZ\n", {"QQ8XYZ-11", 200, 30, 30}, ""},  // the later BBSCALL counts
        {"bcastcall qq9bbs-3\ndlmaxsize 99999\ndlheard 3600\ndlkeep 3650\n",
         {"QQ9BBS-3", 99999, 3600, 3650},
         ""},
        {"DLMAXSIZE=1\nDLHEARD:1\nDLKEEP 1\n", {"QQ9BBS-11", 1, 1, 1}, ""},
        // Whole keys only: these name none of them.
        {"DLKEEPS 9\nBCASTCALLS QQ1X\nDLHEARD2 5\n", {"QQ9BBS-11", 200, 30, 30}, ""},
        {"BCASTCALL\n", {"QQ9BBS-11", 200, 30, 30}, "BCASTCALL has no value in QORVAL.CFG."},
        {"BCASTCALL QQ9BBS-16\n",
         {"QQ9BBS-11", 200, 30, 30},
         "BCASTCALL \"QQ9BBS-16\" is not a callsign"},
        {"DLMAXSIZE 0\n",
         {"QQ9BBS-11", 200, 30, 30},
         "DLMAXSIZE \"0\" is not a size in KB (1 to 99999)."},
        {"DLMAXSIZE 100000\n", {"QQ9BBS-11", 200, 30, 30}, "DLMAXSIZE \"100000\" is not"},
        {"DLHEARD 10\nDLHEARD 3601\n",
         {"QQ9BBS-11", 200, 10, 30},
         "DLHEARD \"3601\" is not a number of seconds (1 to 3600)."},
        {"DLKEEP -1\n",
         {"QQ9BBS-11", 200, 30, 30},
         "DLKEEP \"-1\" is not a number of days (1 to 3650)."},
        {"DLKEEP\n", {"QQ9BBS-11", 200, 30, 30}, "DLKEEP has no value in QORVAL.CFG."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const Config config =
            read_file(std::string("MYCALL QQ1ABC\nBBSCALL QQ9BBS-12\n") + c.lines);
        EXPECT_EQ(config.download.bcastcall, c.want.bcastcall);
        EXPECT_EQ(config.download.max_kb, c.want.max_kb);
        EXPECT_EQ(config.download.heard_s, c.want.heard_s);
        EXPECT_EQ(config.download.keep_days, c.want.keep_days);
        EXPECT_EQ(config_problem(config), "");  // qorval ignores them
        const std::string problem = config_problem(config, Reader::download);
        if (*c.problem == '\0')
            EXPECT_EQ(problem, "");
        else
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    }
    // The calls come first for the download program too.
    EXPECT_EQ(config_problem(read_file("BCASTCALL x-99\n"), Reader::download),
              "MYCALL is not set in QORVAL.CFG.");
}

// A line that looks like a setting but names none, and a value after a
// second separator, are named with their line; the file reads as ever.
TEST(ConfigFile, MistakesAreNamedWithTheirLine) {
    const struct {
        std::string file;
        std::vector<std::string> notes;
    } cases[] = {
        {"MYCALL QQ1ABC\nBBSCALL QQ9BBS\nAWG 127.0.0.1:8000\n",
         {"line 3: AWG is not a setting; AGW?"}},
        {"DEVCE /dev/ttyUSB0\r\nKISSS 127.0.0.1:8001\nAX25WINDOWS 7\nDLKEEPS 3\n",
         {"line 1: DEVCE is not a setting; DEVICE?", "line 2: KISSS is not a setting; KISS?",
          "line 3: AX25WINDOWS is not a setting; AX25WINDOW?",
          "line 4: DLKEEPS is not a setting; DLKEEP?"}},
        {"NOTES: a station in a box\nMYCAL=QQ1ABC\n",
         {"line 1: NOTES is not a setting.", "line 2: MYCAL is not a setting; MYCALL?"}},
        // A word of many letters is near no key, and a line of odd bytes no setting.
        {std::string(300, 'K') + " 1\n\x80\xFF\x01 2\nK\xC3\xA9Y 3\n",
         {"line 1: " + std::string(300, 'K') + " is not a setting."}},
        {"MYCALL = QQ1ABC\nDSPPORT := 2\nSOUND =\n",
         {"line 1: the value of MYCALL begins with \"=\": one separator between the key and "
          "its value (MYCALL QQ1ABC).",
          "line 2: the value of DSPPORT begins with \":\": one separator between the key and "
          "its value (DSPPORT 2).",
          "line 3: the value of SOUND begins with \"=\": one separator between the key and "
          "its value."}},
        // Lines that are no settings, or settings as written.
        {"# AWG 1\n#AGW 127.0.0.1:8000\njust a comment\nawg 1\nX 1\nNOTE\nA.OUT is next\n"
         "PORTS 3\nMYCALL=QQ1ABC\nMYCALL  QQ1ABC\nMYCALL:QQ1ABC\nDEVICE\nAGW 1:2\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(read_file(c.file).written.notes, c.notes);
    }
    // What is named is read as ever: a mistyped key of qorval's own is no key.
    const Config config = read_file(
        "DEVCE /dev/ttyUSB0\nKISSS 127.0.0.1:8001\nSOUNDS OFF\n"
        "DEVICES /dev/ttyACM0\nMYCALLS QQ1ABC\n");
    EXPECT_FALSE(config.kiss.used());
    EXPECT_EQ(config.serial.device, "");
    EXPECT_TRUE(config.sound_on);
    EXPECT_EQ(config.calls.mycall, "QQ1ABC");  // the five first keys by their letters
}

// The file's speed is one that would be refused, so the empty problem after /B115200 shows that
// the switch replaces both the value and the complaint about it.
TEST(ConfigFile, SwitchSpeedIsCheckedAsWritten) {
    Config config = read_file("MYCALL QQ1ABC\nBBSCALL QQ9BBS\nSPEED 12345\n");
    apply(config, {"/B115200"});
    EXPECT_EQ(config.serial.baud, 115200);
    EXPECT_EQ(config_problem(config), "");
    // Works on the same Config, so a later /B takes over from an earlier one. The message now
    // names the switch as typed and not the SPEED key.
    apply(config, {"/B14400"});
    EXPECT_EQ(config_problem(config).rfind("/B14400 is not a speed", 0), 0u)
        << config_problem(config);
}

// Letters may share one argument: "-c2P2d" sets the port to 2 - 1 = 1, the radio port to 2 and
// debug on. /C0 gives 0 - 1 = -1, /C without digits leaves the port at 0, and /B without digits
// gives 0. After "/B9600X" or the plain word "file" the following /C2 has no effect, but after
// "/CX" or "--help" the next argument is still read.
TEST(Switches, Table) {
    struct Case {
        std::vector<std::string> args;
        int port, baud, dspport;
        bool debug;
    } cases[] = {
        {{"/b19200", "/c2"}, 1, 19200, 1, false},
        {{"/B38400"}, 0, 38400, 1, false},
        {{"/B9600X", "/C2"}, 0, 9600, 1, false},
        {{"/DC2"}, 1, 9600, 1, true},
        {{"-c2P2d"}, 1, 9600, 2, true},
        {{"/C"}, 0, 9600, 1, false},
        {{"/B"}, 0, 0, 1, false},
        {{"/C0"}, -1, 9600, 1, false},
        {{"/CX", "/P2"}, 0, 9600, 2, false},
        {{"file", "/C2"}, 0, 9600, 1, false},
        {{"--help", "/C2"}, 1, 9600, 1, false},
    };
    for (const auto& c : cases) {
        // A fresh Config for each row, so what a row does not switch shows the default: port 0,
        // speed 9600, radio port 1, debug off.
        Config config;
        apply(config, c.args);
        // The first argument serves as the label, so a row needs at least one.
        EXPECT_EQ(config.serial.port, c.port) << c.args[0];
        EXPECT_EQ(config.serial.baud, c.baud) << c.args[0];
        EXPECT_EQ(config.dspport, c.dspport) << c.args[0];
        EXPECT_EQ(config.debug, c.debug) << c.args[0];
    }
}

TEST(Switches, OverrideTheFileAndSetThePortByte) {
    Config config = read_file("DSPPORT 2\n");
    // The port byte is kept outside the Config and has to be set from it: radio port 2 gives 'A'
    // and radio port 1 gives '0'.
    set_port_byte(config.dspport);
    EXPECT_EQ(port_byte(), 'A');
    apply(config, {"/P1"});
    // Set again after the switches, as a program must do when /P may have changed the radio port
    // since the file was read.
    set_port_byte(config.dspport);
    EXPECT_EQ(port_byte(), '0');
}

}  // namespace
}  // namespace qorval
