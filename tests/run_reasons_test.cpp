// SPDX-License-Identifier: MIT
// Whole runs, one for each way a run ends: the log's last entry says why,
// the list of the run's files comes before it, the closing message or the
// failure's line is the last on the screen and on standard output, after
// the reason of an orderly end, and a
// failure printed as plain lines goes to standard error as well.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>

#include "console/console.h"
#include "control/mainloop.h"
#include "support/whole_run.h"

namespace qorval {
namespace {

using test::awkward_body;
using test::slurp;
using test::Via;
using test::WholeRun;
namespace fs = std::filesystem;

// The log's entries, each without its time prefix.
std::vector<std::string> log_entries() {
    static const std::regex prefix("^ ?[0-9]+/[0-9]{2}/[0-9]{2} [ 0-9][0-9]:[0-9]{2}:[0-9]{2} ");
    const std::string log = slurp("qorval.log");
    std::vector<std::string> entries;
    for (std::size_t from = 0, nl; (nl = log.find("\r\n", from)) != std::string::npos;
         from = nl + 2)
        entries.push_back(std::regex_replace(log.substr(from, nl - from), prefix, ""));
    return entries;
}

// A run that is in the middle of its file 20 s in: the serial line slow, a
// file long enough for a soundcard or KISS TNC.
void mid_file(WholeRun& r) {
    if (r.soundcard || r.kiss) {
        r.configure();
        r.upload_file("A.OUT", awkward_body(40000, 3));
        return;
    }
    r.line_baud = 1200;
    r.configure("SPEED 1200\n");
    r.upload_file("A.OUT", awkward_body(4000, 3));
}

// What a case arranges: a run in the middle of its file, and `then` done
// 20 s in.
std::function<void(WholeRun&)> mid_file_then(void (*then)(WholeRun&)) {
    return [then](WholeRun& r) {
        mid_file(r);
        r.at(20000, [&r, then] { then(r); });
    };
}

struct EndCase {
    const char* name;
    Via via;
    std::function<void(WholeRun&)> arrange;
    int code;
    // The log's last entries, after the list of files when `listed`.
    std::vector<std::string> why;
    bool listed;
    // The closing message, or the failure's words.
    std::string words;
};

const EndCase end_cases[] = {
    {"Esc",
     Via::host_mode,
     mid_file_then([](WholeRun& r) { r.screen.press(27); }),
     0,
     {"Ended by the operator (Esc)."},
     true,
     "73 fm QQ0ZZX"},
    {"F10",
     Via::host_mode,
     mid_file_then([](WholeRun& r) { r.screen.press_extended(scan_f10); }),
     0,
     {"Ended by the operator (F10)."},
     true,
     "73 fm QQ0ZZX"},
    {"SIGTERM",
     Via::host_mode,
     mid_file_then([](WholeRun&) { shutdown_signal = SIGTERM; }),
     0,
     {"Ended by SIGTERM."},
     true,
     "73 fm QQ0ZZX"},
    {"no file left",
     Via::host_mode,
     [](WholeRun& r) {
         r.configure();
         r.upload_file("A.OUT", "short\r\n");
     },
     0,
     {"No file left to upload."},
     true,
     "73 fm QQ0ZZX"},
    {"inactivity",
     Via::host_mode,
     [](WholeRun& r) {
         r.controller.connect_delay_ms = 3600000;  // the link never comes up
         r.configure();
         r.upload_file("A.OUT", "x\r\n");
         r.the_world().satellite().set_open(false);
         // Heard full until then; from then on nothing.
         r.at(12000, [&r] { r.world->controller().options().bbstat_interval_ms = 0; });
     },
     0,
     {"Program timed out."},
     false,
     "Program timed out. 73 fm QQ0ZZX"},
    {"no files",
     Via::host_mode,
     [](WholeRun& r) { r.configure(); },
     1,
     {"No files ( *.out/*.pul ) found to upload.",
      "Nothing to upload in {folder}: qorval-pfh make prepares a file (man qorval-pfh)."},
     false,
     "No files ( *.out/*.pul ) found to upload.\n"
     "Nothing to upload in {folder}: qorval-pfh make prepares a file (man qorval-pfh)."},
    {"no such port",
     Via::host_mode,
     [](WholeRun& r) {
         r.configure("PORT 0\n");
         r.upload_file("A.OUT", "x\r\n");
     },
     1,
     {"ERROR: Unable to open serial port (-1)", "there is no COM0; ports are counted from COM1"},
     false,
     "ERROR: Unable to open serial port (-1)\nthere is no COM0; ports are counted from COM1"},
    {"TNC not on line",
     Via::host_mode,
     [](WholeRun& r) {
         r.configure();
         r.upload_file("A.OUT", "x\r\n");
         r.the_world().controller().set_dsr(false);
     },
     1,
     {"ERROR : TNC not on-line !!! (DSR/CTS)"},
     false,
     "ERROR : TNC not on-line !!! (DSR/CTS)"},
    {"TNC lost",
     Via::host_mode,
     mid_file_then([](WholeRun& r) { r.world->fail_line("Input/output error"); }),
     2,
     {"ERROR: Lost the TNC on /dev/ttyS0: Input/output error"},
     true,
     "ERROR: Lost the TNC on /dev/ttyS0: Input/output error"},
    {"TNC stops during the close-up",
     Via::host_mode,
     mid_file_then([](WholeRun& r) {
         r.world->controller().options().hung = true;
         r.screen.press(27);
     }),
     2,
     {"Ended by the operator (Esc).",
      "ERROR: Lost the TNC on /dev/ttyS0: no answer to the settings sent back within 10 s; "
      "qorval.don is kept for the next run"},
     true,
     "ERROR: Lost the TNC on /dev/ttyS0: no answer to the settings sent back within 10 s; "
     "qorval.don is kept for the next run"},
    {"AGW refused",
     Via::soundcard,
     [](WholeRun& r) {
         r.configure();
         r.upload_file("A.OUT", "x\r\n");
         r.the_agw_world().refuse_connections(agw::ConnectError::refused, "Connection refused");
     },
     1,
     {"Cannot reach the soundcard TNC at 127.0.0.1:8000: Connection refused."},
     false,
     "Cannot reach the soundcard TNC at 127.0.0.1:8000: Connection refused."},
    {"AGW registration refused",
     Via::soundcard,
     [](WholeRun& r) {
         r.tnc.refuse_register = true;
         r.configure();
         r.upload_file("A.OUT", "x\r\n");
     },
     1,
     {"The soundcard TNC at 127.0.0.1:8000 refused to register QQ1ABC."},
     false,
     "The soundcard TNC at 127.0.0.1:8000 refused to register QQ1ABC."},
    {"AGW Esc",
     Via::soundcard,
     mid_file_then([](WholeRun& r) { r.screen.press(27); }),
     0,
     {"Ended by the operator (Esc)."},
     true,
     "73 fm QQ0ZZX"},
    {"AGW lost",
     Via::soundcard,
     mid_file_then([](WholeRun& r) { r.agw_world->cut("Connection reset by peer"); }),
     2,
     {"ERROR: Lost the soundcard TNC at 127.0.0.1:8000: Connection reset by peer"},
     true,
     "ERROR: Lost the soundcard TNC at 127.0.0.1:8000: Connection reset by peer"},
    {"KISS Esc",
     Via::kiss,
     mid_file_then([](WholeRun& r) { r.screen.press(27); }),
     0,
     {"Ended by the operator (Esc)."},
     true,
     "73 fm QQ0ZZX"},
    {"KISS lost",
     Via::kiss,
     mid_file_then([](WholeRun& r) { r.kiss_world->cut("Connection reset by peer"); }),
     2,
     {"ERROR: Lost the KISS TNC at 127.0.0.1:8001: Connection reset by peer"},
     true,
     "ERROR: Lost the KISS TNC at 127.0.0.1:8001: Connection reset by peer"},
};

// The run as the case arranges it, on a screen or printed as plain lines.
void check_end(const EndCase& c, bool plain) {
    SCOPED_TRACE(std::string(c.name) + (plain ? ", plain lines" : ", screen"));
    WholeRun r;
    r.through(c.via);
    r.screen.plain = plain;
    c.arrange(r);
    // "{folder}" in the texts stands for the folder the run is in.
    const auto here = [](std::string text) {
        const std::string folder = std::filesystem::current_path().string();
        for (std::size_t at; (at = text.find("{folder}")) != std::string::npos;)
            text.replace(at, 8, folder);
        return text;
    };
    std::vector<std::string> why;
    for (const std::string& w : c.why) why.push_back(here(w));
    const std::string words = here(c.words);

    ASSERT_EQ(r.run(), c.code) << r.printed;

    const std::vector<std::string> entries = log_entries();
    ASSERT_GE(entries.size(), why.size());
    const std::vector<std::string> tail(entries.end() - static_cast<long>(why.size()),
                                        entries.end());
    EXPECT_EQ(tail, why);
    // The list stands right before the reasons.
    const auto heading = std::find(entries.begin(), entries.end(), "Files of this run:");
    if (c.listed) {
        ASSERT_NE(heading, entries.end());
        EXPECT_TRUE(heading[1].starts_with("A.OUT: ")) << heading[1];
        EXPECT_EQ(heading + 2, entries.end() - static_cast<long>(why.size()));
    } else {
        EXPECT_EQ(heading, entries.end());
    }

    // The last words are the last on the console (the TNC-not-on-line line
    // has no line end of its own) and, once the screen is given back, on
    // standard output. An orderly end's reason stands just before them, as
    // the log ends with it; a failure's words are its reason.
    const std::string ending = c.code == 0 ? why.back() + "\n" + words : words;
    std::string window = r.screen.all_text();
    // A modem that was never reached has no sound cue to miss: the word on
    // cues is not in the way of its failure.
    if (c.via == Via::soundcard && c.code == 1) {
        EXPECT_EQ(window.find("Sound cues are off"), std::string::npos) << window;
    }
    if (window.ends_with("\r\n")) window.resize(window.size() - 2);
    // A screen is cleared for the closing message: the reason is told again
    // once it is given back.
    const std::string last_words_shown =
        std::regex_replace(plain ? ending : words, std::regex("\n"), "\r\n");
    EXPECT_TRUE(window.ends_with(last_words_shown))
        << window.substr(window.size() - std::min<std::size_t>(window.size(), 200));
    if (plain) {
        // The console is standard output itself.
        EXPECT_EQ(r.errors, c.code == 0 ? "" : words + "\n");
    } else {
        EXPECT_TRUE(r.printed == ending + "\n" || r.printed.ends_with("\n" + ending + "\n"))
            << r.printed;
        if (c.listed) {
            EXPECT_TRUE(r.printed.starts_with("Files of this run:\nA.OUT: ")) << r.printed;
        }
        EXPECT_EQ(r.errors, "");
    }
}

TEST(RunEnds, EveryEndSaysWhyLast) {
    for (const EndCase& c : end_cases) check_end(c, false);
}

TEST(RunEnds, PrintedAsLinesAFailureGoesToStandardErrorAsWell) {
    for (const EndCase& c : end_cases) check_end(c, true);
}

}  // namespace
}  // namespace qorval
