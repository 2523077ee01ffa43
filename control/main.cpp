// SPDX-License-Identifier: MIT
// qorval: uploads files to a PACSAT file server through a TNC in host mode.
// main wires the real platform (serial line, clock, screen, sound) to the
// program and hands over to the start-up.
#include <cstdio>
#include <memory>

#include "console/speaker_alsa.h"
#include "control/startup.h"
#include "tnc/machine.h"

int main(int argc, char** argv) {
    qorval::Machine machine;
    std::unique_ptr<qorval::Speaker> speaker = qorval::open_sound_device();
    // The serial device is opened by the start-up, from the configuration.
    qorval::Platform platform{nullptr, &machine.clock, machine.console.get(), speaker.get(),
                              stdout};
    return qorval::qorval_main(argc, argv, platform);
}
