// SPDX-License-Identifier: MIT
// The satellite's broadcasts as a station hears them through the simulated
// TNCs, in process: requests sent as KISS data frames or AGW raw frames,
// the answers and the file frames coming back over the same air as the
// upload link, with the air's faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agw/frame.h"
#include "ax25/frame.h"
#include "bcast/directory.h"
#include "bcast/frames.h"
#include "bcast/policy.h"
#include "ftl0/pfh.h"
#include "kiss/framing.h"
#include "sim/kiss_tnc.h"
#include "sim/satellite.h"
#include "sim/soundcard_tnc.h"
#include "support/harness.h"
#include "support/whole_run.h"

namespace qorval::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

const ax25::Address me{"QQ1ABC", 0};
const ax25::Address bcast_call{"QQ9BBS", 11};
const ax25::Address bbs{"QQ9BBS", 12};

Bytes message(std::size_t size) {
    Bytes body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return test::pacsat_file(body);
}

Bytes ui_to(const ax25::Address& to, std::uint8_t pid, const Bytes& info,
            const ax25::Address& from = me) {
    return test::ui_frame(from, to, pid, info);
}

Bytes start_request(std::uint32_t id) {
    bcast::FileRequest r;
    r.ask = bcast::FileAsk::start;
    r.file_id = id;
    return ui_to(bcast_call, bcast::pid_file, bcast::encode_file_request(r));
}

// What a station gathers of one file from the frames it hears.
struct Gathered {
    Bytes bytes;
    std::vector<bool> held;
    std::vector<std::string> answers;
    int file_frames = 0;
    bool ended = false;

    void hear(const Bytes& raw) {
        ax25::Frame f;
        if (ax25::decode(raw.data(), raw.size(), f) != ax25::Error::ok) return;
        const bcast::Heard h = bcast::classify(f, bcast_call, me);
        if (h.kind == bcast::Heard::Kind::answer)
            answers.push_back(
                (h.answer.ok ? "OK " : "NO -" + std::to_string(h.answer.error) + " ") +
                h.answer.call);
        if (h.kind != bcast::Heard::Kind::file) return;
        ++file_frames;
        const std::size_t end = h.file.offset + h.file.data.size();
        if (bytes.size() < end) {
            bytes.resize(end);
            held.resize(end);
        }
        std::copy(h.file.data.begin(), h.file.data.end(), bytes.begin() + h.file.offset);
        std::fill(held.begin() + h.file.offset, held.begin() + long(end), true);
        ended = ended || h.file.last;
    }
    // The holes, in the request's form.
    std::vector<bcast::FileHole> holes() const {
        std::vector<bcast::FileHole> out;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (held[i]) continue;
            std::size_t j = i;
            while (j < held.size() && !held[j]) ++j;
            out.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint16_t>(j - i)});
            i = j;
        }
        return out;
    }
};

class BroadcastAirTest : public ::testing::Test {
protected:
    BroadcastAirTest() {
        server.dir = dir.path() / "server";
        server.broadcast.start_time = 1'700'000'000;
    }
    // The file on board, as its frames carry it.
    void board(std::size_t body) {
        sat = std::make_unique<Satellite>(server);
        std::string why;
        ASSERT_EQ(sat->preload(message(body), why), 0x100u) << why;
    }
    Bytes served() const { return test_bytes(server.dir / "100.bc"); }
    static Bytes test_bytes(const std::filesystem::path& p) {
        const std::string s = test::slurp(p);
        return Bytes(s.begin(), s.end());
    }

    test::ScratchDir dir;
    ServerOptions server;
    std::unique_ptr<Satellite> sat;
};

