// SPDX-License-Identifier: MIT
// Whole runs through the life of local files, the pacing, the shutdowns and
// the operator keys, in virtual time.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "console/console.h"
#include "ftl0/packets.h"
#include "support/whole_run.h"

namespace qorval {
namespace {

using test::awkward_body;
using test::count;
using test::slurp;
using test::WholeRun;
namespace fs = std::filesystem;

std::set<std::string> local_names() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) {
        const std::string n = e.path().filename().string();
        if (e.is_regular_file() && n.find("QORVAL.") != 0 && n.find("qorval.") != 0)
            names.insert(n);
    }
    return names;
}

bool is_data_packet(const test::SentFrame& f) {
    return !f.command && f.body.size() >= 2 &&
           ftl0_type(reinterpret_cast<const std::uint8_t*>(f.body.data())) == DATA;
}

// The first run loses the link in mid-file and is ended with F10; the file
// keeps its server-number name. The second run finds it (.PUL first), a new
// file and one too big for the server, and ends each as the life cycle says.
TEST(Lifecycle, UnfinishedNewAndRefusedFilesEndWithTheirNames) {
    WholeRun r;
    r.server.free_room = 6000;
    r.server.drop_after_bytes = 2000;
    r.controller.bbstat_interval_ms = 0;  // no broadcast: no second attempt
    r.configure();
    const std::string partial = r.upload_file("PART.OUT", awkward_body(5000, 7));
    r.at(60000, [&] { r.screen.press_extended(scan_f10); });

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();
    const auto after_first = local_names();
    ASSERT_EQ(after_first.size(), 1u);
    const std::string pul = *after_first.begin();
    EXPECT_EQ(pul.substr(pul.size() - 4), ".PUL");
    EXPECT_EQ(slurp(pul), partial);

    r.world->controller().options().bbstat_interval_ms = 5000;
    const std::string fresh = r.upload_file("FRESH.OUT", awkward_body(1000, 8));
    r.upload_file("HUGE.OUT", awkward_body(8000, 9));
    const auto before = r.world->controller().parameters();
    const std::string log_before = slurp("qorval.log");

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    const std::string stem = pul.substr(0, pul.size() - 4);
    auto names = local_names();
    EXPECT_TRUE(names.count(stem + ".UL")) << stem;
    EXPECT_TRUE(names.count("HUGE.XUL"));
    EXPECT_EQ(names.size(), 3u);  // and FRESH under its server number
    std::set<std::string> held;
    for (auto& [no, bytes] : r.satellite_files()) held.insert(bytes);
    EXPECT_EQ(held, (std::set<std::string>{partial, fresh}));
    EXPECT_EQ(r.world->controller().parameters(), before);

    // The second run's log, in order, CR LF throughout.
    const std::string log = slurp("qorval.log").substr(log_before.size());
    const char* in_order[] = {"\r\n",
                              "Trying to connect.\r\n",
                              "Connected.\r\n",
                              "Logged in on ",
                              "Uploading file ",
                              "starting at offset ",
                              "File uploaded.\r\n",
                              "Number of bytes uploaded = ",
                              "Throughput = ",
                              "starting at offset 0\r\n",
                              "File uploaded.\r\n",
                              "Upload not accepted by server\r\n",
                              "No Room (13)\r\n",
                              "Disconnected.\r\n"};
    std::size_t at = 0;
    for (const char* want_text : in_order) {
        const std::size_t p = log.find(want_text, at);
        ASSERT_NE(p, std::string::npos) << "missing in order: " << want_text << "\n" << log;
        at = p + 1;
    }
    EXPECT_EQ(count(log, "\n"), count(log, "\r\n"));
    // The continue started where the server left off, not at 0.
    EXPECT_EQ(log.find("starting at offset 0\r\n"), log.rfind("starting at offset 0\r\n"));
}

// The log's entries after "Files of this run:" at its end, time prefix cut:
// the list, then the reason the run ended.
std::vector<std::string> file_list_logged(const std::string& log) {
    const std::string heading = "Files of this run:\r\n";
    const std::size_t at = log.rfind(heading);
    std::vector<std::string> lines;
    if (at == std::string::npos) return lines;
    const std::size_t prefix = log.rfind('\n', at) + 1;
    const std::size_t prefix_length = at - prefix;
    for (std::size_t from = at + heading.size(), nl;
         (nl = log.find("\r\n", from)) != std::string::npos; from = nl + 2)
        lines.push_back(log.substr(from + prefix_length, nl - from - prefix_length));
    return lines;
}

