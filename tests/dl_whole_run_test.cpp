// SPDX-License-Identifier: MIT
// Whole runs of the download station in-process, in virtual time, against
// the simulated server behind a KISS TNC: qorval uploads, qorval-dl in a
// station folder of its own (another call) gets the directory and the files
// byte for byte, and what it keeps on disk carries a killed run on.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agw/frame.h"
#include "control/mainloop.h"
#include "ftl0/pfh.h"
#include "sim/stream_world.h"
#include "support/e2e.h"
#include "support/harness.h"
#include "support/whole_run.h"

namespace qorval::test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t epoch = 1700000000;

struct Upload {
    std::string name, body;
};

// A run that has uploaded `files` through the simulated KISS TNC, and a
// second station folder (QQ2DEF) set up beside it.
struct DownloadRun {
    WholeRun r;
    fs::path station;

    explicit DownloadRun(const std::vector<Upload>& files, const std::string& extra = "",
                         Via via = Via::kiss) {
        r.through(via);
        r.server.broadcast.start_time = epoch;
        r.configure();
        for (const Upload& u : files) r.upload_file(u.name, u.body);
        if (!files.empty()) {
            EXPECT_EQ(r.run(), 0) << r.screen.all_text();
        }
        station = r.dir.path() / "station";
        fs::create_directories(station);
        write_file(
            station / "QORVAL.CFG",
            "MYCALL QQ2DEF\nBBSCALL QQ9BBS-12\n" +
                std::string(via == Via::kiss ? "KISS 127.0.0.1:8001\n" : "AGW 127.0.0.1:8000\n") +
                extra);
    }

    bool has_all(const std::vector<Upload>& files) const {
        for (const Upload& u : files)
            if (!fs::exists(station / u.name)) return false;
        return true;
    }

    // Runs qorval-dl until every file is there (then SIGTERM), or `limit_ms`.
    int download_all(const std::vector<Upload>& files, std::uint64_t limit_ms = 20 * 60 * 1000) {
        r.on_wait = [this, files](std::uint64_t) {
            if (has_all(files)) shutdown_signal = SIGTERM;
        };
        r.virtual_limit_ms = limit_ms;
        const int code = r.run_download(station);
        r.on_wait = nullptr;
        return code;
    }

    std::uint64_t station_bytes() {
        return r.soundcard ? r.the_agw_world().bytes_from_client()
                           : r.the_kiss_world().bytes_from_client();
    }
};

std::vector<fs::path> with_extension(const fs::path& folder, const std::string& ext) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ext) found.push_back(e.path());
    return found;
}

// The PACSAT file as the station wrote it: its header sound, its body the
// upload's.
void expect_pacsat_file(const fs::path& path, const std::string& body) {
    const std::string bytes = slurp(path);
    const std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
    const auto h = pfh_read_header(v);
    ASSERT_TRUE(h) << path;
    EXPECT_EQ(h->file_size, bytes.size());
    EXPECT_EQ(bytes.substr(h->length), body) << path;
}

class DlRoundTrip : public ::testing::TestWithParam<Via> {};

INSTANTIATE_TEST_SUITE_P(Tncs, DlRoundTrip, ::testing::Values(Via::kiss, Via::soundcard),
                         [](const auto& info) {
                             return std::string(info.param == Via::kiss ? "Kiss" : "Agw");
                         });

TEST_P(DlRoundTrip, ThreeFilesUploadedComeDownByteForByteAndASecondRunAsksNothing) {
    const std::vector<Upload> files = {
        {"A.OUT", awkward_body(3000, 1)},
        {"B.OUT", awkward_body(190, 2)},
        {"C.OUT", awkward_body(20000, 3)},
    };
    DownloadRun d(files, "", GetParam());
    ASSERT_EQ(d.download_all(files), 0) << slurp(d.station / "qorval-dl.log");
    for (const Upload& u : files) EXPECT_EQ(slurp(d.station / u.name), u.body) << u.name;
    const auto pacsat = with_extension(d.station, ".PFS");
    ASSERT_EQ(pacsat.size(), 3u);
    for (const fs::path& p : pacsat) {
        const std::string bytes = slurp(p);
        bool matched = false;
        for (const Upload& u : files)
            if (bytes.size() > u.body.size() &&
                bytes.compare(bytes.size() - u.body.size(), u.body.size(), u.body) == 0) {
                expect_pacsat_file(p, u.body);
                matched = true;
            }
        EXPECT_TRUE(matched) << p;
    }
    EXPECT_TRUE(with_extension(d.station, ".part").empty());
    EXPECT_TRUE(with_extension(d.station, ".held").empty());

    // The list shows the three, all held.
    ASSERT_EQ(d.r.run_download(d.station, {"list"}), 0);
    EXPECT_EQ(count(d.r.printed, " all\n"), 3u) << d.r.printed;

    // A second run, from its saved state, sends not one frame (over AGW only
    // its `k` that asks for the frames heard).
    const std::uint64_t before = d.station_bytes();
    d.r.at(5 * 60 * 1000, [] { shutdown_signal = SIGTERM; });
    ASSERT_EQ(d.r.run_download(d.station), 0);
    EXPECT_EQ(d.station_bytes(), before + (GetParam() == Via::kiss ? 0 : agw::header_size));
    const std::string log = slurp(d.station / "qorval-dl.log");
    EXPECT_NE(log.find("Ended by SIGTERM."), std::string::npos) << log;
}

