// SPDX-License-Identifier: MIT
#include "sim/kiss_server.h"

#include "sim/tcp_service.h"

namespace qorval::sim {

namespace {

// The KISS TNC as the TCP loop drives it, with the air muted when the
// signal says or the time has come.
class MutedKissTnc {
public:
    MutedKissTnc(KissTnc& tnc, KissServeOptions faults, const volatile std::sig_atomic_t& mute)
        : tnc_(tnc), faults_(faults), mute_(mute) {}

    void advance(std::uint64_t now) {
        last_ = now;
        const bool timed = faults_.mute_at_ms > 0 && now >= faults_.mute_at_ms &&
                           now < faults_.mute_at_ms + faults_.mute_for_ms;
        const bool muted = mute_ != 0 || timed;
        if (muted != muted_) {
            muted_ = muted;
            tnc_.mute(muted);
        }
        tnc_.advance(now);
    }
    std::uint64_t next_event_ms() const {
        std::uint64_t t = tnc_.next_event_ms();
        // The timed mute begins and ends on time, not at the next frame.
        for (std::uint64_t edge : {faults_.mute_at_ms, faults_.mute_at_ms + faults_.mute_for_ms})
            if (faults_.mute_at_ms > 0 && edge > last_) t = std::min(t, edge);
        return t;
    }
    void from_client(const std::uint8_t* b, std::size_t n) { tnc_.from_client(b, n); }
    bool reading() const { return tnc_.reading(); }
    std::size_t to_client(std::uint8_t* b, std::size_t n) { return tnc_.to_client(b, n); }
    bool client_lost() const { return tnc_.client_lost(); }
    void client_gone() { tnc_.client_gone(); }

private:
    KissTnc& tnc_;
    KissServeOptions faults_;
    const volatile std::sig_atomic_t& mute_;
    bool muted_ = false;
    std::uint64_t last_ = 0;  // the time of the last advance
};

}  // namespace

int serve_kiss(int port, KissTncOptions tnc_options, KissServeOptions faults, ServerOptions server,
               const std::function<void(const std::string&, const std::string&)>& say,
               const volatile std::sig_atomic_t& mute, const volatile std::sig_atomic_t& stop) {
    if (!make_server_folder(server, say)) return 1;
    Satellite sat(server);
    KissTnc tnc(tnc_options, &sat);
    MutedKissTnc device(tnc, faults, mute);
    return serve_tnc_over_tcp(port, device, tnc, sat, server,
                              "KISS TNC on 127.0.0.1:" + std::to_string(port) + ", port " +
                                  std::to_string(tnc_options.tnc_port) + " at " +
                                  std::to_string(tnc_options.radio_bps),
                              say, stop);
}

}  // namespace qorval::sim