// Each run ends with the list of the files it handled: the name each had
// when requested, the server's number, the outcome and the bytes sent, on
// the screen and in the log; and the log pairs each file's name when
// requested with the name it ends with.
TEST(Lifecycle, EachRunEndsWithWhatBecameOfItsFiles) {
    WholeRun r;
    r.server.next_upload_error = 13;  // the first file asked for: "No Room"
    r.server.drop_after_bytes = 2000;
    r.controller.bbstat_interval_ms = 0;  // no broadcast: no second attempt
    r.configure();
    const std::string aaa = r.upload_file("AAA.OUT", "refused at once\r\n");
    const std::string part = r.upload_file("PART.OUT", awkward_body(5000, 7));
    r.at(60000, [&] { r.screen.press_extended(scan_f10); });

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    std::string pul;
    for (const std::string& name : local_names())
        if (name.ends_with(".PUL")) pul = name;
    ASSERT_EQ(local_names(), (std::set<std::string>{"AAA.XUL", pul}));
    const std::string no = pul.substr(0, pul.size() - 4);
    std::string log = slurp("qorval.log");
    std::vector<std::string> logged = file_list_logged(log);
    ASSERT_EQ(logged.size(), 3u) << log;
    // What the server holds of the unfinished file: checked against the
    // offset the next run is given.
    std::smatch held;
    const std::regex unfinished("PART\\.OUT: file " + no + ", unfinished, ([0-9]+) of " +
                                std::to_string(part.size()) + " bytes on the server, now " + pul);
    ASSERT_TRUE(std::regex_match(logged[1], held, unfinished)) << logged[1];
    const std::vector<std::string> first = {
        "AAA.OUT: no file number, refused: No Room (13), 0 of " + std::to_string(aaa.size()) +
            " bytes on the server, now AAA.XUL",
        logged[1],
    };
    EXPECT_EQ(logged,
              (std::vector<std::string>{first[0], first[1], "Ended by the operator (F10)."}));
    EXPECT_EQ(count(log, "Requesting upload for file AAA.OUT.\r\n"), 1u);
    EXPECT_EQ(count(log, "Requesting upload for file PART.OUT.\r\n"), 1u);
    EXPECT_EQ(count(log, "AAA.OUT \u2192 AAA.XUL\r\n"), 1u);
    EXPECT_LT(log.find("Upload not accepted by server"), log.find("AAA.OUT \u2192 AAA.XUL"));
    // In the window the list comes before the close-up, which clears the
    // window for the closing message.
    const std::string screen = r.screen.all_text();
    const std::string list = "Files of this run:\r\n" + first[0] + "\r\n" + first[1] + "\r\n";
    const std::size_t listed = screen.find(list);
    ASSERT_NE(listed, std::string::npos);
    EXPECT_EQ(screen.find("Placing TNC in command mode... QRX\r\n"), listed + list.size());
    EXPECT_TRUE(screen.ends_with("73 fm QQ0ZZX\r\n"));
    EXPECT_EQ(r.screen.row(12), std::string("73 fm QQ0ZZX").append(68, ' '));
    for (int row = 13; row <= 25; ++row) EXPECT_EQ(r.screen.row(row), std::string(80, ' ')) << row;
    // The screen is given back at the end, so the list is printed once more,
    // and the reason, before the closing message.
    EXPECT_EQ(r.printed, "Files of this run:\n" + first[0] + "\n" + first[1] +
                             "\nEnded by the operator (F10).\n73 fm QQ0ZZX\n");

    // The second run continues the unfinished file and finds a new one and
    // one without a header.
    r.world->controller().options().bbstat_interval_ms = 5000;
    const std::string good = r.upload_file("GOOD.OUT", awkward_body(1000, 8));
    const std::string nohead = "no header here\r\n";
    test::write_file("NOHEAD.OUT", nohead);
    const std::size_t first_log = log.size();

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    log = slurp("qorval.log").substr(first_log);
    const std::vector<std::string> second = file_list_logged(log);
    ASSERT_EQ(second.size(), 4u) << log;
    EXPECT_EQ(second[3], "No file left to upload.");
    const std::string all_of_part = std::to_string(part.size());
    const std::string all_of_good = std::to_string(good.size());
    const std::regex continued(pul + ": file " + no + ", accepted, " + all_of_part + " of " +
                               all_of_part + " bytes on the server, now " + no + "\\.UL");
    const std::regex accepted("GOOD\\.OUT: file ([0-9A-F]+), accepted, " + all_of_good + " of " +
                              all_of_good + " bytes on the server, now \\1\\.UL");
    const std::regex refused("NOHEAD\\.OUT: file ([0-9A-F]+), refused: Bad Header \\(14\\), 0 of " +
                             std::to_string(nohead.size()) + " bytes on the server, now \\1\\.XUL");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(second[0], m, continued)) << second[0];
    EXPECT_TRUE(std::regex_match(second[1], m, accepted)) << second[1];
    const std::string good_no = m[1];
    EXPECT_TRUE(std::regex_match(second[2], m, refused)) << second[2];
    EXPECT_EQ(count(log, pul + " \u2192 " + no + ".UL\r\n"), 1u);
    EXPECT_EQ(count(log, "GOOD.OUT \u2192 " + good_no + ".UL\r\n"), 1u);
    EXPECT_EQ(count(log, "NOHEAD.OUT \u2192 " + std::string(m[1]) + ".XUL\r\n"), 1u);
    EXPECT_TRUE(fs::exists(good_no + ".UL"));
    EXPECT_TRUE(fs::exists(std::string(m[1]) + ".XUL"));
    // The continue began within a packet of what the list said the server held.
    const std::string from = "Uploading file " + no + " starting at offset ";
    const std::size_t at = log.find(from);
    ASSERT_NE(at, std::string::npos) << log;
    const long offset = std::stol(log.substr(at + from.size()));
    EXPECT_LE(std::labs(std::stol(held[1]) - offset), 126) << held[1] << " against " << offset;
}

