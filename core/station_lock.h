// SPDX-License-Identifier: MIT
// One station per call on a TNC reached over TCP (a soundcard TNC's AGW
// interface, a KISS TNC's TCP port). Two programs that use the same call
// with one modem both get its frames and both transmit, and on the air the
// server cannot tell them apart; so each run holds a lock named after the
// TNC's host and port and the call, in the user's runtime
// folder ($XDG_RUNTIME_DIR, else /run/user/<uid>, else the temporary
// folder). The TNC is named by its address, so "localhost" and "127.0.0.1"
// are one. The lock is an flock on that file, so it goes with the process
// however that ends; the file says who holds it (PID and folder), for the
// second run's message, and is removed when the lock is given back (a file
// left by a killed run is taken over by the next).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qorval {

// The folder the locks are kept in.
std::filesystem::path runtime_folder();

class StationLock {
public:
    StationLock() = default;
    ~StationLock();
    StationLock(const StationLock&) = delete;
    StationLock& operator=(const StationLock&) = delete;

    enum class Result {
        taken,        // ours now
        held,         // another process holds it: `detail` says who
        unavailable,  // the lock file cannot be had: `detail` says why
    };
    // Takes the lock for `call` on the TNC at host:port.
    Result take(const std::string& host, int port, const std::string& call, std::string& detail);
    const std::filesystem::path& path() const { return path_; }

private:
    // One try; none when the file was removed as it was taken.
    std::optional<Result> take_file(std::string& detail);
    void release();

    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace qorval