class KissAir : public BroadcastAirTest {
protected:
    void make(KissTncOptions o) {
        o.bbstat_interval_ms = 0;
        o.full_duplex = true;  // no random channel access
        tnc = std::make_unique<KissTnc>(o, sat.get());
    }
    void send(const Bytes& ax25) {
        const Bytes k = kiss::encode(0x00, ax25);
        tnc->from_client(k.data(), k.size());
    }
    // Time on by ms in steps of 10 ms; every frame heard, stamped.
    void run(std::uint64_t ms, const std::function<void(std::uint64_t, const Bytes&)>& heard) {
        for (std::uint64_t end = now + ms; now < end;) {
            now += 10;
            tnc->advance(now);
            std::uint8_t buf[4096];
            while (std::size_t k = tnc->to_client(buf, sizeof buf)) {
                for (std::size_t at = 0; at < k;) {
                    std::size_t taken = 0;
                    kiss::Received r;
                    if (decoder.feed(buf + at, k - at, taken, r) == kiss::Decoder::Result::frame)
                        heard(now, r.data);
                    at += taken;
                }
            }
        }
    }

    std::unique_ptr<KissTnc> tnc;
    kiss::Decoder decoder;
    std::uint64_t now = 0;
};

// A whole file comes back to back at the radio's rate, and the link's
// frames still get through between the broadcasts, behind no more than
// the three the satellite's radio may hold.
TEST_F(KissAir, AWholeFileGoesBackToBackAndTheLinkSharesTheAir) {
    board(4000);
    KissTncOptions o;
    o.radio_bps = 9600;
    o.txdelay_ms = 10;
    make(o);
    send(start_request(0x100));
    Gathered got;
    std::uint64_t first = 0, last = 0;
    int frames_before_ua = -1, since_sabme = -1;
    std::size_t air_bytes = 0;   // on the air after the first file frame
    std::size_t link_bytes = 0;  // the link's frames since the last file frame
    run(20'000, [&](std::uint64_t at, const Bytes& raw) {
        ax25::Frame f;
        ASSERT_EQ(ax25::decode(raw.data(), raw.size(), f), ax25::Error::ok);
        if (f.type == ax25::Type::UA) frames_before_ua = since_sabme;
        const int before = got.file_frames;
        got.hear(raw);
        if (got.file_frames == before) {
            if (first) link_bytes += raw.size() + 6;
            return;
        }
        if (since_sabme >= 0 && frames_before_ua < 0) ++since_sabme;
        if (first)
            air_bytes += raw.size() + 6 + std::exchange(link_bytes, 0);
        else
            first = at;
        last = at;
        if (got.file_frames == 5) {
            ax25::Frame sabm;
            sabm.source = me;
            sabm.destination = bbs;
            sabm.type = ax25::Type::SABM;
            sabm.pf = true;
            send(ax25::encode(sabm));
            since_sabme = 0;
        }
    });
    EXPECT_EQ(got.answers, std::vector<std::string>{"OK QQ1ABC"});
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.bytes, served());
    EXPECT_TRUE(pfh_check(got.bytes).ok());
    EXPECT_TRUE(tnc->linked());
    EXPECT_GE(frames_before_ua, 0);
    EXPECT_LE(frames_before_ua, 4) << "the UA waits behind the satellite's queue only";
    // From the first frame heard to the last, the radio never rests: the
    // frames' own air time (all after the first file frame), each
    // rounded up to the millisecond, heard in steps of 10 ms.
    const double air_ms = double(air_bytes) * 8 * 1000 / 9600;
    EXPECT_LE(double(last - first), air_ms + got.file_frames + 10) << "gaps between the broadcasts";
    EXPECT_GE(double(last - first), air_ms - 10);
}

