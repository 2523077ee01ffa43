// SPDX-License-Identifier: MIT
// The speaker on the sound system (ALSA): the steps of a cue are rendered as
// a square wave by a background thread, so start() and finish() return at
// once and the program never waits on the sound card.
#pragma once

#include <memory>
#include <vector>

#include "console/sound.h"

namespace qorval {

// The frequency that sounds during each step, 0 for silence. A cue starts
// silent, and a step of 18 Hz or less keeps what sounded before it.
std::vector<int> sounding_hz(const std::vector<Tone>& tones);

// A speaker on the default PCM device, opened at the first cue; silent when
// none can be opened. ALSA's own error messages are kept off the screen.
std::unique_ptr<Speaker> open_sound_device();

}  // namespace qorval