// A server that holds no file answers a directory request with nothing at
// all. The station asks again soon (a header lost on the air costs a short
// wait), then after waits that double: a few requests in 20 minutes, not
// one at the end of every entry.
TEST(DlWholeRun, AServerWithoutFilesIsAskedAfterWaitsThatDouble) {
    DownloadRun d({});
    std::vector<std::uint64_t> asked_at;
    static_cast<void>(d.r.satellite().take_log());
    d.r.on_wait = [&](std::uint64_t now) {
        for (const std::string& l : d.r.satellite().take_log())
            if (l.find("listed QQ2DEF for the directory") != std::string::npos)
                asked_at.push_back(now);
    };
    d.r.at(20 * 60 * 1000, [] { shutdown_signal = SIGTERM; });
    d.r.virtual_limit_ms = 21 * 60 * 1000;
    ASSERT_EQ(d.r.run_download(d.station), 0) << slurp(d.station / "qorval-dl.log");
    ASSERT_GE(asked_at.size(), 3u);
    EXPECT_LE(asked_at.size(), 8u);
    // The waits run from each request: 10 s, 20 s, 40 s...
    EXPECT_LE(asked_at[1] - asked_at[0], 30u * 1000);
    for (std::size_t i = 1; i < asked_at.size(); ++i)
        EXPECT_GE(asked_at[i] - asked_at[i - 1], (std::uint64_t{10000} << (i - 1)) - 1000) << i;
}

// Files too large are not fetched unless chosen; a skip keeps a file that
// would be fetched away. (qorval uploads by name, so the server numbers
// follow the names.)
TEST(DlWholeRun, WhatIsFetchedIsWhatIsWantedOrChosen) {
    const std::vector<Upload> files = {
        {"A_SMALL.OUT", awkward_body(900, 4)},
        {"B_LARGE.OUT", awkward_body(3000, 5)},
        {"C_SKIP.OUT", awkward_body(400, 6)},
    };
    DownloadRun d(files, "DLMAXSIZE 2\n");
    const auto order = d.r.satellite().broadcast().directory();
    ASSERT_EQ(order.size(), 3u);
    auto number = [&](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "%X", order[i]);
        return std::string(text);
    };
    ASSERT_EQ(d.r.run_download(d.station, {"skip", number(2)}), 0) << d.r.printed;
    d.r.at(10 * 60 * 1000, [] { shutdown_signal = SIGTERM; });
    ASSERT_EQ(d.download_all(files), 0);
    EXPECT_EQ(slurp(d.station / files[0].name), files[0].body)
        << slurp(d.station / "qorval-dl.log");
    EXPECT_FALSE(fs::exists(d.station / files[1].name));
    EXPECT_FALSE(fs::exists(d.station / files[2].name));
    ASSERT_EQ(d.r.run_download(d.station, {"get", number(1)}), 0);
    ASSERT_EQ(d.download_all({files[1]}), 0);
    EXPECT_EQ(slurp(d.station / files[1].name), files[1].body);
    EXPECT_FALSE(fs::exists(d.station / files[2].name));
}

// The screen's rows while a file comes in, drawn in place above the notes.
TEST(DlWholeRun, TheScreenShowsTheServerTheDirectoryTheFileAndTheCounts) {
    const std::vector<Upload> files = {{"SHOWN.OUT", awkward_body(30000, 8)}};
    DownloadRun d(files);
    std::string rows_midway;
    d.r.on_wait = [&](std::uint64_t) {
        const std::string file_row = d.r.screen.row(7);
        if (rows_midway.empty() && file_row.find("#") != std::string::npos &&
            file_row.find("-]") != std::string::npos)
            for (int y = 5; y <= 8; ++y) rows_midway += d.r.screen.row(y) + "\n";
        if (fs::exists(d.station / "SHOWN.OUT")) shutdown_signal = SIGTERM;
    };
    ASSERT_EQ(d.r.run_download(d.station), 0);
    EXPECT_NE(rows_midway.find("Server: heard, PB open:"), std::string::npos) << rows_midway;
    EXPECT_NE(rows_midway.find("Directory: 1 headers held of 1 known"), std::string::npos)
        << rows_midway;
    EXPECT_NE(rows_midway.find("File 100 SHOWN.OUT [#"), std::string::npos) << rows_midway;
    EXPECT_NE(rows_midway.find(" of 30147, 1 holes"), std::string::npos) << rows_midway;
    EXPECT_NE(rows_midway.find("Frames heard "), std::string::npos) << rows_midway;
    EXPECT_NE(rows_midway.find("requests sent 2"), std::string::npos) << rows_midway;
    EXPECT_NE(d.r.screen.all_text().find("File 100 received: 100.PFS and SHOWN.OUT"),
              std::string::npos);
}

