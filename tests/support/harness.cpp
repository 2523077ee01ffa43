// SPDX-License-Identifier: MIT
#include "support/harness.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>

#include "console/console.h"
#include "console/sound.h"
#include "control/mainloop.h"
#include "control/startup.h"
#include "core/config.h"
#include "core/exit.h"
#include "core/files.h"
#include "core/log.h"
#include "core/station_lock.h"
#include "ftl0/pfh.h"
#include "ftl0/upload.h"
#include "tnc/frames.h"
#include "tnc/receiver.h"
#include "tnc/serial.h"

namespace qorval::test {

// Builds and clears the state each test starts from, and offers small helpers for files,
// environment and locks. ProgramTest's members make the scratch folder and the fakes first; SetUp
// then resets the globals, attaches the fakes, opens the logs and last the port, and TearDown lets
// go of them while those members still exist. PrivateRuntimeFolder and station_lock_file rest on
// ScopedEnv, so their change of XDG_RUNTIME_DIR ends with the object.
void reset_globals() {
    set_port_byte(Config{}.dspport);
    mainloop_reset();
    receiver_reset();
    upload_reset();
    folder_forget();
    last_words.clear();
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping matches count too: "aa"
    // stands twice in "aaa".
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

int open_line(const SerialSettings& serial) {
    return asiopen(serial.port, 3, rx_buffer_size, tx_buffer_size, serial.baud, serial.parity,
                   serial.stb, serial.wl, 1, 1, serial.device);
}

ScratchDir::ScratchDir() {
    previous_ = std::filesystem::current_path();
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("qorval-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
    // The process must leave the folder before it is removed, or later tests would stand in a
    // directory that is gone. With `ec`, a failed removal does not throw out of the destructor.
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // An unset variable leaves before_ empty, which differs from one set to "": the destructor
    // unsets the first and restores the second.
    if (const char* was = std::getenv(name_.c_str())) before_ = was;
    if (value)
        ::setenv(name_.c_str(), value, 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (before_)
        ::setenv(name_.c_str(), before_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

namespace {
// Hands its argument back so that the folder exists before env_ is constructed from its path.
const std::filesystem::path& made(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder;
}
}  // namespace

PrivateRuntimeFolder::PrivateRuntimeFolder(const std::filesystem::path& folder)
    : env_("XDG_RUNTIME_DIR", made(folder).c_str()) {}

std::filesystem::path station_lock_file(const std::filesystem::path& folder,
                                        const std::string& host, int port,
                                        const std::string& call) {
    const PrivateRuntimeFolder in(folder);
    std::filesystem::path file;
    {
        StationLock lock;
        std::string detail;
        EXPECT_EQ(lock.take(host, port, call, detail), StationLock::Result::taken) << detail;
        file = lock.path();
    }
    return file;
}

std::vector<std::uint8_t> pacsat_file(const std::vector<std::uint8_t>& body,
                                      const std::string& title) {
    PfhFields fields;
    fields.source = "QQ1ABC";
    fields.destination = "ALL";
    fields.title = title;
    std::vector<std::uint8_t> file;
    EXPECT_EQ(pfh_build(fields, body, file), "") << "header for " << title;
    return file;
}

std::vector<std::uint8_t> ui_frame(const ax25::Address& from, const ax25::Address& to,
                                   std::uint8_t pid, const std::vector<std::uint8_t>& info,
                                   const std::vector<ax25::Address>& via) {
    ax25::Frame f;
    f.source = from;
    f.destination = to;
    f.digipeaters = via;
    f.type = ax25::Type::UI;
    f.has_pid = true;
    f.pid = pid;
    std::vector<std::uint8_t> bytes;
    ax25::encode_into(bytes, f, info);
    return bytes;
}

void ProgramTest::SetUp() {
    reset_globals();
    serial_attach(&line, &clock);
    con = &screen;
    speaker = &sound;
    attach_link(&link);
    open_logs(false);
    ASSERT_EQ(open_line(), 0);
}

void ProgramTest::TearDown() {
    // The seams hold plain addresses of this fixture's members, which are destroyed after
    // TearDown, so they are given up here.
    serial_release();
    close_logs();
    con = nullptr;
    speaker = nullptr;
    attach_link(nullptr);
    run_exit_cleanup();
}

void ProgramTest::enable_debug() {
    close_logs();
    open_logs(true);
}

}  // namespace qorval::test