// Frames lost on the way down leave holes; asked for by them, the holes
// come, 191 bytes from each hole's start, until the file is whole.
TEST_F(KissAir, FramesLostOnTheAirAreAskedForAgainByTheirHoles) {
    board(3000);
    KissTncOptions o;
    o.loss_every = 4;  // each way: the fourth frame, the eighth...
    make(o);
    Gathered got;
    std::vector<std::size_t> holes_after;
    send(start_request(0x100));
    for (int round = 0; round < 4; ++round) {
        run(15'000, [&](std::uint64_t, const Bytes& raw) { got.hear(raw); });
        const auto holes = got.holes();
        holes_after.push_back(holes.size());
        if (holes.empty() && got.ended) break;
        bcast::FileRequest r;
        r.ask = bcast::FileAsk::holes;
        r.file_id = 0x100;
        r.holes = holes;
        if (!got.ended) r.holes.push_back({static_cast<std::uint32_t>(got.bytes.size()), 0xFFFF});
        send(ui_to(bcast_call, bcast::pid_file, bcast::encode_file_request(r)));
    }
    EXPECT_EQ(got.bytes, served());
    ASSERT_GE(holes_after.size(), 2u);
    EXPECT_GT(holes_after[0], 0u) << "the loss struck the broadcasts";
    EXPECT_EQ(holes_after.back(), 0u);
}

class AgwAir : public BroadcastAirTest {
protected:
    void make(SoundcardOptions o = {}) {
        o.bbstat_interval_ms = 0;
        tnc = std::make_unique<SoundcardTnc>(o, sat.get());
    }
    void send(char kind, Bytes data = {}, const std::string& from = "QQ1ABC",
              const std::string& to = "QQ9BBS-11") {
        const Bytes b = agw::encode(agw::make_frame(kind, from, to, std::move(data), 0));
        tnc->from_client(b.data(), b.size());
    }
    void send_raw(const Bytes& ax25) {
        Bytes d{0};
        d.insert(d.end(), ax25.begin(), ax25.end());
        send('K', d);
    }
    // Time on by ms in steps of 10 ms; every AGW frame the client got.
    std::vector<agw::Frame> run(std::uint64_t ms) {
        std::vector<agw::Frame> out;
        for (std::uint64_t end = now + ms; now < end;) {
            now += 10;
            tnc->advance(now);
            std::uint8_t buf[4096];
            while (std::size_t k = tnc->to_client(buf, sizeof buf)) reader.feed(buf, k);
            agw::Frame f;
            while (reader.next(f) == agw::FrameReader::Result::frame) out.push_back(f);
        }
        return out;
    }

    std::unique_ptr<SoundcardTnc> tnc;
    agw::FrameReader reader;
    std::uint64_t now = 0;
};

// Over AGW: a request sent raw (K) is heard by the satellite; its answer
// and the file come back raw (after k) and as monitor text (after m), and
// the client's own frame comes back as sent (T).
TEST_F(AgwAir, ARawRequestBringsTheFileAsRawFramesAndMonitorText) {
    board(1500);
    make();
    send('k');
    send('m');
    send_raw(start_request(0x100));
    Gathered got;
    std::string kinds, texts;
    for (const agw::Frame& f : run(10'000)) {
        kinds += f.kind;
        if (f.kind == 'K') {
            ax25::Frame ax;
            ASSERT_EQ(agw::decode_raw(f.data, ax), ax25::Error::ok);
            EXPECT_EQ(f.call_from, "QQ9BBS-11");
            got.hear(Bytes(f.data.begin() + 1, f.data.end()));
        }
        if (f.kind == 'U' || f.kind == 'T')
            texts += std::string(f.data.begin(),
                                 f.data.begin() + std::min<std::size_t>(64, f.data.size())) +
                     "|";
    }
    EXPECT_EQ(got.answers, std::vector<std::string>{"OK QQ1ABC"});
    EXPECT_EQ(got.bytes, served());
    EXPECT_TRUE(got.ended);
    // T for ours, then each frame of the satellite raw and as text.
    EXPECT_EQ(kinds.substr(0, 5), "TKUKU");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'K'), 1 + got.file_frames);
    EXPECT_NE(texts.find(" 1:Fm QQ1ABC To QQ9BBS-11 <UI pid=BB Len=7 >\r"), std::string::npos)
        << texts;
    EXPECT_NE(texts.find(" 1:Fm QQ9BBS-11 To QQ1ABC <UI pid=BB Len=10 >\rOK QQ1ABC\r"),
              std::string::npos)
        << texts;
    EXPECT_NE(texts.find(" 1:Fm QQ9BBS-11 To QST-1 <UI pid=BB Len=202 >\r"), std::string::npos)
        << texts;
}