// Every end in order saves what is held and says why, last in the log; a
// TNC lost while running is exit 2.
TEST(DlWholeRun, EndsByEscBySignalAndByTheTncLost) {
    const std::vector<Upload> files = {{"END.OUT", awkward_body(40000, 9)}};
    struct Case {
        const char* name;
        std::function<void(DownloadRun&)> end;
        int code;
        const char* reason;
    };
    const Case cases[] = {
        {"Esc", [](DownloadRun& d) { d.r.screen.keys.push_back(key_esc); }, 0,
         "Ended by the operator (Esc)."},
        {"SIGHUP", [](DownloadRun&) { shutdown_signal = SIGHUP; }, 0, "Ended by SIGHUP."},
        {"cut", [](DownloadRun& d) { d.r.the_kiss_world().cut(); }, 2,
         "ERROR: Lost the TNC at 127.0.0.1:8001: closed by the TNC."},
    };
    for (const Case& c : cases) {
        DownloadRun d(files);
        d.r.at(50 * 1000, [&] { c.end(d); });
        EXPECT_EQ(d.r.run_download(d.station), c.code) << c.name;
        const std::vector<std::string> lines = e2e::log_lines(slurp(d.station / "qorval-dl.log"));
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_NE(lines.back().find(c.reason), std::string::npos) << c.name << ": " << lines.back();
        // What was held at the end is on the disk for the next run.
        const auto held = with_extension(d.station, ".held");
        ASSERT_EQ(held.size(), 1u) << c.name;
        EXPECT_GT(fs::file_size(d.station / with_extension(d.station, ".part")[0]), 0u) << c.name;
    }
}

// A run killed in the middle leaves bytes that the next run goes on from;
// bytes spoilt on the disk meanwhile fail the checks once the file is
// whole, and the file is asked for again and comes right.
TEST(DlWholeRun, AKilledRunGoesOnAndAFileThatFailsItsChecksIsAskedForAgain) {
    const std::vector<Upload> files = {{"BIG.OUT", awkward_body(30000, 7)}};
    DownloadRun d(files);
    d.r.kill_at_ms = 45 * 1000;
    ASSERT_EQ(d.download_all(files), -9);
    const auto parts = with_extension(d.station, ".part");
    ASSERT_EQ(parts.size(), 1u);
    std::string part = slurp(parts[0]);
    ASSERT_GT(part.size(), 5000u);
    part[4000] ^= 0x5A;
    write_file(parts[0], part);
    ASSERT_EQ(d.download_all(files), 0);
    EXPECT_EQ(slurp(d.station / "BIG.OUT"), files[0].body);
    const std::string log = slurp(d.station / "qorval-dl.log");
    EXPECT_NE(log.find("failed its checks"), std::string::npos) << log;
}

// At 10 % frame loss each way the file comes in byte for byte by its holes,
// and the station keeps the server's rules throughout: never refused (a
// request while listed gets NO -1, or no answer to a hole list), and never
// many requests for a file (each one's end seen as it comes, not waited
// out).
TEST(DlWholeRun, AtTenPercentLossTheHolesAreAskedForWithinTheServersRules) {
    const std::vector<Upload> files = {{"LOSSY.OUT", awkward_body(30000, 9)}};
    DownloadRun d(files);
    d.r.the_kiss_world().tnc().options().loss = 0.1;
    std::vector<std::string> served;
    static_cast<void>(d.r.satellite().take_log());  // the upload's
    d.r.virtual_limit_ms = 10 * 60 * 1000;
    d.r.on_wait = [&](std::uint64_t) {
        for (std::string& l : d.r.satellite().take_log()) served.push_back(std::move(l));
        if (d.has_all(files)) shutdown_signal = SIGTERM;
    };
    ASSERT_EQ(d.r.run_download(d.station), 0) << slurp(d.station / "qorval-dl.log");
    EXPECT_EQ(slurp(d.station / "LOSSY.OUT"), files[0].body);
    std::string all;
    std::size_t listed = 0;
    for (const std::string& l : served) {
        all += l + "\n";
        if (l.find("listed QQ2DEF for file") != std::string::npos) ++listed;
    }
    EXPECT_EQ(all.find("NO -"), std::string::npos) << all;
    EXPECT_EQ(all.find("already listed"), std::string::npos) << all;
    EXPECT_GE(listed, 2u) << all;  // the whole file, then its holes
    EXPECT_LE(listed, 5u) << all;
}

}  // namespace
}  // namespace qorval::test
