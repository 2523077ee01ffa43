// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bcast/policy.h"
#include "bcast_kit.h"

namespace qorval::bcast {
namespace {

using kit::Bytes;

const ax25::Address me = *ax25::parse_address("QQ1ABC-2");

PbStatus status(PbState state, std::vector<PbEntry> entries = {}) {
    PbStatus s;
    s.state = state;
    s.entries = std::move(entries);
    return s;
}

Wants one_file(std::uint32_t id) {
    Wants w;
    w.files.push_back({id, true, {}});
    return w;
}

// What a request asks for, in a word: "dir N" (N holes), "start ID",
// "holes ID N".
std::string what(const std::optional<Request>& r) {
    if (!r) return "nothing";
    if (r->pid == pid_directory) {
        const auto d = decode_dir_request(r->info);
        return (r->refresh ? "refresh " : "dir ") + std::to_string(d->holes.size());
    }
    const auto f = decode_file_request(r->info);
    if (f->ask == FileAsk::start) return "start " + std::to_string(f->file_id);
    return "holes " + std::to_string(f->file_id) + " " + std::to_string(f->holes.size());
}

Answer ok() { return {true, 0, "QQ1ABC-2"}; }
Answer no(int n) { return {false, n, "QQ1ABC-2"}; }

FileFrame frame(std::uint32_t id, std::uint32_t offset, std::size_t n, bool last) {
    static const Bytes data(191, 0x55);
    FileFrame f;
    f.file_id = id;
    f.offset = offset;
    f.data = std::span(data).first(n);
    f.last = last;
    return f;
}

TEST(BcastPolicy, SendsOnlyWhileTheServerIsHeardAndWillTakeIt) {
    struct Case {
        const char* what;
        std::function<void(Policy&)> heard;  // at time 0
        std::uint32_t ask_at;
        Wants wants;
        const char* expect;
    };
    const Case cases[] = {
        {"never heard", [](Policy&) {}, 1000, one_file(5), "nothing"},
        {"status heard", [](Policy& p) { p.heard_status(status(PbState::list), 0); }, 1000,
         one_file(5), "start 5"},
        {"heard too long ago", [](Policy& p) { p.heard_status(status(PbState::list), 0); }, 65001,
         one_file(5), "nothing"},
        {"heard just within", [](Policy& p) { p.heard_status(status(PbState::list), 0); }, 65000,
         one_file(5), "start 5"},
        {"a broadcast counts as heard", [](Policy& p) { p.heard_file(frame(9, 0, 191, false), 0); },
         1000, one_file(5), "start 5"},
        {"PB full", [](Policy& p) { p.heard_status(status(PbState::full), 0); }, 1000, one_file(5),
         "nothing"},
        {"PB shut", [](Policy& p) { p.heard_status(status(PbState::shut), 0); }, 1000, one_file(5),
         "nothing"},
        {"we are listed",
         [](Policy& p) {
             p.heard_status(status(PbState::list, {{"QQ9XYZ", false}, {"QQ1ABC-2", true}}), 0);
         },
         1000, one_file(5), "nothing"},
        {"our call with another SSID is another station",
         [](Policy& p) {
             p.heard_status(status(PbState::list, {{"QQ1ABC", false}}), 0);
         },
         1000, one_file(5), "start 5"},
        {"full, then a later status with room",
         [](Policy& p) {
             p.heard_status(status(PbState::full), 0);
             p.heard_status(status(PbState::list), 0);
         },
         1000, one_file(5), "start 5"},
        {"nothing wanted", [](Policy& p) { p.heard_status(status(PbState::list), 0); }, 1000,
         Wants{}, "nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Policy p(PolicySettings{}, me);
        c.heard(p);
        EXPECT_EQ(what(p.next(c.wants, c.ask_at)), c.expect);
        EXPECT_EQ(p.requests_sent(), std::string(c.expect) == "nothing" ? 0u : 1u);
    }
}

TEST(BcastPolicy, WhatIsAskedForAndInWhichOrder) {
    FileWant complete{3, false, {}};
    FileWant partial{4, false, {{0, 100}, {300, 50}}};
    FileWant many{6, false, {}};
    for (std::uint32_t i = 0; i < 40; ++i) many.holes.push_back({i * 1000, 10});
    const std::vector<TimeHole> top{{5001, end_of_time}};
    std::vector<TimeHole> dir_holes;
    for (std::uint32_t i = 0; i < 30; ++i) dir_holes.push_back({9000 - 100 * i, 9050 - 100 * i});
    struct Case {
        const char* what;
        Wants wants;
        const char* expect;
    };
    const Case cases[] = {
        {"directory missing comes first", {dir_holes, true, false, {{5, true, {}}}}, "dir 27"},
        {"only the top, no refresh due: the files",
         {top, false, false, {{5, true, {}}}},
         "start 5"},
        {"only the top, refresh due", {top, false, true, {}}, "refresh 1"},
        {"a refresh asks for the top alone", {dir_holes, false, true, {}}, "refresh 1"},
        // Two holes, asked for twice over.
        {"a complete file is skipped", {top, false, false, {complete, partial}}, "holes 4 4"},
        {"in the user's order", {top, false, false, {partial, {5, true, {}}}}, "holes 4 4"},
        {"at most 27 pairs", {top, false, false, {many}}, "holes 6 27"},
        {"nothing left to ask", {top, false, false, {complete}}, "nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Policy p(PolicySettings{}, me);
        p.heard_status(status(PbState::list), 0);
        EXPECT_EQ(what(p.next(c.wants, 10)), c.expect);
    }
    // Newest first as given, the first 27 of them.
    Policy p(PolicySettings{}, me);
    p.heard_status(status(PbState::list), 0);
    const auto r = p.next({dir_holes, true, false, {}}, 10);
    const auto d = decode_dir_request(r->info);
    EXPECT_EQ(d->holes.front(), dir_holes.front());
    EXPECT_EQ(d->holes.back(), dir_holes[26]);
    EXPECT_EQ(r->info[0], 0x10);
}

TEST(BcastPolicy, OneOutstandingAndTheNextAfterTheEntryEnds) {
    Policy p(PolicySettings{}, me);
    Wants w;
    w.files = {{5, true, {}}, {6, true, {}}};
    p.heard_status(status(PbState::list), 0);
    EXPECT_EQ(what(p.next(w, 1000)), "start 5");
    EXPECT_EQ(p.state(), Policy::State::asking);
    EXPECT_EQ(what(p.next(w, 2000)), "nothing");
    p.heard_answer(ok(), 3000);
    EXPECT_EQ(p.state(), Policy::State::served);
    // The status that lists us comes while the file is sent.
    p.heard_status(status(PbState::list, {{"QQ1ABC-2", false}}), 4000);
    p.heard_file(frame(5, 0, 191, false), 5000);
    EXPECT_EQ(what(p.next(w, 5000)), "nothing");
    // Another station's file ending changes nothing for us.
    p.heard_file(frame(7, 0, 50, true), 5500);
    EXPECT_EQ(what(p.next(w, 5500)), "nothing");
    // Our file's E frame ends our entry: the next request goes at once,
    // without waiting for a status without our call.
    p.heard_file(frame(5, 191, 20, true), 6000);
    EXPECT_EQ(p.state(), Policy::State::idle);
    w.files[0] = {5, false, {}};
    EXPECT_EQ(what(p.next(w, 6100)), "start 6");
    EXPECT_EQ(p.requests_sent(), 2u);
}

TEST(BcastPolicy, TheEntryEndsByItsLastHoleAStatusQuietOrTheLimit) {
    struct Case {
        const char* what;
        bool directory;
        std::function<void(Policy&)> after_ok;  // OK at 1000
        std::uint32_t ask_at;
        bool again;
    };
    const Case cases[] = {
        // The two holes are asked for twice over: the second pass ends it.
        {"frames reaching past the last hole on both passes", false,
         [](Policy& p) {
             p.heard_file(frame(4, 250, 191, false), 2000);
             p.heard_file(frame(4, 250, 191, false), 2400);
         },
         2500, true},
        {"a frame reaching past the last hole on the first pass", false,
         [](Policy& p) { p.heard_file(frame(4, 250, 191, false), 2000); }, 2100, false},
        {"a frame short of the last hole's end", false,
         [](Policy& p) { p.heard_file(frame(4, 100, 191, false), 2000); }, 2100, false},
        {"a status without us", false,
         [](Policy& p) {
             p.heard_status(status(PbState::list, {{"QQ8AAA", false}}), 2000);
         },
         2100, true},
        {"a status with us", false,
         [](Policy& p) {
             p.heard_status(status(PbState::list, {{"QQ1ABC-2", false}}), 2000);
         },
         2100, false},
        {"frames of our file keep it going", false,
         [](Policy& p) {
             for (std::uint32_t t = 2000; t < 40000; t += 5000)
                 p.heard_file(frame(4, 0, 10, false), t);
             p.heard_status(status(PbState::list, {{"QQ1ABC-2", false}}), 39000);
         },
         40000, false},
        {"quiet after the directory's frames", true,
         [](Policy& p) {
             p.heard_directory(DirFrame{}, 5000);
             p.heard_status(status(PbState::list, {{"QQ1ABC-2", true}}), 20000);
         },
         25000, true},
        {"directory frames still coming", true,
         [](Policy& p) {
             p.heard_directory(DirFrame{}, 15000);
             p.heard_status(status(PbState::list, {{"QQ1ABC-2", true}}), 20000);
         },
         25000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Policy p(PolicySettings{}, me);
        p.heard_status(status(PbState::list), 0);
        Wants w;
        if (c.directory) {
            w.directory = {{10, end_of_time}};
            w.directory_missing = true;
        } else {
            w.files = {{4, false, {{0, 100}, {300, 100}}}};
        }
        ASSERT_NE(what(p.next(w, 500)), "nothing");
        p.heard_answer(ok(), 1000);
        c.after_ok(p);
        EXPECT_EQ(what(p.next(w, c.ask_at)) != "nothing", c.again);
    }
    // At the longest an entry lasts, the next request goes even without a
    // sign of its end.
    Policy p(PolicySettings{}, me);
    p.heard_status(status(PbState::list), 0);
    Wants w = one_file(4);
    p.next(w, 500);
    p.heard_answer(ok(), 1000);
    for (std::uint32_t t = 2000; t <= 640000; t += 10000) {
        p.heard_file(frame(4, 0, 10, false), t);
        if (t < 631000) {
            EXPECT_EQ(what(p.next(w, t)), "nothing") << t;
        }
    }
    p.heard_status(status(PbState::list), 640000);
    EXPECT_EQ(what(p.next(w, 640000)), "start 4");
}

TEST(BcastPolicy, NoAnswerOrNoBacksOffBoundedAndNo2IsFinal) {
    PolicySettings s;
    Policy p(s, me);
    Wants w;
    w.files = {{5, true, {}}, {6, true, {}}};
    std::uint32_t t = 0;
    // Keep hearing the server; count when each request goes.
    std::vector<std::uint32_t> sent_at;
    for (; t < 1200000; t += 1000) {
        if (t % 30000 == 0) p.heard_status(status(PbState::list), t);
        if (p.next(w, t)) sent_at.push_back(t);
    }
    // Each wait: for the answer until the next status shows the request
    // lost (30 s after the first, 15 s after the second, then at once as it
    // comes at the backoff's end, 30 s later), then the backoff of 15, 30,
    // 60, 120, 240, 240... s.
    ASSERT_GE(sent_at.size(), 6u);
    std::vector<std::uint32_t> gaps;
    for (std::size_t i = 1; i < sent_at.size(); ++i) gaps.push_back(sent_at[i] - sent_at[i - 1]);
    EXPECT_EQ(gaps[0], 30000u + 15000u);
    EXPECT_EQ(gaps[1], 15000u + 30000u);
    EXPECT_EQ(gaps[2], 30000u + 60000u);
    EXPECT_EQ(gaps[3], 30000u + 120000u);
    EXPECT_EQ(gaps[4], 30000u + 240000u);
    EXPECT_EQ(gaps.back(), 30000u + 240000u);

    // NO -1: back off; an OK resets the backoff.
    Policy q(s, me);
    q.heard_status(status(PbState::list), 0);
    EXPECT_EQ(what(q.next(w, 1000)), "start 5");
    q.heard_answer(no(1), 2000);
    EXPECT_EQ(q.state(), Policy::State::backoff);
    EXPECT_EQ(what(q.next(w, 16000)), "nothing");
    EXPECT_EQ(what(q.next(w, 17000)), "start 5");
    // NO -2: that file is not asked for again, the next one is, at once.
    q.heard_answer(no(2), 18000);
    EXPECT_TRUE(q.refused(5));
    EXPECT_EQ(what(q.next(w, 18000)), "start 6");
    q.heard_answer(no(2), 19000);
    EXPECT_EQ(what(q.next(w, 20000)), "nothing");
    // An answer for another SSID of our call is not ours.
    Policy r(s, me);
    r.heard_status(status(PbState::list), 0);
    r.next(w, 1000);
    r.heard_answer({false, 2, "QQ1ABC"}, 2000);
    EXPECT_FALSE(r.refused(5));
    EXPECT_EQ(r.state(), Policy::State::asking);
}

TEST(BcastPolicy, ARequestTakenWithoutAnOkHeard) {
    Policy p(PolicySettings{}, me);
    p.heard_status(status(PbState::list), 0);
    Wants w = one_file(5);
    p.next(w, 1000);
    // The OK is lost; the next status lists us: the request was taken.
    p.heard_status(status(PbState::list, {{"QQ1ABC-2", false}}), 20000);
    EXPECT_EQ(p.state(), Policy::State::served);
    // Past the answer's wait nothing is sent while served.
    EXPECT_EQ(what(p.next(w, 35000)), "nothing");
    p.heard_file(frame(5, 0, 100, true), 36000);
    EXPECT_EQ(what(p.next(w, 36000)), "start 5");
    // Timed out, then listed during the backoff: served after all.
    p.next(w, 67000);
    EXPECT_EQ(p.state(), Policy::State::backoff);
    p.heard_status(status(PbState::list, {{"QQ1ABC-2", false}}), 70000);
    EXPECT_EQ(p.state(), Policy::State::served);
}

TEST(BcastPolicy, DirectoryWantsFromADirectory) {
    Directory dir;
    Wants w;
    directory_wants(dir, 100, w);
    EXPECT_TRUE(w.directory_missing) << "an empty directory is all missing";
    EXPECT_EQ(w.directory, (std::vector<TimeHole>{{100, end_of_time}}));
    const Bytes file = kit::server_file(1, 1000, kit::body_of(5));
    const Bytes header(file.begin(), file.begin() + kit::header_length(file));
    DirFrame f;
    f.file_id = 1;
    f.t_old = 100;
    f.t_new = 1000;
    f.last = true;
    f.data = header;
    dir.take(f);
    directory_wants(dir, 100, w);
    EXPECT_FALSE(w.directory_missing) << "only the top is left";
    f.t_old = 500;
    Directory gap;
    gap.take(f);
    directory_wants(gap, 100, w);
    EXPECT_TRUE(w.directory_missing);
    EXPECT_EQ(w.directory, (std::vector<TimeHole>{{1001, end_of_time}, {100, 499}}));
}

}  // namespace
}  // namespace qorval::bcast

namespace qorval::bcast {
namespace {

TEST(BcastPolicy, AFileAskedWholeThenByItsHolesThenNoMore) {
    const Bytes file = kit::server_file(7, 1000, kit::body_of(600));
    MemoryStore store;
    Received rx(7, store);
    Policy p(PolicySettings{}, me);
    p.heard_status(status(PbState::list), 0);
    auto ask = [&](std::uint32_t t) {
        Wants w;
        w.files.push_back(file_want(rx));
        return what(p.next(w, t));
    };
    EXPECT_EQ(ask(1000), "start 7");
    p.heard_answer(ok(), 2000);
    // Every other chunk lost, but the last (with E) heard: that ends the
    // entry.
    for (std::uint32_t at = 0, k = 0; at < file.size(); at += 191, ++k) {
        FileFrame f;
        f.file_id = 7;
        f.offset = at;
        f.data = std::span(file).subspan(at, std::min<std::size_t>(191, file.size() - at));
        f.last = at + f.data.size() == file.size();
        if (k % 2 == 1 && !f.last) continue;
        rx.take(f);
        p.heard_file(f, 3000 + at);
    }
    ASSERT_FALSE(rx.complete());
    EXPECT_EQ(ask(5000), "holes 7 " + std::to_string(2 * rx.holes().size()));
    p.heard_answer(ok(), 6000);
    for (const FileHole& h : rx.holes()) {
        FileFrame f;
        f.file_id = 7;
        f.offset = h.offset;
        f.data = std::span(file).subspan(h.offset, h.length);
        rx.take(f);
        p.heard_file(f, 7000);
    }
    ASSERT_TRUE(rx.complete());
    EXPECT_EQ(ask(8000), "nothing");
    EXPECT_EQ(p.requests_sent(), 2u);

    // A file given up (spoilt on the server every time) is asked for no more.
    Bytes spoilt = file;
    spoilt[kit::header_length(file) + 3] ^= 0x08;
    MemoryStore s2;
    Received bad(7, s2);
    for (unsigned k = 0; k < Received::most_failures; ++k) {
        for (std::uint32_t at = 0; at < spoilt.size(); at += 191) {
            FileFrame f;
            f.file_id = 7;
            f.offset = at;
            f.data = std::span(spoilt).subspan(at, std::min<std::size_t>(191, spoilt.size() - at));
            f.last = at + f.data.size() == spoilt.size();
            bad.take(f);
        }
    }
    const FileWant w = file_want(bad);
    EXPECT_FALSE(w.nothing_held);
    EXPECT_TRUE(w.holes.empty());
}

// The frames of another station's file at `gap_ms` apart, `lost_every`th
// one missing, from `from` on; when the last was heard.
std::uint32_t hear_run(Policy& p, std::uint32_t from, std::uint32_t gap_ms, int frames,
                       int lost_every = 0) {
    std::uint32_t t = from;
    for (int i = 0; i < frames; ++i, t += gap_ms)
        if (lost_every == 0 || i % lost_every != lost_every - 1)
            p.heard_file(frame(99, static_cast<std::uint32_t>(i) * 191, 191, false), t);
    return t - gap_ms;
}

// The first moment from `from` on (in 10 ms steps) at which a request goes.
std::uint32_t next_request(Policy& p, const Wants& w, std::uint32_t from) {
    for (std::uint32_t t = from; t < from + 120000; t += 10)
        if (p.next(w, t)) return t;
    return 0;
}

TEST(BcastPolicy, ItsWaitsGoByTheFrameTimeHeard) {
    struct Case {
        const char* what;
        std::uint32_t gap_ms;  // 0: no run of frames heard
        int lost_every;
        std::uint32_t unanswered;  // from a request unanswered to the next
        std::uint32_t quiet;       // from our last frame to the next request
    };
    // Unanswered: 3 s and 8 frame times, then the first backoff, 16 frame
    // times (at least 2 s, at most 15 s). Quiet: 12 frame times, at least
    // 1.5 s, at most 20 s.
    const Case cases[] = {
        {"nothing heard but a status: the fixed waits", 0, 0, 45000, 20000},
        {"9600 bit/s", 185, 0, 3000 + 8 * 185 + 16 * 185, 12 * 185},
        {"9600 bit/s, every tenth frame lost", 185, 10, 3000 + 8 * 185 + 16 * 185, 12 * 185},
        {"1200 bit/s", 1480, 0, 3000 + 8 * 1480 + 15000, 12 * 1480},
        {"frames bunched by the line", 5, 0, 3000 + 8 * 5 + 2000, 1500},
    };
    // Within 8 %: losses nudge the frame time up a little (a wait a little
    // long is harmless; one twice too short or long is a fault).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Wants w = one_file(4);
        // No answer: the request goes again after the answer's wait and the
        // first backoff.
        Policy p(PolicySettings{}, me);
        p.heard_status(status(PbState::list), 0);
        std::uint32_t t = c.gap_ms ? hear_run(p, 1000, c.gap_ms, 60, c.lost_every) + 100 : 1000;
        ASSERT_EQ(what(p.next(w, t)), "start 4");
        p.heard_status(status(PbState::list), t + 10);
        const std::uint32_t again = next_request(p, w, t + 10);
        EXPECT_NEAR(double(again - t), double(c.unanswered), 40.0 + c.unanswered / 12.0);

        // Served, our frames stop (the E frame lost): the next request goes
        // after the quiet spell.
        // Our frames keep the run's pace; with no run heard, one frame of
        // ours gives no frame time.
        Policy q(PolicySettings{}, me);
        q.heard_status(status(PbState::list), 0);
        const std::uint32_t run_end =
            c.gap_ms ? hear_run(q, 1000, c.gap_ms, 60, c.lost_every) : 1000;
        ASSERT_EQ(what(q.next(w, run_end + 1)), "start 4");
        // With no run heard the OK is lost: the frame after an answer would
        // time a frame.
        if (c.gap_ms) q.heard_answer(ok(), run_end + 2);
        std::uint32_t last = run_end;
        for (int i = 0; i < (c.gap_ms ? 5 : 1); ++i)
            q.heard_file(frame(4, i * 191u, 191, false), last += c.gap_ms ? c.gap_ms : 100);
        const std::uint32_t next = next_request(q, w, last);
        EXPECT_NEAR(double(next - last), double(c.quiet), 40.0 + c.quiet / 12.0);
    }
}

TEST(BcastPolicy, AStatusWithoutUsMadeAfterTheRequestEndsTheWaitForItsAnswer) {
    struct Case {
        const char* what;
        std::uint32_t gap_ms;     // the frame time heard before the request (0: none)
        std::uint32_t status_at;  // after the request
        bool listed;
        Policy::State then;
    };
    // Made after the request reached the server: at least 3 s (the time to
    // get on the channel) and four frame times (broadcasts queued ahead of
    // the status) after it.
    const Case cases[] = {
        {"too soon to tell", 0, 2990, false, Policy::State::asking},
        {"made after the request", 0, 3000, false, Policy::State::backoff},
        {"listed: taken, the OK lost", 0, 3000, true, Policy::State::served},
        {"9600 bit/s, too soon", 185, 3000 + 4 * 185 - 10, false, Policy::State::asking},
        {"9600 bit/s, after", 185, 3000 + 4 * 185, false, Policy::State::backoff},
        {"1200 bit/s, after", 1480, 3000 + 4 * 1480, false, Policy::State::backoff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Policy p(PolicySettings{}, me);
        p.heard_status(status(PbState::list), 0);
        const std::uint32_t t = c.gap_ms ? hear_run(p, 1000, c.gap_ms, 60, 0) + 100 : 1000;
        ASSERT_EQ(what(p.next(one_file(4), t)), "start 4");
        p.heard_status(status(PbState::list, c.listed ? std::vector<PbEntry>{{"QQ1ABC-2", false}}
                                                      : std::vector<PbEntry>{}),
                       t + c.status_at);
        EXPECT_EQ(p.state(), c.then);
    }

    // The answer and the one frame after it time a frame: a directory's top
    // comes as a single frame, and its entry's end is a short quiet spell,
    // not the 20 s kept for a server whose frame time is unknown.
    Wants w;
    w.directory = {{1000, end_of_time}};
    w.refresh_due = true;
    Policy p(PolicySettings{}, me);
    p.heard_status(status(PbState::list), 0);
    ASSERT_EQ(what(p.next(w, 1000)), "refresh 1");
    p.heard_answer(ok(), 1800);
    p.heard_directory(DirFrame{}, 2000);
    EXPECT_EQ(p.frame_ms(), 200u);
    w.refresh_due = false;
    w.files.push_back({4, true, {}});
    EXPECT_EQ(next_request(p, w, 2000), 2000u + 12 * 200);
}

TEST(BcastPolicy, TheQuietSpellAndTheRunOfOthersGrowWithTheList) {
    // Three on the list, us among them: ours come every third frame, so a
    // quiet spell is three times as long, and a run of others' frames ends
    // ours only past three rounds.
    const Wants w = one_file(4);
    auto served = [&](Policy& p) {
        p.heard_status(status(PbState::list), 0);
        const std::uint32_t t = hear_run(p, 1000, 200, 30) + 100;
        EXPECT_EQ(what(p.next(w, t)), "start 4");
        p.heard_answer(ok(), t + 50);
        p.heard_status(
            status(PbState::list, {{"QQ7AAA", false}, {"QQ1ABC-2", false}, {"QQ8BBB", true}}),
            t + 60);
        p.heard_file(frame(4, 0, 191, false), t + 250);
        return t + 250;
    };
    Policy quiet(PolicySettings{}, me);
    const std::uint32_t last = served(quiet);
    EXPECT_FALSE(quiet.next(w, last + 3 * 12 * 200 - 20));
    EXPECT_TRUE(quiet.next(w, last + 3 * 12 * 200 + 10));

    for (const auto& [others, ends] : {std::pair{12, false}, std::pair{13, true}}) {
        SCOPED_TRACE(others);
        Policy p(PolicySettings{}, me);
        std::uint32_t t = served(p);
        for (int i = 0; i < others; ++i) p.heard_file(frame(7, i * 191u, 191, false), t += 200);
        EXPECT_EQ(p.state() == Policy::State::idle, ends);
    }
}

TEST(BcastPolicy, FramesOfWhatWasAskedMeanTheRequestWasTaken) {
    const Wants w = one_file(4);
    // The OK lost: the file's frames come; the request does not go again
    // while they do, and the E frame ends it.
    Policy p(PolicySettings{}, me);
    p.heard_status(status(PbState::list), 0);
    const std::uint32_t t = hear_run(p, 1000, 200, 30) + 100;
    ASSERT_TRUE(p.next(w, t));
    p.heard_file(frame(4, 0, 191, false), t + 600);
    EXPECT_EQ(p.state(), Policy::State::served);
    p.heard_file(frame(4, 191, 100, true), t + 800);
    EXPECT_EQ(p.state(), Policy::State::idle);
    // Its first frames after the wait for the answer ran out: not asked
    // again while they come.
    Policy q(PolicySettings{}, me);
    q.heard_status(status(PbState::list), 0);
    const std::uint32_t u = hear_run(q, 1000, 200, 30) + 100;
    ASSERT_TRUE(q.next(w, u));
    EXPECT_FALSE(q.next(w, u + 5000));
    EXPECT_EQ(q.state(), Policy::State::backoff);
    q.heard_file(frame(4, 0, 191, false), u + 5100);
    EXPECT_EQ(q.state(), Policy::State::served);
    EXPECT_FALSE(q.next(w, u + 5200));
}

TEST(BcastPolicy, HolesPastWhatARequestHoldsAreJoinedClosestFirst) {
    auto spaced = [](std::vector<std::uint32_t> gaps) {
        // A hole of one chunk, then each gap (in chunks) before the next.
        std::vector<FileHole> h;
        std::uint32_t at = 0;
        h.push_back({at, 191});
        for (std::uint32_t g : gaps) {
            at += 191 + g * 191;
            h.push_back({at, 191});
        }
        return h;
    };
    auto shown = [](const std::vector<FileHole>& h) {
        std::string s;
        for (const FileHole& x : h)
            s += std::to_string(x.offset / 191) + "+" + std::to_string(x.length / 191) + " ";
        return s;
    };
    struct Case {
        const char* what;
        std::vector<FileHole> holes;
        std::size_t most;
        const char* joined;
    };
    const Case cases[] = {
        {"few enough: as they are", spaced({3, 1}), 3, "0+1 4+1 6+1 "},
        {"the closest two joined", spaced({3, 1, 2}), 3, "0+1 4+3 9+1 "},
        {"two joins, closest first", spaced({1, 5, 2, 1}), 3, "0+3 8+1 11+3 "},
        {"a gap past the most to join: the first ones only", spaced({9, 9, 9}), 2, "0+1 10+1 "},
        {"never into the hole to the end",
         {{0, 191}, {382, 191}, {764, to_the_end}},
         2,
         "0+3 4+343 "},
        {"never past a pair's length", {{0, 191}, {382, 65200}, {65773, 191}}, 2, "0+1 2+341 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown(joined_holes(c.holes, c.most, 8 * 191)), c.joined);
    }
    // In a request: 30 holes a chunk apart ask for all of them in 27 pairs.
    std::vector<FileHole> many = spaced(std::vector<std::uint32_t>(29, 1));
    Policy p(PolicySettings{}, me);
    p.heard_status(status(PbState::list), 0);
    Wants w;
    w.files = {{4, false, many}};
    const auto r = p.next(w, 1000);
    ASSERT_TRUE(r);
    const auto q = decode_file_request(r->info);
    ASSERT_EQ(q->holes.size(), max_holes);
    EXPECT_EQ(q->holes.front().offset, 0u);
    EXPECT_EQ(q->holes.back().offset + q->holes.back().length, many.back().offset + 191);
    // Holes that fit twice are asked for twice over, the whole list then
    // again; more are asked for once.
    for (const auto& [n, pairs] : {std::pair{13u, 26u}, std::pair{14u, 14u}}) {
        SCOPED_TRACE(n);
        const std::vector<FileHole> some = spaced(std::vector<std::uint32_t>(n - 1, 2));
        Policy s(PolicySettings{}, me);
        s.heard_status(status(PbState::list), 0);
        Wants x;
        x.files = {{4, false, some}};
        const auto sent = decode_file_request(s.next(x, 1000)->info);
        ASSERT_EQ(sent->holes.size(), pairs);
        for (std::size_t i = 0; i < pairs; ++i) EXPECT_EQ(sent->holes[i], some[i % n]);
    }
}

}  // namespace
}  // namespace qorval::bcast