// One channel: a second request, sent while a file goes out, waits for the
// satellite's transmission to end, which then ends for it; its answer
// joins the queue behind the frames already handed to the radio.
TEST_F(AgwAir, ARequestWaitsForAGapInTheBroadcastsAndGetsOne) {
    board(6000);
    SoundcardOptions o;
    o.radio_bps = 9600;
    make(o);
    send('k');
    send_raw(start_request(0x100));
    std::vector<std::string> order;
    bool asked = false;
    for (int step = 0; step < 2000 && (order.empty() || order.back() != "E"); ++step) {
        for (const agw::Frame& f : run(10)) {
            ax25::Frame ax;
            if (f.kind != 'K' || agw::decode_raw(f.data, ax) != ax25::Error::ok) continue;
            const bcast::Heard h = bcast::classify(ax, bcast_call, ax.destination);
            if (h.kind == bcast::Heard::Kind::answer) order.push_back(h.answer.call);
            if (h.kind == bcast::Heard::Kind::file) order.push_back(h.file.last ? "E" : "F");
        }
        if (!asked && order.size() == 4) {
            bcast::DirRequest r;
            r.holes = {{0, bcast::end_of_time}};
            send_raw(ui_to(bcast_call, bcast::pid_directory, bcast::encode_dir_request(r),
                           ax25::Address{"QQ2DEF", 0}));
            asked = true;
            // It waits in the port's queue, as y tells, until its turn.
            send('y');
            std::uint8_t buf[4096];
            while (std::size_t k = tnc->to_client(buf, sizeof buf)) reader.feed(buf, k);
            agw::Frame told;
            while (reader.next(told) == agw::FrameReader::Result::frame && told.kind != 'y') {
            }
            ASSERT_EQ(told.kind, 'y');
            EXPECT_EQ(agw::read_u32(told.data), 1u);
        }
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "QQ1ABC");
    EXPECT_EQ(order.back(), "E");
    const auto second = std::find(order.begin(), order.end(), "QQ2DEF");
    ASSERT_NE(second, order.end()) << testing::PrintToString(order);
    // At most three frames on the air when it asked, and three queued
    // before the answer.
    EXPECT_LE(second - order.begin(), 4 + 3 + 3) << testing::PrintToString(order);
}

// The air's faults strike the broadcasts over AGW too: every third frame
// each way lost, and everything heard half a second late.
TEST_F(AgwAir, TheAirsFaultsStrikeTheBroadcasts) {
    struct Seen {
        std::uint64_t answer_at = 0;
        Gathered got;
    };
    auto seen = [&](SoundcardOptions o) {
        now = 0;
        reader = agw::FrameReader{};
        make(o);
        send('k');
        send_raw(start_request(0x100));
        Seen s;
        for (int step = 0; step < 1000 && !s.got.ended; ++step)
            for (const agw::Frame& f : run(10)) {
                s.got.hear(Bytes(f.data.begin() + 1, f.data.end()));
                if (!s.answer_at && !s.got.answers.empty()) s.answer_at = now;
            }
        run(2000);
        return s;
    };
    board(2000);
    const Seen clean = seen({});
    SoundcardOptions o;
    o.ui_loss_every = 3;
    o.ui_delay_ms = 500;
    const Seen faulty = seen(o);
    EXPECT_EQ(clean.got.holes().size(), 0u);
    EXPECT_EQ(clean.got.bytes, served());
    EXPECT_EQ(faulty.answer_at, clean.answer_at + 2 * 500) << "late up and down";
    // Of the 13 frames down (the answer, then 12 of the file) the 3rd, 6th,
    // 9th and 12th are lost.
    ASSERT_EQ(clean.got.file_frames, 12);
    EXPECT_EQ(faulty.got.file_frames, 12 - 4);
    EXPECT_FALSE(faulty.got.holes().empty());
}

