// qorval: uploads files to a PACSAT file server through a TNC in host mode.
// main wires the real platform (serial line, clock, screen, sound) to the
// program and hands over to the start-up.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "console/curses_console.h"
#include "console/plain_console.h"
#include "console/speaker_alsa.h"
#include "control/mainloop.h"
#include "control/startup.h"
#include "tnc/serial_posix.h"

namespace {

void on_signal(int) { qorval::shutdown_signal = 1; }

// SIGINT, SIGTERM and SIGHUP end the run in order, as Esc does; without
// SA_RESTART, a wait in poll() returns at once to let the loop see it.
void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

std::unique_ptr<qorval::Console> make_console() {
    if (isatty(STDOUT_FILENO)) return std::make_unique<qorval::CursesConsole>();
    return std::make_unique<qorval::PlainConsole>(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    install_signal_handlers();
    qorval::PosixSerial serial;
    qorval::RealClock clock;
    std::unique_ptr<qorval::Console> console = make_console();
    std::unique_ptr<qorval::Speaker> speaker = qorval::open_sound_device();
    qorval::Platform platform{&serial, &clock, console.get(), speaker.get(), stdout};
    return qorval::qorval_main(argc, argv, platform);
}
