// SPDX-License-Identifier: MIT
// qorval-dl: the download station beside qorval. main wires the real
// platform (clock, screen) to the program.
#include <cstdio>

#include "dl/program.h"
#include "tnc/machine.h"

int main(int argc, char** argv) {
    qorval::Machine machine;
    qorval::dl::Platform platform{&machine.clock, machine.console.get(), stdout};
    return qorval::dl::dl_main(argc, argv, platform);
}
