// SPDX-License-Identifier: MIT
// Whole runs that break off in mid-file, over every link: the list says how
// much of the file the server holds ("N of M bytes on the server"), the
// statistics of the broken-off transfer count the same bytes, and the next run is
// given that offset by the server.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "console/console.h"
#include "support/whole_run.h"

namespace qorval {
namespace {

using test::awkward_body;
using test::count;
using test::slurp;
using test::Via;
using test::WholeRun;

// What the listed bytes are held against.
enum class Truth {
    // The offset the server gives the next run, within a packet.
    next_offset,
    // What the controller took over the line while the link was up, within
    // a packet: a controller in host mode tells nothing more, and the
    // frames it held when the link failed are lost. At least the next
    // offset.
    controller_took,
    // At least the next offset: the simulated server discards the rest of
    // a burst once it has chosen to drop the link, while its link layer
    // acknowledges the frames.
    at_least_next_offset,
    // What the server acknowledged: at most the next offset, and at least
    // the next offset less a window of packets (32), those that were on
    // their way when the link failed.
    acknowledged,
};

struct BreakOff {
    const char* name;
    Via via;
    // Arranges the break-off in the first run, `at` ms into it.
    std::function<void(WholeRun&, std::uint64_t at)> arrange;
    int code;
    Truth truth;
};

// Ends the first run at once.
void esc_at(WholeRun& r, std::uint64_t at) {
    r.at(at, [&r] { r.screen.press(27); });
}

// Ends the first run once the link is down for good, at both ends: the
// server has given up its side too (its polls and DISCs unanswered), so the
// next run's SABME finds it free, not still releasing.
void esc_later(WholeRun& r, std::uint64_t at) { esc_at(r, at + 120000); }

// No status broadcasts from the TNC the run goes through, so no second
// attempt after the break-off.
void no_second_attempt(WholeRun& r) {
    if (r.kiss)
        r.kiss_tnc.bbstat_interval_ms = 0;
    else if (r.soundcard)
        r.tnc.bbstat_interval_ms = 0;
    else
        r.controller.bbstat_interval_ms = 0;
}

// The server drops the link once it has `bytes` of the file.
std::function<void(WholeRun&, std::uint64_t)> server_drops_after(long bytes) {
    return [bytes](WholeRun& r, std::uint64_t at) {
        r.server.drop_after_bytes = bytes;
        no_second_attempt(r);
        esc_later(r, at);
    };
}

// The TCP connection to a soundcard or KISS TNC is cut.
void cut_at(WholeRun& r, std::uint64_t at) {
    r.at(at, [&r] {
        if (r.kiss)
            r.kiss_world->cut("Connection reset by peer");
        else
            r.agw_world->cut("Connection reset by peer");
    });
}

const BreakOff break_offs[] = {
    {"host, the radio path fails", Via::host_mode,
     [](WholeRun& r, std::uint64_t at) {
         no_second_attempt(r);
         r.at(at, [&r] { r.world->controller().drop_link(); });
         esc_later(r, at);
     },
     0, Truth::controller_took},
    {"host, the server drops the link early", Via::host_mode, server_drops_after(2000), 0,
     Truth::controller_took},
    {"host, the server drops the link", Via::host_mode, server_drops_after(5000), 0,
     Truth::controller_took},
    {"host, Esc", Via::host_mode, esc_at, 0, Truth::next_offset},
    {"host, the line fails", Via::host_mode,
     [](WholeRun& r, std::uint64_t at) {
         r.at(at, [&r] { r.world->fail_line("Input/output error"); });
     },
     2, Truth::next_offset},
    {"soundcard, the radio path fails", Via::soundcard,
     [](WholeRun& r, std::uint64_t at) {
         no_second_attempt(r);
         r.at(at, [&r] { r.agw_world->tnc().drop_link(); });
         esc_later(r, at);
     },
     0, Truth::next_offset},
    {"soundcard, the server drops the link", Via::soundcard, server_drops_after(5000), 0,
     Truth::at_least_next_offset},
    {"soundcard, Esc", Via::soundcard, esc_at, 0, Truth::next_offset},
    {"soundcard, the connection is cut", Via::soundcard, cut_at, 2, Truth::next_offset},
    // The KISS link counts what the server acknowledged.
    {"kiss, the air fails", Via::kiss,
     [](WholeRun& r, std::uint64_t at) {
         no_second_attempt(r);
         r.at(at, [&r] { r.kiss_world->tnc().mute(true); });
         esc_later(r, at);
     },
     0, Truth::acknowledged},
    {"kiss, the server drops the link", Via::kiss, server_drops_after(5000), 0,
     Truth::at_least_next_offset},
    {"kiss, Esc", Via::kiss, esc_at, 0, Truth::next_offset},
    {"kiss, the line is cut", Via::kiss, cut_at, 2, Truth::acknowledged},
};

// The file bytes of the whole DATA packets the simulated controller queued
// for the radio (the file is longer than the first run gets to send).
long controller_took(WholeRun& r) {
    long bytes = 0;
    for (const std::string& note : r.world->controller().take_log())
        if (note.starts_with("data frame of 128 bytes queued")) bytes += 126;
    return bytes;
}

TEST(ServerBytes, TheListSaysWhatTheNextRunIsGivenWithinAPacket) {
    for (const BreakOff& b : break_offs) {
        SCOPED_TRACE(b.name);
        WholeRun r;
        r.through(b.via);
        r.configure();
        const std::string content = r.upload_file("A.OUT", awkward_body(20000, 4));
        b.arrange(r, 12000);

        ASSERT_EQ(r.run(), b.code) << r.printed;

        const std::string log = slurp("qorval.log");
        const std::regex listed("A\\.OUT: file ([0-9A-F]+), unfinished, ([0-9]+) of " +
                                std::to_string(content.size()) +
                                " bytes on the server, now \\1\\.PUL\r\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, listed)) << log;
        const std::string no = m[1];
        const long held = std::stol(m[2]);
        EXPECT_GT(held, 0);
        // The statistics of the transfer that broke off, once: the FTL0
        // bytes of the packets this link took, which the server holds (the
        // first run starts at 0; whole blocks of 126 bytes, two header bytes
        // each), never what a modem still held when the link failed.
        EXPECT_EQ(count(log, "Number of bytes uploaded = "), 1u) << log;
        ASSERT_EQ(held % 126, 0) << held;
        const long counted = held + 2 * (held / 126);
        EXPECT_EQ(count(log, "Number of bytes uploaded = " + std::to_string(counted) + "\r\n"),
                  1u)
            << log;

        const long took = b.via == Via::host_mode ? controller_took(r) : 0;
        const std::size_t first_log = log.size();
        r.server.drop_after_bytes = -1;
        if (b.via == Via::kiss) r.kiss_world->tnc().mute(false);
        ASSERT_EQ(r.run(), 0) << r.printed;

        const std::string second = slurp("qorval.log").substr(first_log);
        const std::string from = "Uploading file " + no + " starting at offset ";
        const std::size_t at = second.find(from);
        ASSERT_NE(at, std::string::npos) << second;
        const long offset = std::stol(second.substr(at + from.size()));
        switch (b.truth) {
            case Truth::next_offset:
                EXPECT_LE(std::labs(held - offset), 126) << held << " listed, " << offset;
                break;
            case Truth::controller_took:
                EXPECT_LE(std::labs(held - took), 126) << held << " listed, " << took;
                EXPECT_GE(held, offset - 126);
                break;
            case Truth::at_least_next_offset: EXPECT_GE(held, offset - 126); break;
            case Truth::acknowledged:
                EXPECT_LE(held, offset);
                EXPECT_GE(held, offset - 32 * 126) << held << " listed, " << offset;
                break;
        }
        EXPECT_EQ(r.satellite_files().begin()->second, content);
    }
}

}  // namespace
}  // namespace qorval
