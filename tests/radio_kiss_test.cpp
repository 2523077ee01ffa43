// SPDX-License-Identifier: MIT
// qorval's own AX.25 link over a real radio link: qorval speaks KISS to one
// software modem (over TCP, and over the modem's pseudo-terminal), the
// simulated satellite (`qorval-sim --agw-client`) is a station of the other,
// whose AX.25 end is the modem's own connected mode, and the two modems are
// on the air with each other through the audio relay. The file must arrive
// byte for byte; when the air fails in the middle of it, qorval's link is
// lost after its retries and the next link continues from the server's
// offset. With the modems' own defaults the link stays modulo 128 with
// selective reject agreed, keeps pace with the modems' own connected mode
// at 9600 and at 1200 bit/s, and a frame lost on the way costs that frame
// alone. They fail, with the
// reason, where the modems cannot run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ax25/frame.h"
#include "kiss/framing.h"
#include "support/e2e.h"
#include "support/harness.h"
#include "support/loopback.h"
#include "support/radio.h"
#include "support/whole_run.h"

namespace qorval::test::radio {
namespace {

namespace fs = std::filesystem;
using e2e::milliseconds;

const milliseconds kRunLimit(150000);
constexpr int kKissPort = 8003;
constexpr int kKissPortB = 8004;
const fs::path kBin = QORVAL_BINARY_DIR;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// The AX.25 frame in a KISS data frame, read modulo 128 (the links here
// are): nothing for any other KISS frame.
std::optional<ax25::Frame> ax25_of(const kiss::Received& r) {
    ax25::Frame f;
    if (r.command() != 0 || ax25::decode(r.data.data(), r.data.size(), f,
                                         ax25::Modulus::one_two_eight) != ax25::Error::ok)
        return std::nullopt;
    return f;
}

// Sockets watched by a thread of the test's own until it goes: the KISS
// frames read from each are handed to `frame(from, received)`.
class KissThread {
public:
    virtual ~KissThread() { stop(); }

protected:
    void start() {
        thread_ = std::thread([this] { loop(); });
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
        fds_.clear();
    }
    // One turn: what arrived on `fd`; false when it closed.
    bool read_from(int fd, kiss::Decoder& d, const std::function<void(const kiss::Received&)>& f) {
        std::uint8_t buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        kiss::Received r;
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            std::size_t taken = 0;
            if (d.feed(buf + at, static_cast<std::size_t>(n) - at, taken, r) ==
                kiss::Decoder::Result::frame)
                f(r);
            at += taken;
        }
        return true;
    }
    virtual void loop() = 0;