// A station made of the broadcast pieces (the directory it keeps and its
// request policy) against the server over the KISS TNC's air, with frames
// lost: it gets every header as the server holds it, and the one long
// header in fragments, asking for no more than its holes.
TEST_F(KissAir, AStationOfTheBroadcastPiecesGetsTheWholeDirectory) {
    sat = std::make_unique<Satellite>(server);
    std::string why;
    for (std::size_t body : {100, 5000, 20, 700}) {
        // One header of 182 bytes or more.
        const Bytes file =
            test::pacsat_file(Bytes(body, 'z'), body == 20 ? std::string(160, 'T') : "");
        ASSERT_NE(sat->preload(file, why), 0u) << why;
    }
    KissTncOptions o;
    o.loss_every = 5;
    make(o);
    bcast::Directory directory;
    bcast::Policy policy({}, me);
    std::uint64_t done_at = 0;
    for (int step = 0; step < 3000 && !done_at; ++step) {
        run(100, [&](std::uint64_t at, const Bytes& raw) {
            ax25::Frame f;
            if (ax25::decode(raw.data(), raw.size(), f) != ax25::Error::ok) return;
            const auto t = static_cast<std::uint32_t>(at);
            const bcast::Heard h = bcast::classify(f, bcast_call, me);
            switch (h.kind) {
                case bcast::Heard::Kind::status: policy.heard_status(h.status, t); break;
                case bcast::Heard::Kind::answer: policy.heard_answer(h.answer, t); break;
                case bcast::Heard::Kind::file: policy.heard_file(h.file, t); break;
                case bcast::Heard::Kind::directory:
                    directory.take(h.directory);
                    policy.heard_directory(h.directory, t);
                    break;
                default: break;
            }
        });
        bcast::Wants wants;
        bcast::directory_wants(directory, 0, wants);
        if (directory.entries().size() == 4 && !wants.directory_missing) done_at = now;
        if (auto r = policy.next(wants, static_cast<std::uint32_t>(now)))
            send(ui_to(bcast_call, r->pid, r->info));
    }
    ASSERT_NE(done_at, 0u) << "headers held: " << directory.entries().size();
    for (const auto& [id, entry] : directory.entries()) {
        char name[16];
        std::snprintf(name, sizeof name, "%X.bc", id);
        const Bytes file = test_bytes(server.dir / name);
        ASSERT_GE(file.size(), entry.header.size());
        EXPECT_TRUE(std::equal(entry.header.begin(), entry.header.end(), file.begin())) << id;
    }
    EXPECT_GE(directory.find(0x102)->header.size(), 182u);
    // A few requests: the first, and one more for what each loss left.
    EXPECT_LE(policy.requests_sent(), 6u);
}

// What qorval uploads becomes the directory, over either TNC: each file
// under its server number, with its body as qorval sent it.
TEST(BroadcastWholeRun, WhatQorvalUploadsIsWhatTheBroadcastsCarry) {
    for (test::Via via : {test::Via::kiss, test::Via::soundcard}) {
        test::WholeRun r;
        r.through(via);
        r.configure();
        const std::string a = r.upload_file("A.OUT", "the first file");
        const std::string b = r.upload_file("B.OUT", test::awkward_body(3000));
        ASSERT_EQ(r.run(), 0) << r.screen.all_text();
        const std::vector<std::uint32_t> listed = r.satellite().broadcast().directory();
        ASSERT_EQ(listed.size(), 2u);
        std::set<std::string> bodies;
        for (std::uint32_t id : listed) {
            char name[16];
            std::snprintf(name, sizeof name, "%X.bc", id);
            const std::string served = test::slurp(r.satellite().options().dir / name);
            const Bytes bytes(served.begin(), served.end());
            const auto header = pfh_read_header(bytes);
            ASSERT_TRUE(header);
            EXPECT_EQ(header->file_number, id);
            EXPECT_NE(header->upload_time, 0u);
            bodies.insert(served.substr(header->length));
        }
        auto body = [](const std::string& file) {
            const Bytes bytes(file.begin(), file.end());
            return file.substr(pfh_read_header(bytes)->length);
        };
        EXPECT_EQ(bodies, (std::set<std::string>{body(a), body(b)}));
    }
}

}  // namespace
}  // namespace qorval::sim
