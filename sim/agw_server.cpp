// SPDX-License-Identifier: MIT
#include "sim/agw_server.h"

#include <filesystem>

#include "sim/tcp_service.h"

namespace qorval::sim {

int listen_on_loopback(int port, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int serve_agw(int port, SoundcardOptions tnc_options, ServerOptions server,
              const std::function<void(const std::string&, const std::string&)>& say,
              const volatile std::sig_atomic_t& stop) {
    std::error_code ec;
    std::filesystem::create_directories(server.dir, ec);
    if (ec) {
        say("sim", "cannot make " + server.dir.string() + ": " + ec.message());
        return 1;
    }
    Satellite sat(server);
    SoundcardTnc tnc(tnc_options, &sat);
    const std::string banner = "soundcard TNC on 127.0.0.1:" + std::to_string(port) +
                               ", radio port " + std::to_string(tnc_options.radio_port) + " at " +
                               std::to_string(tnc_options.radio_bps) + " bit/s, server " +
                               server.call + " in " + server.dir.string();
    auto log = [&] {
        for (const auto& l : tnc.take_log()) say("tnc", l);
        for (const auto& l : sat.take_log()) say("satellite", l);
    };
    return serve_over_tcp(port, tnc, banner, say, log, stop);
}

}  // namespace qorval::sim
