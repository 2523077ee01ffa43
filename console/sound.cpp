// SPDX-License-Identifier: MIT
#include "console/sound.h"

#include "core/clock.h"

namespace qorval {

// Builds each cue as a list of tone steps, hands it to the speaker if there is one, and waits out
// the summed length before ending it.
Speaker* speaker = nullptr;

std::vector<Tone> cricket_tones(int repeats) {
    std::vector<Tone> tones;
    for (int r = 0; r < repeats; ++r)
        for (int n = 10; n >= 1; --n) tones.push_back({n * 700, 25});
    return tones;
}

std::vector<Tone> rise_fall_tones(int repeats) {
    std::vector<Tone> tones;
    for (int r = 0; r < repeats; ++r) {
        // The 0 Hz step at i = 0 is silent only in the first repeat; later it holds the 25 Hz the
        // fall ended on.
        for (int i = 0; i <= 99; ++i) tones.push_back({i * 25, 8});
        for (int n = 100; n >= 1; --n) tones.push_back({n * 25, 8});
    }
    return tones;
}

std::vector<Tone> zone_tones(int repeats) {
    // The opening pause: a cue starts silent and a 0 Hz step keeps it so.
    std::vector<Tone> tones{{0, 200}};
    for (int r = 0; r < repeats; ++r)
        for (int hz : {523, 659, 701, 659}) tones.push_back({hz, 200});
    return tones;
}

std::uint32_t tones_length_ms(const std::vector<Tone>& tones) {
    std::uint32_t total = 0;
    for (const Tone& t : tones) total += static_cast<std::uint32_t>(t.ms);
    return total;
}

namespace {

void play(const std::vector<Tone>& tones) {
    if (speaker) speaker->start(tones);
    // Waits even without a speaker, so the timing stays the same: zone(2) takes 200 + 2 * 4 * 200
    // = 1800 ms.
    delay(tones_length_ms(tones));
    if (speaker) speaker->finish();
}

}  // namespace

void cricket(int repeats) { play(cricket_tones(repeats)); }
void rise_fall(int repeats) { play(rise_fall_tones(repeats)); }
void zone(int repeats) { play(zone_tones(repeats)); }

}  // namespace qorval
