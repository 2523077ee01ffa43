// SPDX-License-Identifier: MIT
// Sound cues. Each cue is a list of (frequency, milliseconds) steps, played
// as a square wave by the Speaker seam. A step of 18 Hz or less leaves the
// tone as it was; every cue ends silent. The program waits for a cue's whole
// length (through the serial kit's delay, so the line keeps being served),
// whether or not a sound device could be opened.
#pragma once

#include <cstdint>
#include <vector>

namespace qorval {

struct Tone {
    int hz;
    int ms;
};

std::vector<Tone> cricket_tones(int repeats);
std::vector<Tone> rise_fall_tones(int repeats);
std::vector<Tone> zone_tones(int repeats);
std::uint32_t tones_length_ms(const std::vector<Tone>& tones);

class Speaker {
public:
    virtual ~Speaker() = default;
    // Starts playing the steps and returns at once.
    virtual void start(const std::vector<Tone>& tones) = 0;
    // Called when the cue's length has passed: ends the playing.
    virtual void finish() = 0;
};

// The speaker in use (null: silent). Global as the console is: a seam set
// once by the start-up, and cues are given from every layer.
extern Speaker* speaker;

void cricket(int repeats);
void rise_fall(int repeats);
void zone(int repeats);

}  // namespace qorval