    std::vector<int> fds_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;

private:
    std::thread thread_;
};

// A tap of the test's own between qorval and modem a's KISS port: qorval
// connects to port(), the tap to the modem, and every KISS frame goes on
// as it came, but for qorval's I-frame number `drop` (0 the first), which
// never reaches the modem.
class KissTap : public KissThread {
public:
    KissTap(int modem_port, std::optional<unsigned> drop)
        : listener_(true), modem_port_(modem_port), drop_(drop) {
        start();
    }
    ~KissTap() override { stop(); }
    int port() const { return listener_.port; }
    // qorval's I-frames: every one, and those unlike any before (N(S) and
    // information), so a frame sent again counts once in the second.
    std::size_t i_frames() {
        std::lock_guard<std::mutex> g(mutex_);
        return i_frames_;
    }
    std::size_t distinct_i_frames() {
        std::lock_guard<std::mutex> g(mutex_);
        return seen_.size();
    }
    bool dropped() {
        std::lock_guard<std::mutex> g(mutex_);
        return dropped_;
    }

private:
    void loop() override {
        int client = -1, modem = -1;
        kiss::Decoder from_client, from_modem;
        while (!stopping_) {
            if (client < 0) {
                pollfd p{listener_.fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                client = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
                modem = client < 0 ? -1 : connect_loopback(modem_port_);
                fds_ = {client, modem};
                if (modem < 0) return;
                continue;
            }
            pollfd p[2] = {{client, POLLIN, 0}, {modem, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            if (p[0].revents && !read_from(client, from_client,
                                           [&](const kiss::Received& r) { to_modem(modem, r); }))
                return;
            if (p[1].revents && !read_from(modem, from_modem, [&](const kiss::Received& r) {
                    const Bytes b = kiss::encode(r.type, r.data);
                    write_all(client, b);
                }))
                return;
        }
    }
    void to_modem(int modem, const kiss::Received& r) {
        if (const auto f = ax25_of(r); f && f->type == ax25::Type::I) {
            std::lock_guard<std::mutex> g(mutex_);
            seen_.insert({f->ns, f->info});
            const std::size_t n = i_frames_++;
            if (drop_ && n == *drop_) {
                dropped_ = true;
                return;
            }
        }
        write_all(modem, kiss::encode(r.type, r.data));
    }
    static void write_all(int fd, const Bytes& b) {
        for (std::size_t at = 0; at < b.size();) {
            const ssize_t n = ::write(fd, b.data() + at, b.size() - at);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }

    test::Loopback listener_;
    int modem_port_;
    std::optional<unsigned> drop_;
    std::size_t i_frames_ = 0;
    bool dropped_ = false;
    std::set<std::pair<int, Bytes>> seen_;
};

// A modem's KISS port, where every frame the other modem sends is heard,
// with the time it arrived: modem b's shows a station's data frames as they
// came in, modem a's the acknowledgements coming back.
class KissWatch : public KissThread {
public:
    explicit KissWatch(int port) {
        fds_ = {connect_loopback(port)};
        start();
    }
    ~KissWatch() override { stop(); }
    bool connected() const { return fds_[0] >= 0; }
    using Heard = std::vector<std::pair<Clock::time_point, ax25::Frame>>;
    Heard heard() {
        std::lock_guard<std::mutex> g(mutex_);
        return heard_;
    }

private:
    void loop() override {
        kiss::Decoder d;
        while (!stopping_ && fds_[0] >= 0) {
            pollfd p{fds_[0], POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if (!read_from(fds_[0], d, [&](const kiss::Received& r) {
                    if (const auto f = ax25_of(r)) {
                        std::lock_guard<std::mutex> g(mutex_);
                        heard_.emplace_back(Clock::now(), *f);
                    }
                }))
                return;
        }
    }

    Heard heard_;
};

// A station's transfer as the receiving modem heard it: the distinct data
// frames (I-frames with at least 64 bytes of information; the short ones
// are the protocol's own), from the first heard at modem b to the first
// frame of the peer's heard at modem a that acknowledges the last of them.
// That span is alike for qorval and the modems' own connected mode: neither
// link's set-up is in it, and both end on the acknowledgement of the last
// data frame coming down, with the key-up and air time it costs.
struct Rate {
    std::size_t bytes = 0;  // of the distinct data frames
    double ms = 0;          // from the first to its acknowledgement; 0 without one
    std::size_t frame = 0;  // the longest information field
    double per_s() const { return ms > 0 ? bytes * 1000.0 / ms : 0; }
};

bool acknowledges(const ax25::Frame& f, std::uint8_t ns) {
    using ax25::Type;
    const bool carries_nr =
        f.type == Type::I || f.type == Type::RR || f.type == Type::RNR || f.type == Type::REJ;
    // Modulo 128 with a window under 64, an N(R) within 64 past N(S) is
    // past it; one behind it still asks for it.
    return carries_nr && ((f.nr - ns - 1) & 127) < 64;
}

Rate rate_of(const std::string& call, const KissWatch::Heard& data, const KissWatch::Heard& acks) {
    Rate r;
    std::optional<Clock::time_point> first, last;
    std::uint8_t last_ns = 0;
    std::set<std::pair<int, Bytes>> seen;
    for (const auto& [at, f] : data) {
        if (f.source.call != call || f.type != ax25::Type::I || f.info.size() < 64) continue;
        if (!seen.insert({f.ns, f.info}).second) continue;
        if (!first) first = at;
        last = at;
        last_ns = f.ns;
        r.bytes += f.info.size();
        r.frame = std::max(r.frame, f.info.size());
    }
    if (!first) return r;
    for (const auto& [at, f] : acks)
        if (at >= *last && f.destination.call == call && f.source.call != call &&
            acknowledges(f, last_ns)) {
            r.ms = std::chrono::duration<double, std::milli>(at - *first).count();
            break;
        }
    return r;
}

// Both watches' frames in the order heard, in ms from the first, for a
// look at where a slow run spent its time.
std::string timeline(const KissWatch::Heard& at_b, const KissWatch::Heard& at_a) {
    std::vector<std::pair<Clock::time_point, std::string>> lines;
    auto add = [&](const KissWatch::Heard& heard, const char* where) {
        for (const auto& [at, f] : heard) {
            char line[160];
            std::snprintf(line, sizeof line, "%s %s>%s %s%s N(S)=%u N(R)=%u %zu bytes", where,
                          f.source.call.c_str(), f.destination.call.c_str(),
                          ax25::type_name(f.type), f.pf ? " P/F" : "", f.ns, f.nr, f.info.size());
            lines.emplace_back(at, line);
        }
    };
    add(at_b, "at b:");
    add(at_a, "at a:");
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::string out;
    for (const auto& [at, line] : lines) {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%9.0f ",
                      std::chrono::duration<double, std::milli>(at - lines[0].first).count());
        out += ms + line + "\n";
    }
    return out;
}

class RealModemsKiss : public RealModemsTest {
protected:
    // The modems (modem a with its KISS port and pseudo-terminal), the
    // satellite on modem b and QORVAL.CFG naming `kiss`.
    void start(const std::string& kiss, const std::string& extra = "") {
        // A failed link ends quickly on the modem's side too: 3 tries
        // instead of 10.
        ModemSettings m{9600, 10, 32, {"RETRY 3"}};
        m.kiss_a = kKissPort;
        m.pty_a = true;
        start_modems(m);
        if (HasFatalFailure()) return;
        const std::string where =
            kiss == "pty" ? modems_->kiss_pty() : "127.0.0.1:" + std::to_string(kKissPort);
        ASSERT_FALSE(where.empty()) << story();
        configure(where, extra);
    }
    void configure(const std::string& where, const std::string& extra = "") {
        write_file(st_.dir() / "QORVAL.CFG",
                   "MYCALL     QQ1ABC\nBBSCALL    QQ9BBS-12\nKISS       " + where +
                       "\nSPEED      9600\n" + extra);
        fs::remove(st_.dir() / "QORVAL.TNC");
    }
    // The modems with their own defaults (TXDELAY 30 among them) at
    // `modem` bit/s, both modems' KISS ports watched, qorval through a tap
    // of the test's own with its own defaults too.
    void start_with_defaults(std::optional<unsigned> drop, long modem = 9600) {
        ModemSettings m;
        m.modem = modem;
        m.kiss_a = kKissPort;
        m.kiss_b = kKissPortB;
        start_modems(m);
        if (HasFatalFailure()) return;
        at_b_ = std::make_unique<KissWatch>(kKissPortB);
        at_a_ = std::make_unique<KissWatch>(kKissPort);
        ASSERT_TRUE(at_b_->connected() && at_a_->connected()) << story();
        tap_ = std::make_unique<KissTap>(kKissPort, drop);
        configure("127.0.0.1:" + std::to_string(tap_->port()));
    }
    Rate rate_of(const std::string& call) {
        return radio::rate_of(call, at_b_->heard(), at_a_->heard());
    }
    std::string timeline() { return radio::timeline(at_b_->heard(), at_a_->heard()); }
    // What modem b heard of qorval's XID and said to it: the link agreed
    // selective reject (SREJ or multi-SREJ) both ways.
    void expect_srej_agreed() {
        const std::string log = slurp(st_.dir() / "air" / "b" / "direwolf.log");
        std::string offer, answer;
        for (std::size_t at = 0; (at = log.find("XID ", at)) != std::string::npos; ++at) {
            const std::size_t from = log.rfind('\n', at) + 1;
            const std::string line = log.substr(from, log.find('\n', at) - from);
            if (line.find("QQ1ABC>QQ9BBS-12:(XID cmd") != std::string::npos) offer = line;
            if (line.find("QQ9BBS-12>QQ1ABC:(XID res") != std::string::npos) answer = line;
        }
        EXPECT_NE(offer.find("SREJ"), std::string::npos) << "no XID offering SREJ:\n" << story();
        EXPECT_NE(answer.find("SREJ"), std::string::npos) << "no XID answer with SREJ:\n"
                                                          << story();
    }

    std::unique_ptr<KissWatch> at_b_, at_a_;
    std::unique_ptr<KissTap> tap_;
};

TEST_F(RealModemsKiss, AFileArrivesByteForByteOverTcp) {
    start("tcp", "FULLDUP ON\n");
    const std::string file = st_.upload_file("RADIO.out", awkward_body(6000, 21));
    e2e::Child q = st_.run_qorval(kRunLimit);
    EXPECT_EQ(e2e::exit_code(q), 0) << story();
    expect_arrived(file);
    EXPECT_EQ(e2e::uploads_logged(st_.read("qorval.log")).size(), 1u) << story();
    // The modem's own link answered qorval's SABME: version 2.2.
    EXPECT_NE(st_.read("console.txt").find("connected to QQ9BBS-12 (AX.25 2.2, window 32)"),
              std::string::npos)
        << story();
}

TEST_F(RealModemsKiss, AFileArrivesByteForByteOverThePseudoTerminal) {
    start("pty");
    const std::string file = st_.upload_file("RADIO.out", awkward_body(3000, 22));
    e2e::Child q = st_.run_qorval(kRunLimit);
    EXPECT_EQ(e2e::exit_code(q), 0) << story();
    expect_arrived(file);
    EXPECT_NE(st_.read("console.txt").find("Using the KISS TNC on /dev/pts/"), std::string::npos)
        << story();
}

TEST_F(RealModemsKiss, AfterTheAirFailsMidFileTheNextLinkContinuesFromTheServersOffset) {
    start("tcp", "RETRY 3\n");
    const std::string file = st_.upload_file("RADIO.out", awkward_body(10000, 23));
    expect_next_link_continues_after_the_air_fails(file, 2000);
}

// The modem's two ports taken for each other: AGW named at its KISS port
// (which answers no AGW query, and passes up what it hears) and KISS at
// its AGW port (which closes on the first header it cannot read). Each run
// ends with exit 1 and the line that says which port it is.
TEST_F(RealModemsKiss, EachLinkRecognisesTheModemsOtherPort) {
    start("tcp");
    if (HasFatalFailure()) return;
    const struct {
        std::string cfg;
        const char* line;
        milliseconds within;
    } cases[] = {
        {"AGW        127.0.0.1:" + std::to_string(kKissPort), "this is a KISS port, not AGW",
         milliseconds(5000)},
        {"KISS       " + ModemPair::agw(ModemPair::port_a), "this is an AGW port, not KISS",
         milliseconds(60000)},
    };
    st_.upload_file("RADIO.out", "73\r\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg);
        write_file(st_.dir() / "QORVAL.CFG",
                   "MYCALL     QQ1ABC\nBBSCALL    QQ9BBS-12\n" + c.cfg + "\n");
        const auto started = std::chrono::steady_clock::now();
        e2e::Child q = st_.run_qorval(kRunLimit);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(e2e::exit_code(q), 1) << story();
        EXPECT_NE(st_.read("console.txt").find(c.line), std::string::npos)
            << st_.read("console.txt");
        EXPECT_LT(took, c.within);
        EXPECT_TRUE(st_.has("RADIO.out"));
    }
}

// The modems' own defaults (TXDELAY 30: the first frame held about a
// second and a half) and qorval's, at each of the modems' rates: one link,
// modulo 128 with window 32, SREJ agreed by XID (the modem's log shows both
// sides of it), and the upload keeps pace with the modems' own connected
// mode moving as many bytes in frames as long, timed alike from the first
// data frame at the receiving modem to its acknowledgement at the sending
// one.
struct Pace {
    long modem;         // bit/s
    std::size_t bytes;  // of the file: about 35 s of air at 1200 bit/s for 4 KB
    milliseconds run;   // qorval's whole run, well within
    milliseconds bulk;  // the modems' own transfer, well within
};
// The rate names the case in failures and in the test list (ctest takes it for the name).
void PrintTo(const Pace& pace, std::ostream* os) { *os << pace.modem; }

class RealModemsKissPace : public RealModemsKiss, public ::testing::WithParamInterface<Pace> {};

TEST_P(RealModemsKissPace, WithTheModemsDefaultsOneLinkWithSrejKeepsPaceWithTheModems) {
    const Pace& pace = GetParam();
    start_with_defaults(std::nullopt, pace.modem);
    if (HasFatalFailure()) return;
    const std::string file = st_.upload_file("RADIO.out", awkward_body(pace.bytes, 24));
    e2e::Child q = st_.run_qorval(pace.run);
    EXPECT_EQ(e2e::exit_code(q), 0) << story();
    expect_arrived(file);
    const std::string log = st_.read("qorval.log");
    EXPECT_EQ(count(log, "Connected.\r\n"), 1u) << story();
    // Nor did the server see a link that came to nothing.
    EXPECT_EQ(count(sim_log(), "agw: linked with QQ1ABC"), 1u) << story();
    EXPECT_EQ(e2e::uploads_logged(log).size(), 1u) << story();
    EXPECT_NE(st_.read("console.txt").find("connected to QQ9BBS-12 (AX.25 2.2, window 32)"),
              std::string::npos)
        << story();
    expect_srej_agreed();

    const Rate ours = rate_of("QQ1ABC");
    ASSERT_GT(ours.bytes, file.size() / 2) << story();
    ASSERT_GT(ours.ms, 0) << "no acknowledgement of qorval's last data frame\n" << timeline();
    e2e::Child bulk = e2e::start_program(
        kBin / "tools" / "agw-bulk",
        {"--send", ModemPair::agw(ModemPair::port_a), "--receive",
         ModemPair::agw(ModemPair::port_b), "--from", "QQ0AAA", "--to", "QQ0BBB", "--bytes",
         std::to_string(ours.bytes), "--frame", std::to_string(ours.frame), "--timeout",
         std::to_string(pace.bulk.count() / 1000)},
        st_.dir() / "bulk.out", st_.dir() / "bulk.err");
    ASSERT_TRUE(bulk.wait(pace.bulk + milliseconds(5000))) << story();
    ASSERT_EQ(e2e::exit_code(bulk), 0) << slurp(st_.dir() / "bulk.err") << story();
    const Rate theirs = rate_of("QQ0AAA");
    ASSERT_GT(theirs.ms, 0) << "no acknowledgement of the modems' last data frame\n" << timeline();
    std::printf(
        "%ld bit/s: qorval %zu bytes in %.0f ms = %.0f bytes/s; the modems' own link %zu bytes "
        "in %.0f ms = %.0f bytes/s: %.1f %%\n",
        pace.modem, ours.bytes, ours.ms, ours.per_s(), theirs.bytes, theirs.ms, theirs.per_s(),
        100 * ours.per_s() / theirs.per_s());
    EXPECT_GE(ours.per_s(), 0.95 * theirs.per_s()) << slurp(st_.dir() / "bulk.out") << timeline();
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RealModemsKissPace,
    ::testing::Values(Pace{9600, 12000, milliseconds(60000), milliseconds(25000)},
                      Pace{1200, 4000, milliseconds(80000), milliseconds(70000)}),
    [](const auto& info) { return std::to_string(info.param.modem); });

// One of qorval's I-frames never reaches the modem: the modem (which asks
// for a lost frame by SREJ on a SABME link, XID or not) gets it alone
// again.
TEST_F(RealModemsKiss, OneFrameLostOnTheWayCostsThatFrameAlone) {
    start_with_defaults(12u);
    if (HasFatalFailure()) return;
    const std::string file = st_.upload_file("RADIO.out", awkward_body(8000, 25));
    e2e::Child q = st_.run_qorval(milliseconds(60000));
    EXPECT_EQ(e2e::exit_code(q), 0) << story();
    expect_arrived(file);
    EXPECT_TRUE(tap_->dropped());
    EXPECT_EQ(tap_->i_frames(), tap_->distinct_i_frames() + 1) << story();
    EXPECT_EQ(count(st_.read("qorval.log"), "Connected.\r\n"), 1u) << story();
}

}  // namespace
}  // namespace qorval::test::radio
