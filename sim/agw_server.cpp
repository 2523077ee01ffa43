// SPDX-License-Identifier: MIT
#include "sim/agw_server.h"

#include "sim/tcp_service.h"

namespace qorval::sim {

// Builds the satellite and the TNC in front of it as locals, then runs the TCP loop on them, so
// both live until that loop returns; its result is passed on.
int serve_agw(int port, SoundcardOptions tnc_options, ServerOptions server,
              const std::function<void(const std::string&, const std::string&)>& say,
              const volatile std::sig_atomic_t& stop) {
    // Tried first, so a failure returns 1 before the satellite or the TNC exists.
    if (!make_server_folder(server, say)) return 1;
    Satellite sat(server);
    SoundcardTnc tnc(tnc_options, &sat);
    return serve_tnc_over_tcp(port, tnc, tnc, sat, server,
                              "soundcard TNC on 127.0.0.1:" + std::to_string(port) +
                                  ", radio port " + std::to_string(tnc_options.radio_port) +
                                  " at " + std::to_string(tnc_options.radio_bps),
                              say, stop);
}

}  // namespace qorval::sim
