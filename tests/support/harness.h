// SPDX-License-Identifier: MIT
// A fixture for tests of one subsystem: a scratch folder as the current
// directory, every global at its start value, the fakes attached as the
// seams, the log (and with debug the trace) open, and the port open.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "support/fakes.h"
#include "tnc/host_link.h"

namespace qorval::test {

// Every global of the program back to its value at entry.
void reset_globals();

// Reads a whole file as bytes ("" when missing).
std::string slurp(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);
// How often `what` stands in `text`.
std::size_t count(const std::string& text, const std::string& what);

// An environment variable set to `value` (unset with nullptr) for as long
// as this lives; then given back the value it had, or unset again, so that
// a later test of the same program sees the environment it started with.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> before_;
};

// Points the locks of the links over TCP (XDG_RUNTIME_DIR) at `folder`,
// made if missing, so that tests running at once never share one; until it
// goes.
class PrivateRuntimeFolder {
public:
    explicit PrivateRuntimeFolder(const std::filesystem::path& folder);

private:
    ScopedEnv env_;
};

// The file of the station lock of `call` on the TNC at host:port in the
// runtime folder `folder`, by the name StationLock gives it: taken there
// once and given back, the file removed, the environment as it was.
std::filesystem::path station_lock_file(const std::filesystem::path& folder,
                                        const std::string& host, int port, const std::string& call);

// A PACSAT file from QQ1ABC to ALL, titled `title` (none when empty),
// around `body`: what a station uploads and a server holds.
std::vector<std::uint8_t> pacsat_file(const std::vector<std::uint8_t>& body,
                                      const std::string& title = "");

// A UI command of `pid` from one station to another by way of `via`, as it
// goes on the air (without flags or FCS).
std::vector<std::uint8_t> ui_frame(const ax25::Address& from, const ax25::Address& to,
                                   std::uint8_t pid, const std::vector<std::uint8_t>& info,
                                   const std::vector<ax25::Address>& via = {});

// Opens the port of `serial` on the attached line with the kit's buffers,
// as the start-up does: asiopen's result.
int open_line(const SerialSettings& serial = {});
// The index of the port open_line() opens by default (COM1), which the
// kit's operations are given.
inline constexpr int port = 0;

// Makes a fresh scratch folder and enters it; leaves and removes it at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_, previous_;
};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Turns the debug trace on (opens qorval.dbg).
    void enable_debug();

    ScratchDir dir;
    FakeSerial line;
    ManualClock clock;
    TestConsole screen;
    RecordingSpeaker sound;
    // The controller on `line`, wired to the loop, the engine and the screen.
    HostLink link;
};

}  // namespace qorval::test
