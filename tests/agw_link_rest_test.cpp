// SPDX-License-Identifier: MIT
// The soundcard link's rest while its data waits for room on the link: the
// questions to the TNC and their answers are exchanged without passes of
// the loop, and the rest ends for whatever the loop must see; otherwise the
// rest lasts until the loop's deadline or the session's next question.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "agw/frame.h"
#include "agw/soundcard_link.h"
#include "core/clock.h"
#include "support/fakes.h"
#include "support/harness.h"

namespace qorval::agw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The TNC and the machine's clock in one: it answers the start-up and the
// connect at once, and every `Y` with `count` (immediately, or from
// `room_at` on with `room_count`). A wait ends early as a real one does:
// when the TNC has sent something, at the time the test put something on
// the line (`server_data_at`), or at a key (`key_at`).
class ScriptedTnc : public Stream, public Dialer, public Clock {
public:
    std::uint32_t now = 1000;
    std::uint32_t count = 0;
    std::optional<std::uint32_t> room_at, server_data_at, key_at;
    std::uint32_t room_count = 0;
    std::vector<std::uint32_t> questions;  // when each `Y` came
    std::vector<std::uint32_t> waits;      // the rest asked for, each wait

    ConnectError dial(const std::string&, int, std::string&) override { return ConnectError::ok; }
    Stream& stream() override { return *this; }

    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        const std::size_t k = std::min(n, incoming_.size());
        std::copy_n(incoming_.begin(), k, buf);
        incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(k));
        return k;
    }
    std::size_t write(const std::uint8_t* buf, std::size_t n) override {
        reader_.feed(buf, n);
        Frame f;
        while (reader_.next(f) == FrameReader::Result::frame) answer(f);
        return n;
    }
    bool open() const override { return true; }
    const std::string& reason() const override { return reason_; }
    int poll_fd() const override { return -1; }

    std::uint32_t now_ms() override { return now; }
    std::int64_t calendar() override { return 1700000000; }
    LineSeen wait(std::uint32_t max_ms, int) override {
        waits.push_back(max_ms);
        if (!incoming_.empty()) return LineSeen::unknown;
        std::uint32_t until = now + max_ms;
        for (auto* at : {&server_data_at, &key_at})
            if (*at && **at > now && **at < until) until = **at;
        now = until;
        if (server_data_at && *server_data_at == now) {
            server_data_at.reset();
            send(make_frame('D', "QQ9BBS-12", "QQ1ABC", {0x00, 0x06}));
        }
        if (key_at && *key_at == now) key_at.reset();
        return LineSeen::unknown;
    }

private:
    void send(const Frame& f) {
        const Bytes b = encode(f);
        incoming_.insert(incoming_.end(), b.begin(), b.end());
    }
    void answer(const Frame& f) {
        switch (f.kind) {
            case 'R': send(make_frame('R', "", "", u32_pair_data(2005, 127))); break;
            case 'G':
                send(make_frame('G', "", "", {'1', ';', 'P', 'o', 'r', 't', '1', ';', 0}));
                break;
            case 'X': send(make_frame('X', f.call_from, "", {1})); break;
            case 'C':
                send(make_frame(
                    'C', f.call_to, f.call_from,
                    {'*', '*', '*', ' ', 'C', 'O', 'N', 'N', 'E', 'C', 'T', 'E', 'D', 0}));
                break;
            case 'Y': {
                questions.push_back(now);
                const std::uint32_t n = room_at && now >= *room_at ? room_count : count;
                send(make_frame('Y', f.call_from, f.call_to, u32_data(n)));
                break;
            }
            default: break;
        }
    }

    FrameReader reader_;
    std::deque<std::uint8_t> incoming_;
    std::string reason_ = "closed";
};

class LinkRestTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_globals();
        con = &screen;
        clock_source = &tnc;
        SoundcardSettings s;
        s.host = "127.0.0.1";
        s.port = 8000;
        s.mycall = "QQ1ABC";
        s.bbscall = "QQ9BBS-12";
        s.window = 3;
        link.emplace(tnc, s);
        link->start();
    }
    void TearDown() override {
        link.reset();
        test::reset_globals();
    }
    // Everything that arrived is taken, as the loop's passes would.
    std::vector<Arrival::Kind> take() {
        std::vector<Arrival::Kind> kinds;
        Arrival a;
        for (int i = 0; i < 100 && link->poll(a); ++i)
            if (a.kind != Arrival::Kind::none) kinds.push_back(a.kind);
        return kinds;
    }
    // The link up, and the window of 3 filled.
    void fill_window() {
        link->connect();
        ASSERT_EQ(take(), std::vector<Arrival::Kind>{Arrival::Kind::link_up});
        const Bytes packet{0x00, 0x01, 0x55};
        std::uint32_t total = 0;
        for (std::uint32_t i = 1; i <= 3; ++i) {
            take();
            ASSERT_TRUE(link->may_queue()) << i;
            tnc.count = i;  // what the modem will count with this one
            link->send_packet(packet, {total, true});
        }
        take();
        ASSERT_FALSE(link->may_queue());
        tnc.questions.clear();
        tnc.waits.clear();
    }

    test::ScratchDir dir;
    test::PrivateRuntimeFolder runtime{dir.path() / "runtime"};
    test::TestConsole screen;
    ScriptedTnc tnc;
    std::optional<SoundcardLink> link;
};

// Before the link has seen an acknowledgement, 100 ms stands for the time
// one takes: the first question goes half of it after the window filled,
// the next every quarter of it, until the loop's deadline.
TEST_F(LinkRestTest, WhileTheWindowIsFullTheRestAsksItsQuestionsUntilTheLoopsDeadline) {
    fill_window();
    const std::uint32_t start = tnc.now;
    link->idle(1000);
    EXPECT_EQ(tnc.now - start, 1000u);
    ASSERT_EQ(tnc.questions.size(), 39u);
    EXPECT_EQ(tnc.questions[0] - start, 50u);
    for (std::size_t i = 1; i < tnc.questions.size(); ++i)
        EXPECT_EQ(tnc.questions[i] - tnc.questions[i - 1], 25u) << i;
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(link->outstanding(), 3u);
}

// What ends the rest early, and when: room on the link, the server's data,
// and anything else that ends the wait (a key, a signal).
TEST_F(LinkRestTest, TheRestEndsForWhatTheLoopMustSee) {
    struct Case {
        const char* what;
        std::uint32_t room_at = 0, server_data_at = 0, key_at = 0;
        std::uint32_t ends_after;
        std::vector<Arrival::Kind> then;
    };
    const Case cases[] = {
        {"room", 340, 0, 0, 350, {}},
        {"server data", 0, 250, 0, 250, {Arrival::Kind::packet}},
        {"key", 0, 0, 420, 420, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        tnc = ScriptedTnc{};
        SetUp();
        fill_window();
        const std::uint32_t start = tnc.now;
        if (c.room_at) {
            tnc.room_at = start + c.room_at;
            tnc.room_count = 1;
        }
        if (c.server_data_at) tnc.server_data_at = start + c.server_data_at;
        if (c.key_at) tnc.key_at = start + c.key_at;
        link->idle(1000);
        EXPECT_EQ(tnc.now - start, c.ends_after);
        EXPECT_EQ(take(), c.then);
        EXPECT_EQ(link->may_queue(), c.room_at != 0);
    }
}

// Without data waiting for room the rest is the loop's own, in one wait,
// while the session's next question is further off (below).
TEST_F(LinkRestTest, OtherwiseTheRestIsTheLoops) {
    link->idle(60000);
    EXPECT_EQ(tnc.waits, std::vector<std::uint32_t>{60000});
    link->connect();
    take();
    tnc.waits.clear();
    ASSERT_TRUE(link->may_queue());
    link->idle(50);
    EXPECT_EQ(tnc.waits, std::vector<std::uint32_t>{50});
}

// However long the loop would rest, the link up keeps the times of its
// count questions: one at least every 5 s, and the 10 s of one left open.
TEST_F(LinkRestTest, ALongRestKeepsTheTimesOfTheCountQuestions) {
    link->connect();
    take();
    ASSERT_TRUE(link->may_queue());
    const std::uint32_t up_at = tnc.now;
    tnc.waits.clear();
    link->idle(60000);
    ASSERT_EQ(tnc.waits.size(), 1u);
    EXPECT_EQ(tnc.now - up_at, 5000u);
    tnc.questions.clear();
    take();
    EXPECT_EQ(tnc.questions, std::vector<std::uint32_t>{up_at + 5000});
    take();  // its answer
    tnc.waits.clear();
    link->idle(60000);
    EXPECT_EQ(tnc.waits, std::vector<std::uint32_t>{5000});
}

}  // namespace
}  // namespace qorval::agw
