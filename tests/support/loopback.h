// SPDX-License-Identifier: MIT
// A TCP port of 127.0.0.1 held for a test, so that tests running at once
// (ctest -j) never meet on one: a socket bound to a port the kernel chose,
// kept until the Loopback goes. The kernel gives a held port to no other
// bind to port 0 and no connect, so no port number is found free, given
// back and taken by someone else before it is used.
//
// Listening, it accepts connections. Not listening, a connect to it is
// refused; and a server the test starts (qorval-sim --agw/--kiss PORT,
// which binds with SO_REUSEADDR) can listen on it while the test holds it,
// since the socket is bound with SO_REUSEADDR too and a bound socket that
// does not listen stands in no listener's way.
#pragma once

namespace qorval::test {

struct Loopback {
    explicit Loopback(bool listen = false);
    ~Loopback();
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    int fd = -1;
    int port = 0;
};

}  // namespace qorval::test
