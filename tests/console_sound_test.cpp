// SPDX-License-Identifier: MIT
// The three cues: their exact steps and lengths, the 18 Hz rule as the
// speaker applies it, and the wait that the program spends on a cue.
#include <gtest/gtest.h>

#include <vector>

#include "console/sound.h"
#include "console/speaker_alsa.h"
#include "support/harness.h"

namespace qorval::test {
namespace {

std::vector<int> hz_of(const std::vector<Tone>& tones) {
    std::vector<int> hz;
    for (const Tone& t : tones) hz.push_back(t.hz);
    return hz;
}

// An empty list also passes, so each caller checks the number or the pitches of the tones as well.
bool all_last(const std::vector<Tone>& tones, int ms) {
    for (const Tone& t : tones)
        if (t.ms != ms) return false;
    return true;
}

TEST(CueData, CricketFallsInTenStepsOf700Hz) {
    const std::vector<Tone> one = cricket_tones(1);
    EXPECT_EQ(hz_of(one),
              std::vector<int>({7000, 6300, 5600, 4900, 4200, 3500, 2800, 2100, 1400, 700}));
    EXPECT_TRUE(all_last(one, 25));
    const std::vector<Tone> three = cricket_tones(3);
    // The size is asserted first because the next check indexes the list: tone 10 is the first of
    // the second repeat, and 30 tones of 25 ms make 750 ms.
    ASSERT_EQ(three.size(), 30u);
    EXPECT_EQ(three[10].hz, 7000);
    EXPECT_EQ(tones_length_ms(three), 750u);
}

TEST(CueData, RiseFallRisesFromZeroAndFallsTo25Hz) {
    const std::vector<Tone> t = rise_fall_tones(1);
    ASSERT_EQ(t.size(), 200u);
    EXPECT_TRUE(all_last(t, 8));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(t[i].hz, i * 25) << i;
    // The fall starts one step above the rise's last 2475 Hz, at 2500, and ends at 2500 - 99 * 25
    // = 25, not at 0.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(t[100 + i].hz, 2500 - i * 25) << i;
    EXPECT_EQ(tones_length_ms(t), 1600u);
    EXPECT_EQ(tones_length_ms(rise_fall_tones(2)), 3200u);
}

TEST(CueData, ZonePausesThenPlaysItsFourNotes) {
    const std::vector<Tone> t = zone_tones(1);
    EXPECT_EQ(hz_of(t), std::vector<int>({0, 523, 659, 701, 659}));
    EXPECT_TRUE(all_last(t, 200));
    EXPECT_EQ(tones_length_ms(t), 1000u);
    // The pause comes once, ahead of all repeats, so two repeats give 1 + 2 * 4 = 9 tones.
    EXPECT_EQ(hz_of(zone_tones(2)), std::vector<int>({0, 523, 659, 701, 659, 523, 659, 701, 659}));
}

TEST(CueData, LowStepsKeepWhatSoundedBefore) {
    // 18 Hz and below change nothing, 19 is the first pitch to sound, and before any pitch has
    // sounded the result is 0.
    EXPECT_EQ(sounding_hz({{0, 5}, {18, 5}, {19, 5}, {18, 5}, {-4, 5}, {400, 5}}),
              std::vector<int>({0, 0, 19, 19, 19, 400}));
    // The second rise starts on the 25 Hz that ended the first fall, and the
    // opening pause of zone is silent.
    const std::vector<int> rf = sounding_hz(rise_fall_tones(2));
    EXPECT_EQ(rf[0], 0);
    EXPECT_EQ(rf[200], 25);
    // Tone 200 asks for 0 Hz and so holds the old 25, while tone 201 asks for 25 itself.
    EXPECT_EQ(rf[201], 25);
    EXPECT_EQ(sounding_hz(zone_tones(1))[0], 0);
}

class CueTest : public ProgramTest {};

TEST_F(CueTest, EachCueIsPlayedWholeAndWaitedFor) {
    struct Case {
        void (*cue)(int);
        int repeats;
        std::vector<Tone> tones;
        std::uint32_t ms;
    };
    const Case cases[] = {
        {cricket, 3, cricket_tones(3), 750},
        {rise_fall, 1, rise_fall_tones(1), 1600},
        {zone, 1, zone_tones(1), 1000},
    };
    for (const Case& c : cases) {
        // The recorded cues are emptied for each case so that the count of one below covers this
        // call alone; the clock runs on, hence the difference from t0.
        sound.cues.clear();
        const std::uint32_t t0 = clock.now;
        c.cue(c.repeats);
        ASSERT_EQ(sound.cues.size(), 1u);
        EXPECT_EQ(hz_of(sound.cues[0]), hz_of(c.tones));
        EXPECT_EQ(clock.now - t0, c.ms);
    }
}

TEST_F(CueTest, WithoutASpeakerTheProgramStillWaits) {
    speaker = nullptr;
    const std::uint32_t t0 = clock.now;
    zone(1);
    // One pause and four notes of 200 ms each still take 1000 ms on the program's clock.
    EXPECT_EQ(clock.now - t0, 1000u);
}

}  // namespace
}  // namespace qorval::test
