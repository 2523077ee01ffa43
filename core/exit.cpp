// SPDX-License-Identifier: MIT
#include "core/exit.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"

namespace qorval {

std::string last_words;
std::FILE* startup_out = stdout;

namespace {
CleanupFn terminal_restore = nullptr;
CleanupFn summary = nullptr;
std::string reason;
bool reason_told = false;

std::vector<CleanupFn>& cleanups() {
    // Built at first use, so a registration made during static initialisation finds it ready.
    static std::vector<CleanupFn> fns;
    return fns;
}
}  // namespace

void on_assert_restore(CleanupFn fn) { terminal_restore = fn; }

void on_summary(CleanupFn fn) {
    summary = fn;
    reason.clear();
    reason_told = false;
}

void summary_reason(const std::string& why) {
    reason = why;
    reason_told = false;
}

const std::string& ending_reason() { return reason; }

void tell_summary() {
    // Once a run: a failure inside the close-up has told it already.
    CleanupFn fn = summary;
    summary = nullptr;
    if (fn) fn();
    if (!reason.empty() && !reason_told) log_reason(reason);
    reason_told = true;
}

void on_exit_cleanup(CleanupFn fn) {
    // A function still registered keeps its earlier place in the order and is not added twice.
    for (CleanupFn f : cleanups())
        if (f == fn) return;
    cleanups().push_back(fn);
}

void run_exit_cleanup() {
    auto& fns = cleanups();
    while (!fns.empty()) {
        CleanupFn fn = fns.back();
        // Taken off before it runs, so one that throws is not run again, and one it registers runs
        // next.
        fns.pop_back();
        fn();
    }
}

void Exit(int code) { throw ProgramExit{code}; }

void AssertFailed(const char* expr, int line) {
    char text[256];
    // A long expression is cut to fit 255 characters, and the line number is lost with it.
    std::snprintf(text, sizeof text, "Assertion failed: %s, file %s, line %d", expr, "qorval",
                  line);
    tell_summary();
    log_reason(text);
    if (terminal_restore) terminal_restore();
    std::fprintf(stderr, "%s\n", text);
    std::fprintf(stderr, "Abnormal program termination\n");
    std::fflush(stderr);
    Exit(3);
}

}  // namespace qorval
