// SPDX-License-Identifier: MIT
#include "core/entry.h"

#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <initializer_list>

#include "core/exit.h"

namespace qorval {

namespace {

void on_signal(int sig) { shutdown_signal = sig; }

}  // namespace

volatile int shutdown_signal = 0;

void answer_help_or_version(const char* arg, const char* program, const char* usage) {
    for (const char* form : {"--help", "-h", "-?", "/?"}) {
        if (std::strcmp(arg, form) != 0) continue;
        std::fputs(usage, startup_out);
        Exit(0);
    }
    if (std::strcmp(arg, "--version") == 0) {
        std::fprintf(startup_out, "%s %s\n", program, QORVAL_VERSION);
        Exit(0);
    }
}

void install_signal_handlers() {
    // Without SA_RESTART, a wait in poll() returns at once to let the loop
    // see the signal.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void terminal_hung_up() { shutdown_signal = SIGHUP; }

bool apart(std::FILE* a, std::FILE* b) {
    struct stat sa {
    }, sb{};
    if (::fstat(::fileno(a), &sa) != 0 || ::fstat(::fileno(b), &sb) != 0) return true;
    return sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino;
}

}  // namespace qorval
