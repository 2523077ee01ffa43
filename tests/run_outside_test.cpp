// SPDX-License-Identifier: MIT
// Whole runs with bytes from outside in them (file names, settings, what
// the TNC sends): they reach the screen, standard output and the log with
// every control byte as '?' and cut at 64 characters; a setting that is no
// number where one is wanted, or a call that is none, is refused before the
// controller hears a byte.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "console/console.h"
#include "support/whole_run.h"

namespace qorval {
namespace {

using test::slurp;
using test::WholeRun;

// Control bytes other than the line ends and tabs the program writes itself.
bool has_stray_control(const std::string& text, const std::string& allowed) {
    for (unsigned char c : text)
        if ((c < 0x20 || c == 0x7F) && allowed.find(static_cast<char>(c)) == std::string::npos)
            return true;
    return false;
}

struct OutsideCase {
    const char* name;
    bool soundcard;
    std::string cfg;     // QORVAL.CFG lines after the calls
    std::string upload;  // a file of this name to upload ("" none)
    std::vector<std::string> args;
    std::function<void(WholeRun&)> arrange;
    int code;
    std::string shown;   // what the screen or standard output shows
    std::string logged;  // what the log holds ("" no log entry looked for)
};

// An AGW frame header announcing more data than any AGW interface sends.
std::vector<std::uint8_t> absurd_agw_frame() {
    std::vector<std::uint8_t> h(36, 0);
    h[4] = 'R';
    const std::uint32_t n = 70000;
    for (int i = 0; i < 4; ++i) h[28 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return h;
}

void esc_at_start(WholeRun& r) { r.screen.press(27); }
void refuse_connections(WholeRun& r) {
    r.the_agw_world().refuse_connections(agw::ConnectError::refused, "Connection refused");
}
// Silent, but for a frame of nonsense while qorval waits for the version.
void nonsense_at_start(WholeRun& r) {
    r.tnc.hung = true;
    r.on_wait = [&r](std::uint64_t) {
        r.agw_world->inject(absurd_agw_frame());
        r.on_wait = nullptr;
    };
}
void silent_tnc(WholeRun& r) { r.tnc.hung = true; }

const std::string long_call(2000000, 'Q');
const std::string nonsense_lost =
    "Lost the connection to the soundcard TNC at 127.0.0.1:8000: the TNC sent a frame of 70000 "
    "bytes.";
const std::string silent_not_agw =
    "The TNC at 127.0.0.1:8000 gave no answer to the AGW version query within 1 s, as a KISS "
    "port gives none: this is a KISS port, not AGW";

// clang-format off
const OutsideCase outside_cases[] = {
    // Bytes from outside in what is shown and logged.
    {"a file name with CR, LF and an escape sequence", false, "", "A\r\n\x1b[2J.out", {}, nullptr,
     0, "A???[2J.out: file 100, accepted", "Requesting upload for file A???[2J.out."},
    {"a call holding an escape sequence", false, "MYCALL QQ\x1b[2J\n", "A.OUT", {}, nullptr,
     1, "MYCALL \"QQ?[2J\" is not a callsign", ""},
    {"a call of 2 MB", false, "MYCALL " + long_call + "\n", "A.OUT", {}, nullptr,
     1, "MYCALL \"" + std::string(61, 'Q') + "...\" is not a callsign", ""},
    {"a device holding control bytes", false, "DEVICE /dev/\x1b]0;x\a\n", "A.OUT", {}, esc_at_start,
     0, "Using /dev/?]0;x? at 9600 baud.", "Ended by the operator (Esc)."},
    {"a TNC host holding an escape sequence", true, "AGW \x1b[2J:8000\n", "A.OUT", {},
     refuse_connections, 1, "Cannot reach the soundcard TNC at ?[2J:8000: Connection refused.",
     "Cannot reach the soundcard TNC at ?[2J:8000: Connection refused."},
    {"an unknown option holding an escape sequence", false, "", "A.OUT", {"--\x1b[2J"}, nullptr,
     1, "Unknown option --?[2J (see qorval --help). Program exits.", ""},
    // Settings that are not what they must be.
    {"DSPPORT two", false, "DSPPORT two\n", "A.OUT", {}, nullptr,
     1, "DSPPORT \"two\" is not a radio port (1 or 2). Program exits.", ""},
    {"PORT x", false, "PORT x\n", "A.OUT", {}, nullptr,
     1, "PORT \"x\" is not a serial port number (1 for COM1). Program exits.", ""},
    {"an empty SPEED", false, "SPEED\n", "A.OUT", {}, nullptr,
     1, "SPEED has no value in QORVAL.CFG. Program exits.", ""},
    {"AGWWINDOW lots", true, "AGWWINDOW lots\n", "A.OUT", {}, nullptr,
     1, "AGWWINDOW \"lots\" is not a number of frames (1 to 127). Program exits.", ""},
    {"a call holding a NUL", false, std::string("MYCALL QQ1ABC\0X\n", 16), "A.OUT", {}, nullptr,
     1, "MYCALL \"QQ1ABC?X\" is not a callsign", ""},
    {"a call with two SSIDs", false, "MYCALL QQ1ABC-3-4\n", "A.OUT", {}, nullptr,
     1, "MYCALL \"QQ1ABC-3-4\" is not a callsign", ""},
    // What the soundcard TNC did, told as it was.
    {"a soundcard TNC sending nonsense at the start", true, "", "A.OUT", {}, nonsense_at_start,
     1, nonsense_lost, nonsense_lost},
    {"a soundcard TNC that answers nothing", true, "", "A.OUT", {}, silent_tnc,
     1, silent_not_agw, ""},
};
// clang-format on

TEST(Outside, BytesFromOutsideAreShownSafelyAndBadSettingsRefused) {
    for (const OutsideCase& c : outside_cases) {
        SCOPED_TRACE(c.name);
        WholeRun r;
        r.soundcard = c.soundcard;
        r.configure(c.cfg);
        if (!c.upload.empty()) r.upload_file(c.upload, "x\r\n");
        if (c.arrange) c.arrange(r);

        ASSERT_EQ(r.run(c.args), c.code) << r.printed;

        const std::string window = r.screen.all_text();
        EXPECT_TRUE(window.find(c.shown) != std::string::npos ||
                    r.printed.find(c.shown) != std::string::npos)
            << r.printed;
        EXPECT_FALSE(has_stray_control(window, "\r\n\a")) << window;
        EXPECT_FALSE(has_stray_control(r.printed, "\n")) << r.printed;
        EXPECT_FALSE(has_stray_control(r.errors, "\n")) << r.errors;
        EXPECT_LT(r.printed.size() + window.size(), 100000u) << "a value is cut";
        const std::string log = slurp("qorval.log");
        EXPECT_FALSE(has_stray_control(log, "\r\n"));
        // Every line of the log is an entry of its own: empty, or with its
        // time prefix (a name cannot forge one).
        static const std::regex entry(
            "^([0-9]+/[0-9]{2}/[0-9]{2} [ 0-9][0-9]:[0-9]{2}:[0-9]{2} .*)?$");
        for (std::size_t from = 0, nl; (nl = log.find("\r\n", from)) != std::string::npos;
             from = nl + 2)
            EXPECT_TRUE(std::regex_match(log.substr(from, nl - from), entry))
                << log.substr(from, nl - from);
        if (!c.logged.empty()) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        // A refused setting: the controller heard nothing.
        if (c.code == 1 && !c.soundcard && r.world) {
            EXPECT_TRUE(r.world->host_bytes().empty());
        }
    }
}

}  // namespace
}  // namespace qorval