// The controller reports few free buffers: no DATA goes out until it
// reports 512 or more, and it is asked at most every 2000 ms.
TEST(Lifecycle, DataWaitsForFreeBuffersAndZfQueriesAreSpaced) {
    WholeRun r;
    r.controller.buffers = 300;
    r.configure();
    const std::string content = r.upload_file("A.OUT", awkward_body(3000, 5));

    std::vector<std::uint64_t> zf_seen;
    std::size_t scanned = 0, read_to = 0;
    bool data_before_room = false;
    bool room = false;
    // Ten minutes of virtual time are plenty; a run that hangs fails fast.
    r.virtual_limit_ms = 10 * 60 * 1000;
    r.on_wait = [&](std::uint64_t now) {
        for (const auto& frame : test::split_host_frames(r.world->host_bytes(), read_to)) {
            ++scanned;
            if (frame.command && frame.body == "ZF" && !room) zf_seen.push_back(now);
            if (is_data_packet(frame) && !room) data_before_room = true;
        }
    };
    r.at(30000, [&] {
        room = true;
        r.world->controller().options().buffers = 2000;
    });

    ASSERT_EQ(r.run(), 0) << r.screen.all_text();

    EXPECT_GT(scanned, 10u) << r.world->host_bytes().size();
    EXPECT_FALSE(data_before_room);
    // The first query goes with the UPLOAD_CMD; the data's own follow it.
    ASSERT_GE(zf_seen.size(), 5u);
    for (std::size_t i = 2; i < zf_seen.size(); ++i) {
        // Seen at the waits that follow them: a slice late at most.
        if (zf_seen[i] - zf_seen[i - 1] < 1950)
            ADD_FAILURE() << "ZF at " << zf_seen[i - 1] << " and " << zf_seen[i] << " ms";
    }
    std::set<std::string> held;
    for (auto& [no, bytes] : r.satellite_files()) held.insert(bytes);
    EXPECT_EQ(held, (std::set<std::string>{content}));
}

