// SPDX-License-Identifier: MIT
// The audio relay between two software modems: what a modem writes in a
// burst comes out whole and in order, cut into samples exactly as written
// however its writes were split; silence fills the time between bursts, at
// the sample rate and not faster; muted, what is written is lost and only
// silence comes out, and unmuted the air carries again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/harness.h"

namespace qorval::test::radio {
namespace {

namespace fs = std::filesystem;
using e2e::milliseconds;
using Clock = std::chrono::steady_clock;

const fs::path kBin = QORVAL_BINARY_DIR;
constexpr long kRate = 8000;

std::vector<std::int16_t> burst(std::size_t n, int seed) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<std::int16_t>(1 + (static_cast<int>(i) * 37 + seed * 1001) % 30000);
    return s;
}

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        relay_ = e2e::start_program(kBin / "tools" / "audio-relay",
                                    {"--rate", std::to_string(kRate), (dir_.path() / "in").string(),
                                     (dir_.path() / "out").string()},
                                    "/dev/null", dir_.path() / "relay.log");
        ASSERT_TRUE(e2e::wait_until([&] { return count(log(), "ready") == 1; }, milliseconds(5000)))
            << log();
        in_ = open((dir_.path() / "in").c_str(), O_RDWR);
        out_ = open((dir_.path() / "out").c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(in_, 0);
        ASSERT_GE(out_, 0);
        start_ = Clock::now();
    }
    void TearDown() override {
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }

    std::string log() const { return slurp(dir_.path() / "relay.log"); }

    // Writes the samples in pieces of the given sizes in bytes (the rest in
    // one piece at the end), as a modem's writes may be cut, with `pause`
    // after each piece.
    void play(const std::vector<std::int16_t>& s, const std::vector<std::size_t>& pieces,
              milliseconds pause = milliseconds(0)) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
        std::size_t total = s.size() * 2, at = 0;
        for (std::size_t p : pieces) {
            ASSERT_EQ(write(in_, bytes + at, p), static_cast<ssize_t>(p));
            at += p;
            std::this_thread::sleep_for(pause);
        }
        ASSERT_EQ(write(in_, bytes + at, total - at), static_cast<ssize_t>(total - at));
    }

    // Reads what comes out until `done` holds for the samples read in this
    // call; false after `limit`.
    bool hear(std::vector<std::int16_t>& got,
              const std::function<bool(const std::vector<std::int16_t>&)>& done,
              milliseconds limit) {
        got.clear();
        const auto end = Clock::now() + limit;
        std::vector<std::uint8_t> bytes;
        while (Clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            poll(&p, 1, 20);
            std::uint8_t buf[4096];
            ssize_t n;
            while ((n = read(out_, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
            got.resize(bytes.size() / 2);
            std::memcpy(got.data(), bytes.data(), got.size() * 2);
            if (done(got)) break;
        }
        total_ += got.size();
        return done(got);
    }

    // Samples heard so far against those the rate allows in the time passed.
    void expect_real_time() const {
        double allowed =
            std::chrono::duration<double>(Clock::now() - start_).count() * kRate + kRate / 10.0;
        EXPECT_LE(static_cast<double>(total_), allowed) << "faster than the sample rate";
    }

    void signal(int sig) { relay_.signal(sig); }

    ScratchDir dir_;
    e2e::Child relay_;
    int in_ = -1, out_ = -1;
    Clock::time_point start_;
    std::size_t total_ = 0;
};

// The samples that are not silence.
std::vector<std::int16_t> sounds(const std::vector<std::int16_t>& s) {
    std::vector<std::int16_t> out;
    std::copy_if(s.begin(), s.end(), std::back_inserter(out), [](std::int16_t v) { return v; });
    return out;
}

std::size_t first_sound(const std::vector<std::int16_t>& s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] != 0) return i;
    return s.size();
}

// The samples hold silence, then exactly `b`, then at least `after` samples
// of silence.
bool holds_alone(const std::vector<std::int16_t>& s, const std::vector<std::int16_t>& b,
                 std::size_t after) {
    std::size_t at = first_sound(s);
    if (s.size() < at + b.size() + after) return false;
    if (!std::equal(b.begin(), b.end(), s.begin() + static_cast<long>(at))) return false;
    return first_sound({s.begin() + static_cast<long>(at + b.size()), s.end()}) ==
           s.size() - at - b.size();
}

TEST_F(Relay, PlaysBurstsWholeWithSilenceBetweenAndNothingWhileMuted) {
    std::vector<std::int16_t> got;
    // Silence before anything is played, and at the sample rate.
    ASSERT_TRUE(hear(
        got, [](const auto& s) { return s.size() >= kRate / 4; }, milliseconds(5000)));
    EXPECT_EQ(first_sound(got), got.size()) << "sound before anything was played";
    expect_real_time();

    // A burst written in quick pieces, some cut in the middle of a sample,
    // comes out as the same samples without a gap.
    const auto one = burst(1500, 1);
    play(one, {1, 3, 501, 7});
    auto whole = [&](const std::vector<std::int16_t>& b) {
        return [&b](const std::vector<std::int16_t>& s) {
            std::size_t at = first_sound(s);
            return at < s.size() && s.size() >= at + b.size() + kRate / 10;
        };
    };
    ASSERT_TRUE(hear(got, whole(one), milliseconds(5000))) << "the burst did not come out";
    EXPECT_TRUE(holds_alone(got, one, kRate / 10)) << "the burst came out changed";

    // Muted: a burst is lost and silence goes on.
    signal(SIGUSR1);
    ASSERT_TRUE(e2e::wait_until([&] { return count(log(), "audio-relay: muted\n") == 1; },
                                milliseconds(5000)));
    play(burst(1500, 2), {});
    ASSERT_TRUE(hear(
        got, [](const auto& s) { return s.size() >= kRate / 2; }, milliseconds(5000)));
    EXPECT_EQ(first_sound(got), got.size()) << "a muted relay let sound through";

    // Unmuted: the next burst comes out, and only that one. Its writer
    // stalls after half a sample: the relay plays what it has, fills the
    // gap with silence and goes on with the same samples.
    signal(SIGUSR2);
    ASSERT_TRUE(e2e::wait_until([&] { return count(log(), "audio-relay: unmuted\n") == 1; },
                                milliseconds(5000)));
    const auto three = burst(800, 3);
    play(three, {601}, milliseconds(200));
    ASSERT_TRUE(hear(
        got, [&](const auto& s) { return sounds(s).size() >= three.size(); }, milliseconds(5000)))
        << "nothing came out after unmuting";
    EXPECT_EQ(sounds(got), three);
    expect_real_time();

    signal(SIGTERM);
    ASSERT_TRUE(relay_.wait(milliseconds(5000)));
    EXPECT_EQ(e2e::exit_code(relay_), 0);
    EXPECT_NE(log().find("7600 bytes heard, 4600 played, 3000 muted"), std::string::npos) << log();
}

}  // namespace
}  // namespace qorval::test::radio