// Once the server has been heard, two minutes without an event end the run
// in order.
TEST(Lifecycle, InactivityAfterTheServerWasHeardEndsTheRun) {
    WholeRun r;
    r.controller.connect_delay_ms = 3600000;  // the link never comes up
    r.configure();
    r.upload_file("A.OUT", "x\r\n");
    r.world = nullptr;
    r.the_world().satellite().set_open(false);
    r.at(12000, [&] { r.world->controller().options().bbstat_interval_ms = 0; });
    const auto before = r.the_world().controller().parameters();

    ASSERT_EQ(r.run({"/D"}), 0) << r.screen.all_text();

    EXPECT_NE(r.screen.all_text().find("Program timed out. 73 fm QQ0ZZX"), std::string::npos);
    EXPECT_NE(slurp("qorval.dbg").find("Program timed out.(tx_timeout)\r\n"), std::string::npos);
    EXPECT_TRUE(slurp("qorval.log").ends_with(" Program timed out.\r\n"));
    EXPECT_GE(r.world->now(), 120000u);
    EXPECT_LT(r.world->now(), 200000u);
    EXPECT_EQ(r.world->controller().parameters(), before);
    EXPECT_TRUE(fs::exists("A.OUT"));
}

// F8 and F9 report, F10 ends the run in mid-file: the file keeps its
// server-number name and the controller is restored.
// A satellite below the horizon: the status area says how long the run has
// waited for the server's status, on the screen and as lines, and the
// controller hears nothing more for it than it does without a screen.
TEST(Lifecycle, WaitingForTheServerShowsHowLong) {
    std::size_t host_bytes[2] = {};
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain lines" : "screen");
        WholeRun r;
        r.screen.plain = plain;
        r.controller.bbstat_interval_ms = 0;  // nothing heard of the server
        r.configure("BBSCALL QQ8XXX\n");      // and no such server: no link
        r.upload_file("A.OUT", "waiting\r\n");
        std::set<std::string> fields;
        r.on_wait = [&](std::uint64_t) { fields.insert(r.screen.row(14).substr(65)); };
        r.at(13 * 60000, [&r] { r.screen.press(27); });

        ASSERT_EQ(r.run(), 0) << r.screen.all_text();

        host_bytes[plain] = r.world->host_bytes().size();
        const std::string text = r.screen.all_text();
        if (plain) {
            EXPECT_EQ(count(text, "Waiting for the server's status: 1 min.\r\n"), 1u) << text;
            EXPECT_EQ(count(text, "Waiting for the server's status: 12 min.\r\n"), 1u) << text;
            EXPECT_EQ(count(text, "Waiting for the server's status: 13 min."), 0u) << text;
            continue;
        }
        for (const std::string shown : {"waiting <1 min", "waiting 1 min", "waiting 12 min"})
            EXPECT_EQ(fields.count(shown + std::string(15 - shown.size(), ' ')), 1u)
                << shown << "\n"
                << testing::PrintToString(fields);
        EXPECT_EQ(count(text, "Waiting for the server's status"), 0u);
    }
    EXPECT_EQ(host_bytes[0], host_bytes[1]) << "the screen's field costs the controller nothing";
}

TEST(Lifecycle, OperatorKeysReportAndEnd) {
    WholeRun r;
    r.line_baud = 1200;  // slow enough to press keys in mid-file
    r.configure("SPEED 1200\n");
    r.upload_file("A.OUT", awkward_body(4000, 6));
    bool pressed = false;
    std::uint64_t reports_at = 0;
    r.on_wait = [&](std::uint64_t now) {
        if (!reports_at && fs::exists("100.PUL")) {
            reports_at = now;
            r.screen.press_extended(scan_f8);
            r.screen.press('x');
            r.screen.press_extended(scan_f9);
        }
        if (reports_at && !pressed && now > reports_at + 2000) {
            pressed = true;
            r.screen.press_extended(scan_f10);
        }
    };
    const auto before = r.the_world().controller().parameters();

    ASSERT_EQ(r.run({"/D"}), 0) << r.screen.all_text();

    const std::string text = r.screen.all_text();
    EXPECT_NE(text.find("CTS ON"), std::string::npos);
    EXPECT_NE(text.find("Last Event  : "), std::string::npos);
    EXPECT_NE(text.find("Current State  : "), std::string::npos);
    EXPECT_TRUE(pressed);
    EXPECT_EQ(local_names(), (std::set<std::string>{"100.PUL"}));
    EXPECT_NE(slurp("qorval.dbg").find("***** End of Program (F10 pressed)\r\n"),
              std::string::npos);
    EXPECT_EQ(r.world->controller().parameters(), before);
}

}  // namespace
}  // namespace qorval
