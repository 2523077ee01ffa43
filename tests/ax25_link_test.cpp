// SPDX-License-Identifier: MIT
// The AX.25 data link driven by tables: each step is a request of the layer
// above, a frame from the server or time going by, and what the link sends
// and tells in answer. Then whole transfers over a channel that loses
// frames, where a frame lost in mid-window must cost one REJ round trip or
// one T1, and no more.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "ax25/link.h"
#include "ax25/xid.h"

namespace qorval::ax25 {
namespace {

const Address kMe{"QQ1ABC", 0};
const Address kServer{"QQ9BBS", 12};

// A frame as the tables write it: "I cmd P s3 r5 len10" (type, role, P/F,
// N(S), N(R), information length; only what applies).
std::string text_of(const Frame& f, std::size_t info) {
    std::string s = type_name(f.type);
    s += f.role == Role::command ? " cmd" : " res";
    if (f.pf) s += f.role == Role::command ? " P" : " F";
    if (f.type == Type::I) s += " s" + std::to_string(f.ns);
    if (f.type == Type::I || f.type == Type::RR || f.type == Type::RNR || f.type == Type::REJ ||
        f.type == Type::SREJ)
        s += " r" + std::to_string(f.nr);
    if (info > 0) s += " len" + std::to_string(info);
    return s;
}

class Recorder : public LinkOutput {
public:
    std::vector<std::string> lines;
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::string> notes;

    void transmit(const Frame& f, std::span<const std::uint8_t> info) override {
        lines.push_back(text_of(f, info.size()));
    }
    void event(const LinkEvent& e) override {
        switch (e.kind) {
            case LinkEvent::Kind::up: lines.push_back("! up " + e.text); break;
            case LinkEvent::Kind::down:
                lines.push_back((e.peer_fault ? "! fault " : "! down ") + e.text);
                break;
            case LinkEvent::Kind::packet:
                lines.push_back("! packet " + std::to_string(e.data.size()));
                packets.emplace_back(e.data.begin(), e.data.end());
                break;
            case LinkEvent::Kind::note: notes.push_back(e.text); break;
        }
    }
};

// A frame of the server's from the tables' words: "<UA F", "<I P s0 r1 len5",
// "<RR cmd P r0". I, SABM(E) and DISC are commands unless "res" is given,
// everything else a response unless "cmd" is.
Frame peer_frame(const std::string& words) {
    std::istringstream in(words.substr(1));
    std::string type;
    in >> type;
    Frame f;
    f.destination = kMe;
    f.source = kServer;
    for (Type t : {Type::I, Type::RR, Type::RNR, Type::REJ, Type::SREJ, Type::SABME, Type::SABM,
                   Type::DISC, Type::DM, Type::UA, Type::FRMR, Type::UI, Type::XID, Type::TEST})
        if (type == type_name(t)) f.type = t;
    f.role =
        f.type == Type::I || f.type == Type::SABM || f.type == Type::SABME || f.type == Type::DISC
            ? Role::command
            : Role::response;
    f.has_pid = f.type == Type::I || f.type == Type::UI;
    f.pid = pid_none;
    for (std::string w; in >> w;) {
        if (w == "cmd") f.role = Role::command;
        if (w == "res") f.role = Role::response;
        if (w == "P" || w == "F") f.pf = true;
        if (w[0] == 's') f.ns = static_cast<std::uint8_t>(std::stoi(w.substr(1)));
        if (w[0] == 'r') f.nr = static_cast<std::uint8_t>(std::stoi(w.substr(1)));
        if (w.rfind("len", 0) == 0) f.info.assign(std::stoul(w.substr(3)), 0x5A);
        if (w == "via") f.digipeaters.push_back(Address{"RELAY", 0});
        if (w == "other") f.source = Address{"QQ8XYZ", 0};
        // "ns:2,3": a multi-SREJ's further N(S)s, as modulo 128 writes them.
        if (w.rfind("ns:", 0) == 0) {
            std::istringstream list(w.substr(3));
            for (std::string n; std::getline(list, n, ',');)
                f.info.push_back(static_cast<std::uint8_t>(std::stoi(n) << 1));
        }
        // "xid:srej:2": an XID field naming that reject and receive window.
        if (w.rfind("xid:", 0) == 0) {
            XidParameters p;
            const std::size_t colon = w.find(':', 4);
            const std::string r = w.substr(4, colon - 4);
            p.reject = r == "rej" ? Reject::rej : r == "srej" ? Reject::srej : Reject::multi_srej;
            p.window_rx = static_cast<unsigned>(std::stoul(w.substr(colon + 1)));
            f.info = encode_xid(p, f.role == Role::response);
        }
    }
    return f;
}

struct Step {
    std::string in;  // "connect", "disconnect", "send N", "+MS" (time on), "<FRAME"
    std::vector<std::string> out;
};

struct Script {
    const char* name;
    LinkSettings settings;
    std::vector<Step> steps;
};

LinkSettings settings(unsigned window = 4, unsigned retries = 3) {
    LinkSettings s;
    s.me = kMe;
    s.peer = kServer;
    s.window = window;
    s.retries = retries;
    s.frack_ms = 3000;
    s.t2_ms = 200;
    s.t3_ms = 30000;
    s.t1_min_ms = 1000;
    s.t1_max_ms = 30000;
    // The tables reckon the air without a key-up, and the link without XID
    // unless they ask for it.
    s.key_up_ms = 0;
    s.reject = Reject::rej;
    return s;
}

// Runs the steps; every line the link gives must be the step's, in order.
void run(const Script& script) {
    SCOPED_TRACE(script.name);
    Recorder rec;
    DataLink link(script.settings, rec);
    std::uint32_t now = 1000;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
        const Step& step = script.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.in);
        rec.lines.clear();
        if (step.in == "connect") {
            link.connect(now);
        } else if (step.in == "disconnect") {
            link.disconnect(now);
        } else if (step.in.rfind("send ", 0) == 0) {
            link.send(std::vector<std::uint8_t>(std::stoul(step.in.substr(5)), 0x33), now);
        } else if (step.in[0] == '+') {
            // Time goes on in steps of 10 ms, each timer acting when due.
            const std::uint32_t end =
                now + static_cast<std::uint32_t>(std::stoul(step.in.substr(1)));
            while (now != end) {
                now += std::min<std::uint32_t>(10, end - now);
                link.tick(now);
            }
        } else if (step.in[0] == '<') {
            link.received(peer_frame(step.in), now);
        } else {
            FAIL() << "unknown step";
        }
        EXPECT_EQ(rec.lines, step.out);
    }
}

// The link up with SABME and window 4, for the scripts that start there.
// The UA comes 1.5 s after the SABME is on the air (21 bytes at 7 ms a
// byte): the first round trip, so T1 is 3 s as FRACK would make it.
std::vector<Step> up(std::vector<Step> rest) {
    std::vector<Step> s = {{"connect", {"SABME cmd P"}},
                           {"+1647", {}},
                           {"<UA F", {"! up connected to QQ9BBS-12 (AX.25 2.2, window 4)"}}};
    s.insert(s.end(), rest.begin(), rest.end());
    return s;
}

// The same with SREJ offered: the UA answered by our XID.
std::vector<Step> up_offering_xid(std::vector<Step> rest) {
    std::vector<Step> s = up(rest);
    s[2].out.push_back("XID cmd P len27");
    return s;
}

// The same for the tests that drive a link by hand: the UA 1647 ms after
// the SABME (T1 3 s); the time it came.
std::uint32_t bring_up(DataLink& link, std::uint32_t now) {
    link.connect(now);
    now += 1647;
    link.received(peer_frame("<UA F"), now);
    return now;
}

TEST(Ax25LinkConnect, TableOfConnects) {
    LinkSettings sabm_only = settings();
    sabm_only.try_sabme = false;
    const Script scripts[] = {
        {"sabme_answered", settings(), up({})},
        {"dm_to_sabme_then_sabm",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"<DM F", {"SABM cmd P"}},
          {"<UA F", {"! up connected to QQ9BBS-12 (AX.25 2.0, window 4)"}}}},
        {"frmr_to_sabme_then_sabm_window_held_at_7",
         settings(32),
         {{"connect", {"SABME cmd P"}},
          {"<FRMR", {"SABM cmd P"}},
          {"<UA F", {"! up connected to QQ9BBS-12 (AX.25 2.0, window 7)"}}}},
        {"dm_to_sabm_refused",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"<DM F", {"SABM cmd P"}},
          {"<DM F", {"! down refused by QQ9BBS-12 (DM)"}},
          {"+60000", {}}}},
        // T1 3000 from when the SABME is on the air (147 ms), then a
        // quarter more on each of the N2 = 3 retries; a peer that ignores
        // SABME may take SABM, which has N2 tries of its own.
        {"no_answer_n2_retries_with_back_off_then_sabm",
         settings(4, 3),
         {{"connect", {"SABME cmd P"}},
          {"+3140", {}},
          {"+10", {"SABME cmd P"}},
          {"+3890", {}},
          {"+10", {"SABME cmd P"}},
          {"+4640", {}},
          {"+10", {"SABME cmd P"}},
          {"+5390", {}},
          {"+10", {"SABM cmd P"}},
          {"+3150", {"SABM cmd P"}},
          {"+3900", {"SABM cmd P"}},
          {"+4650", {"SABM cmd P"}},
          {"+5390", {}},
          {"+10", {"! down no answer from QQ9BBS-12 after 4 tries"}},
          {"+60000", {}}}},
        {"sabm_after_n2_answered",
         settings(4, 1),
         {{"connect", {"SABME cmd P"}},
          {"+3150", {"SABME cmd P"}},
          {"+3900", {"SABM cmd P"}},
          {"<UA F", {"! up connected to QQ9BBS-12 (AX.25 2.0, window 4)"}}}},
        // The fall-back starts SABM's tries afresh.
        {"dm_after_a_retry_then_sabm_with_its_own_tries",
         settings(4, 2),
         {{"connect", {"SABME cmd P"}},
          {"+3150", {"SABME cmd P"}},
          {"<DM F", {"SABM cmd P"}},
          {"+3300", {"SABM cmd P"}},
          {"+3900", {"SABM cmd P"}},
          {"+4640", {}},
          {"+10", {"! down no answer from QQ9BBS-12 after 3 tries"}}}},
        {"ua_without_f_and_dm_without_f_ignored",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"<UA", {}},
          {"<DM", {}},
          {"<UA F", {"! up connected to QQ9BBS-12 (AX.25 2.2, window 4)"}}}},
        {"connect_twice_sends_once", settings(), {{"connect", {"SABME cmd P"}}, {"connect", {}}}},
        {"given_up_while_connecting",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"disconnect", {"DISC cmd P"}},
          {"<DM F", {"! down disconnected from QQ9BBS-12"}}}},
        // One DISC, its answer waited for one T1 (3 s from when it is on
        // the air), never sent again.
        {"given_up_while_connecting_unanswered",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"+500", {}},
          {"disconnect", {"DISC cmd P"}},
          {"+3140", {}},
          {"+20", {"! down disconnected from QQ9BBS-12 (no answer)"}},
          {"+60000", {}}}},
        {"both_calling_at_once",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"<SABME P", {"UA res F"}},
          {"<UA F", {"! up connected to QQ9BBS-12 (AX.25 2.2, window 4)"}}}},
        // A new link after one of a short round trip (T1 1306 ms): its
        // SABMEs go again no sooner than FRACK, retries included (the
        // first after the DISC, on the air 294 ms after the connect).
        {"a_new_link_waits_frack_for_each_sabme",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"+800", {}},
          {"<UA F", {"! up connected to QQ9BBS-12 (AX.25 2.2, window 4)"}},
          {"disconnect", {"DISC cmd P"}},
          {"<UA F", {"! down disconnected from QQ9BBS-12"}},
          {"connect", {"SABME cmd P"}},
          {"+3290", {}},
          {"+10", {"SABME cmd P"}},
          {"+3140", {}},
          {"+10", {"SABME cmd P"}}}},
        {"sabm_only_when_asked",
         sabm_only,
         {{"connect", {"SABM cmd P"}}, {"<DM F", {"! down refused by QQ9BBS-12 (DM)"}}}},
    };
    for (const Script& s : scripts) run(s);
}

// A UA slower than FRACK: the modem's key-up and the SABME's air time come
// first (1.5 s and 147 ms here), so one SABME; without a key-up reckoned
// the SABME goes again, and the UA answering it changes nothing.
TEST(Ax25LinkConnect, ASlowOrDuplicateUaMakesOneLink) {
    LinkSettings keyed = settings();
    keyed.key_up_ms = 1500;
    const std::string up4 = "! up connected to QQ9BBS-12 (AX.25 2.2, window 4)";
    const Script scripts[] = {
        {"ua_after_1600_ms",
         keyed,
         {{"connect", {"SABME cmd P"}},
          {"+1600", {}},
          {"<UA F", {up4}},
          {"send 1", {"I cmd s0 r0 len1"}}}},
        {"ua_after_3500_ms",
         keyed,
         {{"connect", {"SABME cmd P"}},
          {"+3500", {}},
          {"<UA F", {up4}},
          {"send 1", {"I cmd s0 r0 len1"}}}},
        {"t1_covers_the_key_up_then_frack",
         keyed,
         {{"connect", {"SABME cmd P"}}, {"+4640", {}}, {"+10", {"SABME cmd P"}}}},
        {"duplicate_ua_resets_nothing",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"+3150", {"SABME cmd P"}},
          {"+350", {}},
          {"<UA F", {up4}},
          {"send 1", {"I cmd s0 r0 len1"}},
          {"+100", {}},
          {"<UA F", {}},
          {"<RR r1", {}},
          {"send 1", {"I cmd s1 r0 len1"}}}},
        // A UA to a SABME sent again tells no round trip (which SABME it
        // answers is unknown): T1 stays the one backed off for the retry,
        // a quarter over FRACK, from the I-frame on the air (161 ms).
        {"a_ua_after_a_repeat_tells_no_round_trip",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"+3150", {"SABME cmd P"}},
          {"+350", {}},
          {"<UA F", {up4}},
          {"send 1", {"I cmd s0 r0 len1"}},
          {"+3900", {}},
          {"+20", {"RR cmd P r0"}}}},
        // A SABME sent again draws a UA of its own, however late, after the
        // peer's data even: the peer set its link up anew on that SABME
        // (before any I-frame of ours), so nothing is reset, and its frames
        // are numbered from 0 again from that UA on. A UA more than our
        // SABMEs asked for is the peer's error.
        {"a_late_ua_to_our_repeat_resets_nothing_but_vr",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"+3150", {"SABME cmd P"}},
          {"+350", {}},
          {"<UA F", {up4}},
          {"<I s0 r0 len3", {"! packet 3"}},
          {"+300", {"RR res r1"}},
          {"+3000", {}},
          {"<UA F", {}},
          {"<I s0 r0 len3", {"! packet 3"}},
          {"<UA F", {"! fault UA while connected: setting the link up again", "SABME cmd P"}}}},
        // Once the peer has acknowledged an I-frame of ours, a late UA may
        // mean a reset that lost it.
        {"a_late_ua_after_our_frames_were_acknowledged_sets_the_link_up_again",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"+3150", {"SABME cmd P"}},
          {"+350", {}},
          {"<UA F", {up4}},
          {"send 1", {"I cmd s0 r0 len1"}},
          {"<RR r1", {}},
          {"+1100", {}},
          {"<UA F", {"! fault UA while connected: setting the link up again", "SABME cmd P"}}}},
        // Once the peer has sent data, or after T1, a UA is no duplicate.
        {"ua_after_the_peers_data_sets_the_link_up_again",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"<UA F", {up4}},
          {"<I s0 r0 len3", {"! packet 3"}},
          {"<UA F", {"! fault UA while connected: setting the link up again", "SABME cmd P"}}}},
        {"ua_after_t1_sets_the_link_up_again",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"<UA F", {up4}},
          {"+3010", {}},
          {"<UA F", {"! fault UA while connected: setting the link up again", "SABME cmd P"}}}},
        // After a UA on this attempt, a DM to SABME is a refusal, not a
        // sign of version 2.0.
        {"dm_after_a_ua_refuses",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"<UA F", {up4}},
          {"<FRMR", {"! fault FRMR from QQ9BBS-12: setting the link up again", "SABME cmd P"}},
          {"<DM F", {"! down refused by QQ9BBS-12 (DM)"}},
          {"+60000", {}}}},
        {"dm_after_a_ua_ends_the_link",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"<UA F", {up4}},
          {"<DM F", {"! down disconnected by QQ9BBS-12 (DM)"}},
          {"connect", {"SABME cmd P"}},
          {"<DM F", {"SABM cmd P"}}}},
    };
    for (const Script& s : scripts) run(s);
}

TEST(Ax25LinkData, TableOfSending) {
    const Script scripts[] = {
        {"window_of_four_then_acks_open_it", settings(),
         up({
             {"send 10", {"I cmd s0 r0 len10"}},
             {"send 10", {"I cmd s1 r0 len10"}},
             {"send 10", {"I cmd s2 r0 len10"}},
             {"send 10", {"I cmd s3 r0 len10"}},
             {"send 10", {}},  // does not fit: the layer above asks may_queue first
             {"<RR r2", {}},
             {"send 10", {"I cmd s4 r0 len10"}},
             {"send 10", {"I cmd s5 r0 len10"}},
             {"<RR r6", {}},
             {"+30500", {"RR cmd P r0"}},  // T3 after the last ack
         })},
        {"rej_sends_again_from_nr", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"send 1", {"I cmd s1 r0 len1"}},
             {"send 1", {"I cmd s2 r0 len1"}},
             {"<REJ r1", {"I cmd s1 r0 len1", "I cmd s2 r0 len1"}},
             {"<RR r3", {}},
         })},
        {"srej_sends_that_one_again", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"send 1", {"I cmd s1 r0 len1"}},
             {"send 1", {"I cmd s2 r0 len1"}},
             {"<SREJ r1", {"I cmd s1 r0 len1"}},
             {"<RR r3", {}},
         })},
        {"t1_then_poll_and_resume_where_the_answer_says", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"send 1", {"I cmd s1 r0 len1"}},
             {"+3320", {}},
             {"+10", {"RR cmd P r0"}},
             {"send 1", {}},  // held while the poll is out
             {"<RR F r1", {"I cmd s1 r0 len1", "I cmd s2 r0 len1"}},
             {"<RR r3", {}},
         })},
        // An SREJ without F while our poll is out names one frame and
        // acknowledges nothing: the poll's answer may still say to resume
        // from before it.
        {"srej_in_timer_recovery_acknowledges_nothing", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"send 1", {"I cmd s1 r0 len1"}},
             {"send 1", {"I cmd s2 r0 len1"}},
             {"+3500", {"RR cmd P r0"}},
             {"<SREJ r1", {"I cmd s1 r0 len1"}},
             {"<RR F r0", {"I cmd s0 r0 len1", "I cmd s1 r0 len1", "I cmd s2 r0 len1"}},
         })},
        {"n2_polls_unanswered_then_lost", settings(4, 3),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"+3170", {"RR cmd P r0"}},
             {"+3900", {"RR cmd P r0"}},
             {"+4650", {"RR cmd P r0"}},
             {"+5400", {"DM res", "! down lost QQ9BBS-12: no answer after 3 polls"}},
         })},
        {"rnr_holds_the_data_rr_releases_it", settings(),
         up({
             {"<RNR r0", {}},
             {"send 1", {}},
             {"send 1", {}},
             {"<RR r0", {"I cmd s0 r0 len1", "I cmd s1 r0 len1"}},
         })},
        {"busy_peer_is_polled_after_t1", settings(),
         up({
             {"<RNR r0", {}},
             {"+3000", {"RR cmd P r0"}},
             {"<RR F r0", {}},
             {"send 1", {"I cmd s0 r0 len1"}},
         })},
        {"an_ack_beyond_what_was_sent_sets_the_link_up_again", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"<RR r3",
              {"! fault N(R) outside the window: setting the link up again", "SABME cmd P"}},
             {"<UA F", {"! up connected to QQ9BBS-12 (AX.25 2.2, window 4)"}},
         })},
        // The first round trip measured, the UA's, is taken as it is: T1 is
        // twice it, not a mean with the guess from FRACK. It runs from when
        // the frame was on the air (SABME 147 ms, an I-frame of 23 bytes at
        // 7 ms: 161 ms): a UA 653 ms after, T1 1306 ms.
        {"t1_from_the_first_round_trip",
         settings(),
         {{"connect", {"SABME cmd P"}},
          {"+800", {}},
          {"<UA F", {"! up connected to QQ9BBS-12 (AX.25 2.2, window 4)"}},
          {"send 1", {"I cmd s0 r0 len1"}},
          {"+1460", {}},
          {"+10", {"RR cmd P r0"}}}},
        // A poll answered with everything acknowledged: an acknowledgement
        // was lost, T1 stays. The same at the next poll: T1 ran out while
        // the peer could not yet answer, and it grows to twice that time.
        {"an_all_acknowledging_answer_is_a_lost_rr_unless_it_repeats", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"+3170", {"RR cmd P r0"}},
             {"<RR F r1", {}},
             {"send 1", {"I cmd s1 r0 len1"}},
             {"+3300", {}},
             {"+10", {"RR cmd P r0"}},
             {"<RR F r2", {}},
             {"send 1", {"I cmd s2 r0 len1"}},
             {"+6310", {}},
             {"+10", {"RR cmd P r0"}},
         })},
        // An idle link's poll answered tells no round trip, even after an
        // answer that acknowledged everything: nothing was outstanding, and
        // the frame the answer would be timed from went long before.
        {"an_idle_poll_answered_leaves_t1_alone", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"+3170", {"RR cmd P r0"}},
             {"<RR F r1", {}},
             {"+29990", {}},
             {"+10", {"RR cmd P r0"}},
             {"<RR F r1", {}},
             {"send 1", {"I cmd s1 r0 len1"}},
             {"+3300", {}},
             {"+10", {"RR cmd P r0"}},
         })},
        // The TNC still sends what it was given (four long frames, reckoned
        // at 7 ms a byte until measured: 1.9 s each): T1 counts from when
        // they have gone.
        {"t1_waits_while_the_tnc_still_sends", settings(),
         up({
             {"send 256", {"I cmd s0 r0 len256"}},
             {"send 256", {"I cmd s1 r0 len256"}},
             {"send 256", {"I cmd s2 r0 len256"}},
             {"send 256", {"I cmd s3 r0 len256"}},
             {"+10780", {}},
             {"+10", {"RR cmd P r0"}},
         })},
        // An acknowledgement bounds the time per byte: half a second for the
        // first frame is 1.8 ms a byte, so the four have gone 2 s after the
        // start, and T1 (twice the smoothed round trip: 2.6 s) runs from
        // there.
        {"the_time_per_byte_falls_to_what_the_acknowledgements_show", settings(),
         up({
             {"send 256", {"I cmd s0 r0 len256"}},
             {"send 256", {"I cmd s1 r0 len256"}},
             {"send 256", {"I cmd s2 r0 len256"}},
             {"send 256", {"I cmd s3 r0 len256"}},
             {"+500", {}},
             {"<RR r1", {}},
             {"+4120", {}},
             {"+10", {"RR cmd P r0"}},
         })},
        // The bound the first acknowledgement set holds: a second, 2 s
        // later for one frame more (the peer slow to answer), shows no
        // slower radio than that, and T1 counts from the frames on the
        // air at 1.8 ms a byte.
        {"a_late_second_acknowledgement_does_not_slow_the_radio", settings(),
         up({
             {"send 256", {"I cmd s0 r0 len256"}},
             {"send 256", {"I cmd s1 r0 len256"}},
             {"send 256", {"I cmd s2 r0 len256"}},
             {"send 256", {"I cmd s3 r0 len256"}},
             {"+500", {}},
             {"<RR r1", {}},
             {"+2000", {}},
             {"<RR r2", {}},
             {"+2660", {}},
             {"+10", {"RR cmd P r0"}},
         })},
        {"a_poll_answered_at_once", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"<RR cmd P r0", {"RR res F r0"}},
         })},
        // A response with F is no poll: nothing answers it.
        {"a_final_response_while_connected_is_not_answered", settings(),
         up({
             {"<RR F r0", {}},
             {"<RNR F r0", {}},
             {"<RR r0", {}},
         })},
        // With F = 0 an SREJ only names the frame: the window stays full.
        {"srej_without_f_acknowledges_nothing", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"send 1", {"I cmd s1 r0 len1"}},
             {"send 1", {"I cmd s2 r0 len1"}},
             {"send 1", {"I cmd s3 r0 len1"}},
             {"<SREJ r1", {"I cmd s1 r0 len1"}},
             {"send 1", {}},
             {"+2500", {}},
             {"<SREJ F r1", {"I cmd s1 r0 len1"}},
             {"send 1", {"I cmd s4 r0 len1"}},
         })},
        // Each frame an SREJ names goes again once a round trip (1.5 s
        // here, from when that copy is on the air) at most: the peer's
        // repeat, or a storm, sends nothing more.
        // The N(S)s of a multi-SREJ's information field are named too,
        // each once, those not outstanding not at all.
        {"srej_once_a_round_trip_and_the_frames_a_multi_srej_names", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"send 1", {"I cmd s1 r0 len1"}},
             {"send 1", {"I cmd s2 r0 len1"}},
             {"send 1", {"I cmd s3 r0 len1"}},
             {"<SREJ r1", {"I cmd s1 r0 len1"}},
             {"<SREJ r1", {}},
             {"<SREJ F r1", {}},
             {"+1400", {}},
             {"<SREJ r1 ns:1,2,2,7,3", {"I cmd s2 r0 len1", "I cmd s3 r0 len1"}},
             {"+1000", {}},
             {"<SREJ r1 ns:2", {"I cmd s1 r0 len1"}},
             {"<SREJ r4", {}},
         })},
        // In timer recovery a poll of the peer's is answered, and is no
        // answer to ours: nothing is sent again until that comes.
        {"a_poll_in_timer_recovery_is_not_the_answer", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"send 1", {"I cmd s1 r0 len1"}},
             {"+3330", {"RR cmd P r0"}},
             {"<RR cmd P r0", {"RR res F r0"}},
             {"<RR F r1", {"I cmd s1 r0 len1"}},
         })},
        // A REJ resends from N(R) once: the peer's repeats of it, while the
        // frames are going out again, send nothing more; after the next
        // poll they may.
        {"rej_once_per_gap", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"send 1", {"I cmd s1 r0 len1"}},
             {"send 1", {"I cmd s2 r0 len1"}},
             {"<REJ r1", {"I cmd s1 r0 len1", "I cmd s2 r0 len1"}},
             {"<REJ r1", {}},
             {"<REJ r1", {}},
             {"<REJ r2", {}},
             // Gone out by now, but the REJ may have crossed them.
             {"+400", {}},
             {"<REJ r2", {}},
             {"send 1", {"I cmd s3 r0 len1"}},
             {"<REJ r3", {"I cmd s3 r0 len1"}},
             {"+3500", {"RR cmd P r0"}},
             {"<REJ F r3", {"I cmd s3 r0 len1"}},
             {"<RR r4", {}},
         })},
        // A repeat of a REJ that acknowledges more gives the peer a T1
        // from it to answer what is still outstanding (2834 ms here); one
        // that acknowledges nothing leaves T1 as it ran.
        {"a_rej_repeat_restarts_t1_only_when_it_acknowledges", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"send 1", {"I cmd s1 r0 len1"}},
             {"send 1", {"I cmd s2 r0 len1"}},
             {"send 1", {"I cmd s3 r0 len1"}},
             {"+1000", {}},
             {"<REJ r1", {"I cmd s1 r0 len1", "I cmd s2 r0 len1", "I cmd s3 r0 len1"}},
             {"+1000", {}},
             {"<REJ r2", {}},
             {"+1000", {}},
             {"<REJ r2", {}},
             {"+1830", {}},
             {"+10", {"RR cmd P r0"}},
         })},
    };
    for (const Script& s : scripts) run(s);
}

// What the peer sends beside the link (a UI frame) keeps an idle link's
// T3 going, but starts none while T1 waits for the answer to a window:
// here the TNC holds 31 s of it, longer than T3, and the poll goes only
// when T1 runs out after it.
TEST(Ax25LinkData, AFrameBesideTheLinkStartsNoT3WhileT1Runs) {
    Script script{"window_of_sixteen_long_frames", settings(16), {}};
    script.steps = {{"connect", {"SABME cmd P"}},
                    {"+1647", {}},
                    {"<UA F", {"! up connected to QQ9BBS-12 (AX.25 2.2, window 16)"}}};
    for (int n = 0; n < 16; ++n)
        script.steps.push_back({"send 256", {"I cmd s" + std::to_string(n) + " r0 len256"}});
    script.steps.push_back({"<UI", {}});
    script.steps.push_back({"+33000", {}});
    script.steps.push_back({"+2000", {"RR cmd P r0"}});
    run(script);
}

TEST(Ax25LinkData, TableOfReceiving) {
    const Script scripts[] = {
        {"in_sequence_acked_after_t2", settings(),
         up({
             {"<I s0 r0 len5", {"! packet 5"}},
             {"<I s1 r0 len6", {"! packet 6"}},
             {"+190", {}},
             {"+10", {"RR res r2"}},
         })},
        {"ack_rides_on_our_next_i_frame", settings(),
         up({
             {"<I s0 r0 len5", {"! packet 5"}},
             {"send 3", {"I cmd s0 r1 len3"}},
             {"+500", {}},
         })},
        {"out_of_sequence_one_rej_then_discard", settings(),
         up({
             {"<I s0 r0 len1", {"! packet 1"}},
             {"<I s2 r0 len1", {"REJ res r1"}},
             {"<I s3 r0 len1", {}},
             {"<I s1 r0 len1", {"! packet 1"}},
             {"<I s2 r0 len1", {"! packet 1"}},
             {"+200", {"RR res r3"}},
         })},
        {"i_frame_with_poll_answered_at_once", settings(),
         up({
             {"<I P s0 r0 len2", {"! packet 2", "RR res F r1"}},
             {"+500", {}},
         })},
        {"duplicate_after_lost_ack_gets_a_rej_naming_where_we_are", settings(),
         up({
             {"<I s0 r0 len1", {"! packet 1"}},
             {"+200", {"RR res r1"}},
             {"<I s0 r0 len1", {"REJ res r1"}},
         })},
        // T2 runs from the first frame not yet acknowledged: frames after it
        // do not put the RR off.
        {"t2_from_the_first_frame_unacknowledged", settings(),
         up({
             {"<I s0 r0 len5", {"! packet 5"}},
             {"+100", {}},
             {"<I s1 r0 len6", {"! packet 6"}},
             {"+90", {}},
             {"+10", {"RR res r2"}},
         })},
        // The REJ answers the poll: a peer of version 2.0 recovers by its F.
        {"out_of_sequence_with_poll_rej_with_f", settings(),
         up({
             {"<I P s2 r0 len1", {"REJ res F r0"}},
         })},
        {"an_i_frame_of_n1_is_taken", settings(),
         up({
             {"<I s0 r0 len256", {"! packet 256"}},
         })},
        {"oversized_i_frame_sets_the_link_up_again", settings(),
         up({
             {"<I s0 r0 len257",
              {"! fault I-frame of 257 bytes: setting the link up again", "SABME cmd P"}},
         })},
    };
    for (const Script& s : scripts) run(s);
}

TEST(Ax25LinkEnd, TableOfEndings) {
    const Script scripts[] = {
        {"disc_from_the_server", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"<DISC P", {"UA res F", "! down disconnected by QQ9BBS-12"}},
             {"+60000", {}},
         })},
        {"dm_from_the_server", settings(),
         up({
             {"<DM", {"! down disconnected by QQ9BBS-12 (DM)"}},
             {"<RR cmd P r0", {"DM res F"}},
         })},
        {"frmr_sets_the_link_up_again", settings(),
         up({
             {"<FRMR", {"! fault FRMR from QQ9BBS-12: setting the link up again", "SABME cmd P"}},
             {"<UA F", {"! up connected to QQ9BBS-12 (AX.25 2.2, window 4)"}},
         })},
        {"sabme_from_the_server_while_up", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"<SABME P",
              {"UA res F", "! down set up anew by QQ9BBS-12",
               "! up connected to QQ9BBS-12 (AX.25 2.2, window 4)"}},
             {"send 1", {"I cmd s0 r0 len1"}},
         })},
        {"our_disconnect_answered", settings(),
         up({
             {"disconnect", {"DISC cmd P"}},
             {"<UA F", {"! down disconnected from QQ9BBS-12"}},
         })},
        // Only the final answer ends the release.
        {"our_disconnect_not_ended_without_f", settings(),
         up({
             {"disconnect", {"DISC cmd P"}},
             {"<UA", {}},
             {"<DM", {}},
             {"<DM F", {"! down disconnected from QQ9BBS-12"}},
         })},
        // T3's poll is the first of N2, as T1's.
        {"t3_poll_unanswered_n2_then_lost", settings(4, 3),
         up({
             {"+30000", {"RR cmd P r0"}},
             {"+3150", {"RR cmd P r0"}},
             {"+4650", {"RR cmd P r0"}},
             {"+5400", {"DM res", "! down lost QQ9BBS-12: no answer after 3 polls"}},
         })},
        // An error of the peer's sets the link up again once an attempt;
        // the second gives it up. A new attempt starts the count again.
        {"one_re_establish_an_attempt", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"<RR r3",
              {"! fault N(R) outside the window: setting the link up again", "SABME cmd P"}},
             {"<UA F", {"! up connected to QQ9BBS-12 (AX.25 2.2, window 4)"}},
             {"send 1", {"I cmd s0 r0 len1"}},
             {"<I s0 r5 len1",
              {"! fault N(R) outside the window again: giving the link up", "DISC cmd P"}},
             {"<UA F", {}},
             {"+60000", {}},
             {"connect", {"SABME cmd P"}},
             {"<UA F", {"! up connected to QQ9BBS-12 (AX.25 2.2, window 4)"}},
             {"<FRMR", {"! fault FRMR from QQ9BBS-12: setting the link up again", "SABME cmd P"}},
         })},
        // The frames sent go first, so the acknowledgement says what the
        // server took; the ones not yet sent are dropped.
        {"our_disconnect_waits_for_the_frames_sent", settings(),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"send 1", {"I cmd s1 r0 len1"}},
             {"disconnect", {}},
             {"send 1", {}},
             {"<REJ r1", {"I cmd s1 r0 len1"}},
             {"<RR r2", {"DISC cmd P"}},
             {"<UA F", {"! down disconnected from QQ9BBS-12"}},
         })},
        // Packets queued while the peer is busy are dropped, not waited for.
        {"our_disconnect_drops_what_was_not_sent", settings(),
         up({
             {"<RNR r0", {}},
             {"send 1", {}},
             {"send 1", {}},
             {"disconnect", {"DISC cmd P"}},
         })},
        {"our_disconnect_waits_through_the_recovery", settings(4, 2),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"disconnect", {}},
             {"+3170", {"RR cmd P r0"}},
             {"<RR F r1", {"DISC cmd P"}},
             {"<DM F", {"! down disconnected from QQ9BBS-12"}},
         })},
        {"our_disconnect_with_frames_never_acknowledged", settings(4, 2),
         up({
             {"send 1", {"I cmd s0 r0 len1"}},
             {"disconnect", {}},
             {"+3170", {"RR cmd P r0"}},
             {"+3900", {"RR cmd P r0"}},
             {"+4650", {"DM res", "! down lost QQ9BBS-12: no answer after 2 polls"}},
         })},
        {"our_disconnect_unanswered", settings(4, 2),
         up({
             {"disconnect", {"DISC cmd P"}},
             {"+3150", {"DISC cmd P"}},
             {"+3900", {"DISC cmd P"}},
             {"+4650", {"! down disconnected from QQ9BBS-12 (no answer)"}},
         })},
        {"disc_crossing_ours", settings(),
         up({
             {"disconnect", {"DISC cmd P"}},
             {"<DISC P", {"UA res F"}},
             {"<UA F", {"! down disconnected from QQ9BBS-12"}},
         })},
        {"t3_polls_an_idle_link", settings(),
         up({
             {"+29990", {}},
             {"+10", {"RR cmd P r0"}},
             {"<RR F r0", {}},
             {"+29990", {}},
             {"+10", {"RR cmd P r0"}},
         })},
        {"frames_heard_keep_t3_from_polling", settings(),
         up({
             {"+20000", {}},
             {"<RR r0", {}},
             {"+20000", {}},
             {"+10000", {"RR cmd P r0"}},
         })},
    };
    for (const Script& s : scripts) run(s);
}

// ---- a disconnect waiting for its frames ----

// A server that has not taken the two frames outstanding when we
// disconnect. It answers each poll 300 ms later with its N(R): RNR F while
// busy (its first `busy_polls` answers), RR F after; it takes the I-frames
// it hears from its `takes_from`-th poll on (0: never) and acknowledges
// them 300 ms later. Or it says RNR every second unasked. DISC is answered
// with UA unless `answers_disc` is false. The layer above may ask again
// (the main loop hangs up, then the program closes). The link waits N2 (3)
// times T1 (3000 ms) from when the TNC has sent the two frames (2 * 47
// bytes at 7 ms a byte: 658 ms), so till 9658 ms after disconnect(). T1
// runs from when they are on the air: polls at 3660 ms, then 3000 ms after
// the frames sent again have gone.
struct WaitingPeer {
    const char* name;
    unsigned busy_polls;
    unsigned takes_from;
    bool unasked_rnr;
    bool answers_disc;
    std::uint32_t asked_again;  // ms after the first disconnect(), 0: not
    std::uint32_t disc_at;      // ms after the first disconnect()
    bool gives_up;              // DISC goes with the frames not acknowledged
    std::uint64_t again;        // I-frames sent again (none past the bound)
};

TEST(Ax25LinkEnd, TheWaitBeforeDiscIsBounded) {
    constexpr unsigned never = 1000;
    const WaitingPeer peers[] = {
        // Each answer resets the retry count: only the bound ends the wait,
        // at the first answer past it (polls at 3660, 7620 and 11580 ms).
        {"polls_answered_rr_f", 0, 0, false, true, 0, 11880, true, 4},
        // A second request does not start the wait again.
        {"asked_twice", 0, 0, false, true, 5000, 11880, true, 4},
        // Nothing sent again: polls 3300 ms apart.
        {"busy_answers_rnr_f", never, 0, false, true, 0, 10560, true, 0},
        // T1 restarts at each RNR, so no poll goes at all.
        {"busy_unasked", 0, 0, true, true, 0, 10000, true, 0},
        {"disc_unanswered", 0, 0, false, false, 0, 11880, true, 4},
        // Acknowledged within the bound: DISC goes with the acknowledgement,
        // 300 ms after the frames sent again on the second poll's answer.
        {"acknowledged_after_the_second_poll", 0, 2, false, true, 0, 8220, false, 4},
        {"busy_then_acknowledged", 1, 2, false, true, 0, 7560, false, 2},
    };
    for (const WaitingPeer& p : peers) {
        SCOPED_TRACE(p.name);
        Recorder rec;
        DataLink link(settings(4, 3), rec);
        std::uint32_t now = bring_up(link, 1000);
        link.send(std::vector<std::uint8_t>(25, 1), now);
        link.send(std::vector<std::uint8_t>(25, 2), now);
        const std::uint32_t start = now;
        link.disconnect(now);
        const std::uint32_t bound = link.release_bound_ms(now);
        unsigned polls = 0, peer_vr = 0;
        std::vector<std::pair<std::uint32_t, std::string>> replies;  // due, frame
        std::uint32_t disc_at = 0, down_at = 0;
        for (std::size_t seen = rec.lines.size(); down_at == 0 && now - start < 600000;) {
            now += 10;
            link.tick(now);
            if (p.asked_again && now - start == p.asked_again) link.disconnect(now);
            if (p.unasked_rnr && (now - start) % 1000 == 0)
                link.received(peer_frame("<RNR r0"), now);
            while (!replies.empty() && replies.front().first <= now) {
                const std::string frame = replies.front().second;
                replies.erase(replies.begin());
                link.received(peer_frame(frame), now);
            }
            for (; seen < rec.lines.size(); ++seen) {
                // A copy: the link's answer below adds to the lines.
                const std::string line = rec.lines[seen];
                const std::string r = " r" + std::to_string(peer_vr);
                if (line == "RR cmd P r0" && !p.unasked_rnr) {
                    ++polls;
                    replies.emplace_back(now + 300,
                                         (polls <= p.busy_polls ? "<RNR F" : "<RR F") + r);
                }
                if (line.rfind("I cmd s" + std::to_string(peer_vr), 0) == 0 && p.takes_from &&
                    polls >= p.takes_from) {
                    ++peer_vr;
                    replies.emplace_back(now + 300, "<RR r" + std::to_string(peer_vr));
                }
                if (line == "DISC cmd P") {
                    if (disc_at == 0) disc_at = now;
                    if (p.answers_disc) link.received(peer_frame("<UA F"), now);
                }
                if (line.rfind("! down", 0) == 0) down_at = now;
            }
        }
        ASSERT_NE(disc_at, 0u) << "no DISC";
        EXPECT_EQ(disc_at - start, p.disc_at);
        // Nothing goes after DISC but DISC, and the count of what the
        // server took stays what it acknowledged.
        const auto disc = std::find(rec.lines.begin(), rec.lines.end(), "DISC cmd P");
        EXPECT_EQ(std::count(disc, rec.lines.end(), "DISC cmd P"), p.answers_disc ? 1 : 4);
        EXPECT_EQ(std::count(disc, rec.lines.end(), "DISC cmd P") + 1, rec.lines.end() - disc);
        EXPECT_EQ(link.counters().i_frames_acknowledged, p.gives_up ? 0u : 2u);
        EXPECT_EQ(link.counters().i_frames_again, p.again);
        const std::string gave_up = "DISC with the 2 frames outstanding not acknowledged after " +
                                    std::to_string(p.disc_at) + " ms";
        EXPECT_EQ(std::count(rec.notes.begin(), rec.notes.end(), gave_up), p.gives_up ? 1 : 0);
        EXPECT_EQ(rec.lines.back(), p.answers_disc
                                        ? "! down disconnected from QQ9BBS-12"
                                        : "! down disconnected from QQ9BBS-12 (no answer)");
        // What the link says it takes at most, which close_up waits for.
        EXPECT_LE(down_at - start, bound);
    }
}

// Our acknowledgements of a peer that sends all the time keep the TNC
// busy, but the peer's answer to our frame is due from when that frame
// went: T1 still runs out, and the poll goes.
TEST(Ax25LinkData, T1RunsOutWhileWeAcknowledgeThePeer) {
    Recorder rec;
    DataLink link(settings(), rec);
    std::uint32_t now = bring_up(link, 1000);
    link.send(std::vector<std::uint8_t>(1, 1), now);
    const std::uint32_t sent = now;
    std::uint32_t poll_at = 0;
    for (unsigned ns = 0; poll_at == 0 && now - sent < 20000; ++ns) {
        Frame i = peer_frame("<I P s0 r0 len100");
        i.ns = static_cast<std::uint8_t>(ns % 128);
        link.received(i, now);
        for (int ms = 0; ms < 150 && poll_at == 0; ms += 10) {
            now += 10;
            link.tick(now);
            if (std::find_if(rec.lines.begin(), rec.lines.end(), [](const std::string& l) {
                    return l.rfind("RR cmd P", 0) == 0;
                }) != rec.lines.end())
                poll_at = now;
        }
    }
    ASSERT_NE(poll_at, 0u) << "no poll in 20 s";
    // The frame on the air after 161 ms, then T1 (3 s).
    EXPECT_LE(poll_at - sent, 3161u + 200u);
}

// The bound the layer above waits for is what the retries take, neither
// less nor much more: DISC unanswered, N2 = 2, T1 3000 then a quarter more
// each try, each from when the DISC is on the air (147 ms).
TEST(Ax25LinkEnd, TheReleaseBoundIsWhatTheRetriesTake) {
    Recorder rec;
    DataLink link(settings(4, 2), rec);
    std::uint32_t now = bring_up(link, 1000);
    link.disconnect(now);
    const std::uint32_t start = now;
    const std::uint32_t bound = link.release_bound_ms(now);
    EXPECT_EQ(bound, 3 * 147 + 3000 + 3750 + 4500);
    while (link.state() != DataLink::State::disconnected && now - start < 60000) {
        now += 1;
        link.tick(now);
    }
    EXPECT_EQ(now - start, bound);
}

// XID after the UA: what the answer says, or its lack, sets what the link
// does; a peer's XID command is answered.
TEST(Ax25LinkXid, TableOfExchanges) {
    LinkSettings xid = settings();
    xid.reject = Reject::srej;
    const std::string up4 = "! up connected to QQ9BBS-12 (AX.25 2.2, window 4)";
    const Script scripts[] = {
        // The peer receives two: our window is two.
        {"answered_with_a_smaller_window", xid,
         up_offering_xid({{"<XID F xid:srej:2", {}},
                          {"send 1", {"I cmd s0 r0 len1"}},
                          {"send 1", {"I cmd s1 r0 len1"}},
                          {"send 1", {}}})},
        // SREJ agreed: a frame out of sequence is kept, the missing ones
        // asked for once each, and all handed up in order.
        {"srej_agreed_as_receiver", xid,
         up_offering_xid(
             {{"<XID F xid:srej:4", {}},
              {"<I s2 r0 len2", {"SREJ res r0", "SREJ res r1"}},
              {"<I s3 r0 len3", {}},
              {"<I s1 r0 len1", {}},
              {"<I s0 r0 len4", {"! packet 4", "! packet 1", "! packet 2", "! packet 3"}},
              {"+200", {"RR res r4"}}})},
        // A poll asks for V(R) again, with F.
        {"srej_answers_a_poll", xid,
         up_offering_xid({{"<XID F xid:srej:4", {}},
                          {"<I s1 r0 len1", {"SREJ res r0"}},
                          {"<I P s2 r0 len1", {"SREJ res F r0"}}})},
        // F answers the poll once, on V(R)'s SREJ.
        {"srej_answers_a_poll_on_the_first_missing_only", xid,
         up_offering_xid(
             {{"<XID F xid:srej:4", {}}, {"<I P s2 r0 len1", {"SREJ res F r0", "SREJ res r1"}}})},
        // What was kept goes with the link: a link set up anew starts
        // empty.
        {"kept_frames_go_with_the_link", xid,
         up_offering_xid({{"<XID F xid:srej:4", {}},
                          {"<I s2 r0 len2", {"SREJ res r0", "SREJ res r1"}},
                          {"<SABME P", {"UA res F", "! down set up anew by QQ9BBS-12", up4}},
                          {"<XID cmd P xid:srej:4", {"XID res F len27"}},
                          {"<I s0 r0 len4", {"! packet 4"}},
                          {"<I s1 r0 len1", {"! packet 1"}},
                          {"<I s3 r0 len3", {"SREJ res r2"}}})},
        // Half the sequence space ahead is as far behind: a duplicate,
        // not a frame to keep and ask 64 SREJs for.
        {"srej_keeps_less_than_half_the_sequence_space_ahead", xid,
         up_offering_xid({{"<XID F xid:srej:4", {}},
                          {"<I s64 r0 len1", {"REJ res r0"}},
                          {"<I s0 r0 len1", {"! packet 1"}}})},
        {"rej_answered_rej_kept", xid,
         up_offering_xid({{"<XID F xid:rej:4", {}}, {"<I s2 r0 len1", {"REJ res r0"}}})},
        // A peer of version 2.0 refuses XID: the link stays, with REJ.
        {"frmr_to_xid_keeps_the_link", xid,
         up_offering_xid(
             {{"<FRMR", {}}, {"<I s2 r0 len1", {"REJ res r0"}}, {"send 1", {"I cmd s0 r0 len1"}}})},
        // Three tries (T1 from when each is on the air, 336 ms), then REJ
        // and no more.
        {"no_answer_three_tries", xid,
         up_offering_xid({{"+3340", {"XID cmd P len27"}},
                          {"+3340", {"XID cmd P len27"}},
                          {"+3340", {}},
                          {"+15000", {}},
                          {"<I s2 r0 len1", {"REJ res r0"}}})},
        // The poll's answer names the frame missing: that one again, and
        // the new frames the window holds go on at once.
        {"srej_answer_to_a_poll_resends_it_and_goes_on", xid,
         up_offering_xid({{"<XID F xid:srej:4", {}},
                          {"send 1", {"I cmd s0 r0 len1"}},
                          {"send 1", {"I cmd s1 r0 len1"}},
                          {"send 1", {"I cmd s2 r0 len1"}},
                          {"+5000", {"RR cmd P r0"}},
                          {"send 1", {}},
                          {"<SREJ F r1", {"I cmd s1 r0 len1", "I cmd s3 r0 len1"}}})},
        // Its multi-SREJ taken down to our SREJ, our window to its three.
        {"the_peers_xid_answered", xid,
         up_offering_xid({{"<XID cmd P xid:multi:3", {"XID res F len27"}},
                          {"<I s1 r0 len1", {"SREJ res r0"}},
                          {"send 1", {"I cmd s0 r0 len1"}},
                          {"send 1", {"I cmd s1 r0 len1"}},
                          {"send 1", {"I cmd s2 r0 len1"}},
                          {"send 1", {}}})},
    };
    for (const Script& s : scripts) run(s);
}

// With SREJ agreed a window above 63 is taken down to it, and the layer
// above hears why; REJ keeps it.
TEST(Ax25LinkXid, SrejTakesTheWindowDownTo63) {
    for (const Reject agreed : {Reject::srej, Reject::rej}) {
        SCOPED_TRACE(reject_name(agreed));
        LinkSettings s = settings(100);
        s.reject = Reject::srej;
        Recorder rec;
        DataLink link(s, rec);
        link.connect(0);
        link.received(peer_frame("<UA F"), 0);
        const auto i_frames = [&rec] {
            return std::count_if(rec.lines.begin(), rec.lines.end(),
                                 [](const std::string& l) { return l[0] == 'I'; });
        };
        const auto fill = [&link] {
            for (int i = 0; i < 100; ++i)
                if (link.may_queue()) link.send(std::vector<std::uint8_t>(1, 1), 0);
        };
        // Until the answer, the window SREJ would allow.
        fill();
        EXPECT_EQ(i_frames(), 63);
        Frame answer = peer_frame("<XID F");
        XidParameters p;
        p.reject = agreed;
        p.window_rx = 127;
        answer.info = encode_xid(p, true);
        link.received(answer, 0);
        fill();
        EXPECT_EQ(i_frames(), agreed == Reject::srej ? 63 : 100);
        EXPECT_EQ(link.srej_agreed(), agreed == Reject::srej);
        const bool noted =
            std::count(rec.notes.begin(), rec.notes.end(),
                       "window 100 taken down to 63: with SREJ a frame asked for again must "
                       "not be taken for a new one") == 1;
        EXPECT_EQ(noted, agreed == Reject::srej);
    }
}

TEST(Ax25LinkIdle, WithoutALinkTheServerHearsDm) {
    const Script scripts[] = {
        {"sabm_refused", settings(), {{"<SABM P", {"DM res F"}}, {"<SABME", {"DM res"}}}},
        {"commands_with_poll",
         settings(),
         {{"<I P s0 r0 len1", {"DM res F"}},
          {"<RR cmd P r0", {"DM res F"}},
          {"<DISC P", {"DM res F"}}}},
        {"responses_and_unpolled_frames_ignored",
         settings(),
         {{"<UA F", {}}, {"<DM F", {}}, {"<I s0 r0 len1", {}}, {"<RR r0", {}}}},
        {"nothing_to_send", settings(), {{"send 5", {}}, {"+100000", {}}}},
    };
    for (const Script& s : scripts) run(s);
}

TEST(Ax25LinkIdle, FramesNotBetweenUsAreNotTheLinks) {
    Recorder rec;
    DataLink link(settings(), rec);
    link.connect(0);
    rec.lines.clear();
    for (const char* words : {"<UA F other", "<UA F via"}) {
        SCOPED_TRACE(words);
        EXPECT_FALSE(link.received(peer_frame(words), 0));
    }
    Frame to_someone = peer_frame("<UA F");
    to_someone.destination = Address{"QQ1ABC", 1};
    EXPECT_FALSE(link.received(to_someone, 0));
    EXPECT_TRUE(rec.lines.empty());
    EXPECT_EQ(link.state(), DataLink::State::awaiting_connection);
    EXPECT_TRUE(link.received(peer_frame("<UA F"), 0));
    EXPECT_TRUE(link.up());
}

// ---- whole transfers over a channel ----

// A full-duplex channel at 9600 bit/s with a key-up time before each
// transmission, and a server at its far end: it takes I-frames in
// sequence, sends one REJ for a gap, acknowledges 100 ms after the last
// frame it took (one RR for a burst), answers polls and a SABME. Or, with
// `srej`, it answers XID with SREJ and keeps the frames after a gap, asks
// for each missing one once (F on the one it expects next) and answers a
// poll with the SREJs for all still missing, as a real modem does. The
// test picks which I-frame transmissions the air loses.
class Channel : public LinkOutput {
public:
    static constexpr std::uint32_t key_up_ms = 100;
    static constexpr std::uint32_t peer_t2_ms = 100;

    explicit Channel(LinkSettings s) : link(s, *this) {}

    DataLink link;
    std::uint32_t now = 0;
    std::vector<unsigned> lose;  // I-frame transmissions (0 the first) the air loses
    unsigned i_transmissions = 0;
    std::size_t packets_taken = 0;               // by the server, in sequence
    std::uint32_t answer_after_ms = peer_t2_ms;  // the server's RR after the last frame
    std::uint32_t first_rr_late_ms = 0;          // the server's first RR that much later
    unsigned lose_rr_every = 0;                  // every n-th RR of the server lost (0: none)
    std::vector<unsigned> lose_rrs;              // or these RRs (0 the first)
    // A server gone wrong: REJ N(R) = what it expects, this often, until then.
    std::uint32_t rej_every_ms = 0, rej_until = 0;
    // What the peer sees: I-frames handed to the TNC, the most the TNC
    // held at once, when the last I-frame reached the server and when our
    // first poll went.
    std::uint64_t i_frames_handed = 0;
    std::size_t most_queued = 0;
    std::size_t most_queued_late = 0;  // the same once the server has 40 packets
    std::uint32_t last_i_arrival = 0, first_poll_at = UINT32_MAX, on_air_at_first_poll = 0;
    std::uint32_t most_t1 = 0;          // once the first I-frame was acknowledged
    std::vector<std::uint8_t> rej_nrs;  // N(R) of every REJ the server sent
    bool srej = false;
    std::vector<std::uint32_t> polls_at;  // when each poll of ours went

    void transmit(const Frame& f, std::span<const std::uint8_t> info) override {
        Frame copy = f;
        copy.info.assign(info.begin(), info.end());
        if (f.type == Type::RR && f.pf && f.role == Role::command) {
            polls_at.push_back(now);
            if (first_poll_at == UINT32_MAX) {
                first_poll_at = now;
                on_air_at_first_poll = last_i_arrival;
            }
        }
        if (f.type == Type::I) ++i_frames_handed;
        if (f.type == Type::I && std::count(lose.begin(), lose.end(), i_transmissions++)) return;
        up_free = air(up_free, 17 + info.size());
        if (f.type == Type::I) last_i_arrival = up_free;
        to_server.push_back({up_free, copy});
        most_queued = std::max(most_queued, to_server.size());
        if (packets_taken >= 40) most_queued_late = std::max(most_queued_late, to_server.size());
    }
    void event(const LinkEvent&) override {}

    // Sends `packets` packets of 128 bytes as the layer above would; the
    // time at which the server has them all, or UINT32_MAX after 10 minutes.
    std::uint32_t transfer(std::size_t packets) {
        link.connect(now);
        std::size_t queued = 0;
        while (packets_taken < packets) {
            if (now > 600000) return UINT32_MAX;
            while (link.up() && queued < packets && link.may_queue()) {
                link.send(std::vector<std::uint8_t>(128, static_cast<std::uint8_t>(queued)), now);
                ++queued;
            }
            step();
        }
        return now;
    }

private:
    struct InFlight {
        std::uint32_t arrives;
        Frame frame;
    };
    std::deque<InFlight> to_server, to_us;
    std::uint32_t up_free = 0, down_free = 0;
    std::uint8_t server_vr = 0;
    bool server_rej = false, server_up = false;
    std::vector<bool> kept = std::vector<bool>(128), asked = std::vector<bool>(128);
    std::uint32_t server_ack_due = UINT32_MAX;
    unsigned rrs = 0;
    bool first_rr_held = false;
    std::uint32_t next_rej = 0;

    // When a frame of `bytes` put on the air at `free` (its direction's next
    // free moment) has arrived; a pause before it costs a key-up.
    std::uint32_t air(std::uint32_t free, std::size_t bytes) const {
        const std::uint32_t start = free > now ? free : now + key_up_ms;
        return start + static_cast<std::uint32_t>(bytes * 8 * 1000 / 9600);
    }

    void reply(Type t, Role r, bool pf, std::uint8_t nr) {
        if (t == Type::RR) {
            const unsigned n = rrs++;
            if ((lose_rr_every && (n + 1) % lose_rr_every == 0) ||
                std::count(lose_rrs.begin(), lose_rrs.end(), n))
                return;
        }
        if (t == Type::REJ) rej_nrs.push_back(server_vr);
        Frame f;
        f.destination = kMe;
        f.source = kServer;
        f.type = t;
        f.role = r;
        f.pf = pf;
        f.nr = nr;
        if (t == Type::XID) {
            XidParameters p;
            p.reject = Reject::srej;
            p.window_rx = 63;
            f.info = encode_xid(p, true);
        }
        down_free = air(down_free, 17 + f.info.size());
        to_us.push_back({down_free, f});
    }
    void reply(Type t, Role r, bool pf) { reply(t, r, pf, server_vr); }

    // The SREJ server's poll answer: SREJ F for V(R) and one SREJ for
    // every other frame missing before the last kept, or RR F.
    void answer_poll() {
        unsigned last = 0;
        for (unsigned d = 1; d < 64; ++d)
            if (kept[(server_vr + d) & 127]) last = d;
        if (!srej || last == 0) return reply(Type::RR, Role::response, true);
        reply(Type::SREJ, Role::response, true);
        for (unsigned d = 1; d < last; ++d)
            if (!kept[(server_vr + d) & 127])
                reply(Type::SREJ, Role::response, false, (server_vr + d) & 127);
    }

    void take(const Frame& f) {
        if (f.ns == server_vr) {
            do {
                kept[server_vr] = asked[server_vr] = false;
                server_vr = (server_vr + 1) & 127;
                ++packets_taken;
            } while (kept[server_vr]);
            server_rej = false;
            server_ack_due = now + answer_after_ms;
        } else if (srej && ((f.ns - server_vr) & 127) < 64) {
            kept[f.ns] = true;
            for (std::uint8_t n = server_vr; n != f.ns; n = (n + 1) & 127) {
                if (kept[n] || asked[n]) continue;
                asked[n] = true;
                reply(Type::SREJ, Role::response, n == server_vr, n);
            }
        } else if (!srej && !server_rej) {
            server_rej = true;
            reply(Type::REJ, Role::response, false);
        }
        if (f.pf) answer_poll();
    }

    void server_takes(const Frame& f) {
        switch (f.type) {
            case Type::SABME:
                server_up = true;
                server_vr = 0;
                reply(Type::UA, Role::response, f.pf);
                break;
            case Type::I:
                if (server_up) take(f);
                break;
            case Type::RR:
                if (f.role == Role::command && f.pf) answer_poll();
                break;
            case Type::XID:
                if (srej && f.role == Role::command) reply(Type::XID, Role::response, f.pf);
                break;
            default: break;
        }
    }

    // The next thing that happens: a frame arrives, the server's ack is
    // due, or a timer of the link; time moves to it.
    void step() {
        std::uint32_t next = now + 10000;
        if (!to_server.empty()) next = std::min(next, to_server.front().arrives);
        if (!to_us.empty()) next = std::min(next, to_us.front().arrives);
        next = std::min(next, server_ack_due);
        if (rej_every_ms && server_up && now < rej_until)
            next = std::min(next, std::max(next_rej, now));
        const std::uint32_t timer = link.next_timer_ms(now);
        if (timer != UINT32_MAX) next = std::min(next, now + timer);
        now = std::max(now, next);
        while (!to_server.empty() && to_server.front().arrives <= now) {
            const Frame f = to_server.front().frame;
            to_server.pop_front();
            server_takes(f);
        }
        if (server_ack_due <= now) {
            server_ack_due = UINT32_MAX;
            if (rrs == 0 && first_rr_late_ms > 0 && !first_rr_held) {
                first_rr_held = true;
                server_ack_due = now + first_rr_late_ms;
            } else {
                reply(Type::RR, Role::response, false);
            }
        }
        if (rej_every_ms && server_up && now < rej_until && next_rej <= now) {
            // As fast as a broken peer on a TCP KISS port, whatever the
            // radio could carry, but in order with what it sent before.
            next_rej = now + rej_every_ms;
            Frame f;
            f.destination = kMe;
            f.source = kServer;
            f.type = Type::REJ;
            f.role = Role::response;
            f.nr = server_vr;
            rej_nrs.push_back(server_vr);
            to_us.push_back({to_us.empty() ? now : std::max(now, to_us.back().arrives), f});
        }
        while (!to_us.empty() && to_us.front().arrives <= now) {
            const Frame f = to_us.front().frame;
            to_us.pop_front();
            link.received(f, now);
        }
        link.tick(now);
        if (link.counters().i_frames_acknowledged > 0) most_t1 = std::max(most_t1, link.t1_ms());
    }
};

TEST(Ax25LinkRecovery, AFrameLostInMidWindowCostsOneRejRoundTrip) {
    const LinkSettings s = settings(16, 10);
    Channel clean(s);
    const std::uint32_t base = clean.transfer(64);
    ASSERT_NE(base, UINT32_MAX);
    EXPECT_EQ(clean.link.counters().i_frames_again, 0u);
    EXPECT_EQ(clean.link.counters().t1_expiries, 0u);

    // A frame in mid-stream: the frames after it show the gap, the
    // server's one REJ asks for it again, and the frames sent after it
    // (at most a window) follow it again; nothing waits for a timer.
    Channel lossy(s);
    lossy.lose = {21};
    const std::uint32_t took = lossy.transfer(64);
    ASSERT_NE(took, UINT32_MAX);
    EXPECT_EQ(lossy.link.counters().rejs_received, 1u);
    EXPECT_EQ(lossy.link.counters().t1_expiries, 0u);
    EXPECT_GE(lossy.link.counters().i_frames_again, 1u);
    EXPECT_LE(lossy.link.counters().i_frames_again, 16u);
    // At most a window again (16 frames of 145 bytes, 120 ms each) and a
    // key-up each way.
    EXPECT_LT(took - base, 16 * 121 + 2 * Channel::key_up_ms + 200)
        << "clean " << base << " ms, one lost " << took << " ms";
    EXPECT_EQ(lossy.packets_taken, 64u);
}

TEST(Ax25LinkRecovery, TheLastFrameLostCostsOneT1) {
    const LinkSettings s = settings(16, 10);
    Channel clean(s);
    const std::uint32_t base = clean.transfer(64);
    ASSERT_NE(base, UINT32_MAX);

    // Nothing follows it to show the gap: T1 runs out, the poll's answer
    // says where to resume, and only that frame goes again.
    Channel lossy(s);
    lossy.lose = {63};
    const std::uint32_t took = lossy.transfer(64);
    ASSERT_NE(took, UINT32_MAX);
    EXPECT_EQ(lossy.link.counters().t1_expiries, 1u);
    EXPECT_EQ(lossy.link.counters().rejs_received, 0u);
    EXPECT_EQ(lossy.link.counters().i_frames_again, 1u);
    const std::uint32_t t1 = lossy.link.t1_ms();
    EXPECT_LT(took - base, t1 + 2000u)
        << "clean " << base << " ms, one lost " << took << " ms, T1 " << t1 << " ms";
}

// One RR in three lost on a full-duplex air, window 7, with the link's
// own defaults: each costs one poll, not a T1 grown to its bound, and the
// floor of T1 is low enough for that without polls on a clean air.
TEST(Ax25LinkRecovery, ALostAcknowledgementCostsOnePoll) {
    LinkSettings s;
    s.me = kMe;
    s.peer = kServer;
    s.window = 7;
    // One RR for each window: the server waits longer than a frame's air
    // time before it answers.
    Channel clean(s);
    clean.answer_after_ms = 200;
    const std::uint32_t base = clean.transfer(200);
    ASSERT_NE(base, UINT32_MAX);
    EXPECT_EQ(clean.link.counters().t1_expiries, 0u);
    Channel lossy(s);
    lossy.answer_after_ms = 200;
    lossy.lose_rr_every = 3;
    const std::uint32_t took = lossy.transfer(200);
    ASSERT_NE(took, UINT32_MAX);
    EXPECT_LE(took, base * 13 / 10)
        << "clean " << base << " ms, lossy " << took << " ms, " << lossy.link.counters().t1_expiries
        << " T1, most " << lossy.most_t1 << " T1 now " << lossy.link.t1_ms();
    EXPECT_LT(lossy.most_t1, 10000u);
    EXPECT_GT(lossy.link.counters().t1_expiries, 0u);
}

// The first RR of a window of 32 lost: the radio's rate known, the poll
// goes soon after the window is on the air, not after what 7 ms a byte
// would take.
TEST(Ax25LinkRecovery, TheFirstRrLostIsPolledSoonAtTheRadiosRate) {
    LinkSettings s = settings(32, 10);
    s.radio_bit_rate = 9600;
    Channel c(s);
    c.answer_after_ms = 200;
    c.lose_rrs = {0};
    ASSERT_NE(c.transfer(64), UINT32_MAX);
    ASSERT_NE(c.first_poll_at, UINT32_MAX);
    EXPECT_LE(c.first_poll_at - c.on_air_at_first_poll, 2000u)
        << "window on the air at " << c.on_air_at_first_poll << " ms, poll at " << c.first_poll_at;
    EXPECT_GT(c.first_poll_at, c.on_air_at_first_poll);
}

// The radio's rate unknown, the first RR (100 ms after the frame, and a
// key-up before it) bounds the time per byte at three times the radio's;
// the second, a frame later, shows the radio's own. So when the RRs after
// those are lost, the poll goes soon after the window is on the air, not
// after what three times the radio's time would take.
TEST(Ax25LinkRecovery, TwoAcknowledgementsShowTheRadiosTimePerByte) {
    Channel c(settings(32, 10));
    for (unsigned n = 2; n < 40; ++n) c.lose_rrs.push_back(n);
    ASSERT_NE(c.transfer(64), UINT32_MAX);
    ASSERT_NE(c.first_poll_at, UINT32_MAX);
    EXPECT_LE(c.first_poll_at - c.on_air_at_first_poll, 2000u)
        << "window on the air at " << c.on_air_at_first_poll << " ms, poll at " << c.first_poll_at;
}

// With SREJ the server keeps the frames after a gap and acknowledges them
// only once the frame sent again has come, which waits behind what the
// TNC still has: those acknowledgements tell the wait, not the round
// trip. T1 stays what the clean acknowledgements make it.
TEST(Ax25LinkRecovery, AcknowledgementsHeldByAGapLeaveT1Alone) {
    LinkSettings s = settings(32, 10);
    s.reject = Reject::srej;
    Channel clean(s);
    clean.srej = true;
    ASSERT_NE(clean.transfer(200), UINT32_MAX);
    Channel lossy(s);
    lossy.srej = true;
    lossy.lose = {10, 20, 110, 120};
    ASSERT_NE(lossy.transfer(200), UINT32_MAX);
    EXPECT_TRUE(lossy.link.srej_agreed());
    EXPECT_EQ(lossy.link.counters().i_frames_again_srej, 4u);
    EXPECT_EQ(lossy.most_t1, clean.most_t1);
}

// With SREJ on a full-duplex air, once the time per byte is known, the
// TNC is given about one T1 of air ahead (8 to 12 frames of 121 ms here), not
// the whole window: a frame sent again then waits behind that much only,
// and the window has room for new frames until it is acknowledged, so a
// lost frame costs about its own air time. A half-duplex modem is given
// what the window allows, as a pause in what it is given costs a key-up.
TEST(Ax25LinkRecovery, OnAFullDuplexAirTheTncHoldsAboutAT1) {
    const struct {
        bool full_duplex;
        std::size_t least_queued, most_queued;  // the most the TNC held at once
    } cases[] = {{true, 8, 12}, {false, 30, 32}};
    std::vector<std::uint32_t> bases;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.full_duplex ? "full duplex" : "half duplex");
        LinkSettings s = settings(32, 10);
        s.reject = Reject::srej;
        s.full_duplex = c.full_duplex;
        Channel clean(s);
        clean.srej = true;
        const std::uint32_t base = clean.transfer(200);
        ASSERT_NE(base, UINT32_MAX);
        bases.push_back(base);
        Channel lossy(s);
        lossy.srej = true;
        lossy.lose = {100};
        const std::uint32_t took = lossy.transfer(200);
        ASSERT_NE(took, UINT32_MAX);
        EXPECT_EQ(lossy.link.counters().i_frames_again, 1u);
        EXPECT_GE(lossy.most_queued_late, c.least_queued);
        EXPECT_LE(lossy.most_queued_late, c.most_queued);
        if (c.full_duplex) {
            EXPECT_LE(took - base, 121u) << "clean " << base << " ms, lossy " << took;
        }
    }
    // Holding frames back costs nothing on a clean air: not before the time
    // per byte is known either (at the guess, 7 ms a byte, it would starve
    // the TNC).
    EXPECT_EQ(bases[0], bases[1]);
}

// The server's first RR 12 ms late: the first two acknowledgements show
// the time per byte a tenth short. A reckoning kept at that would be
// seconds behind the radio after a few hundred frames sent without a
// pause, and every round trip measured from it as long: the estimate
// follows the span the acknowledgements cover as it grows, and T1 stays
// what it is without the late RR.
TEST(Ax25LinkRecovery, TheTimePerByteFollowsTheAcknowledgementsBothWays) {
    LinkSettings s = settings(32, 10);
    s.reject = Reject::srej;
    s.full_duplex = true;
    Channel clean(s);
    clean.srej = true;
    ASSERT_NE(clean.transfer(400), UINT32_MAX);
    Channel late(s);
    late.srej = true;
    late.first_rr_late_ms = 12;
    ASSERT_NE(late.transfer(400), UINT32_MAX);
    EXPECT_LE(late.link.t1_ms(), clean.link.t1_ms() + 50);
}

// A peer that sends REJ after REJ, twice a second and 500 times a second,
// with a frame lost among them: what goes to the TNC is what is needed
// and a window for each distinct N(R) asked for, and the TNC never holds
// more than three windows (the new one, and two copies of older frames it
// has not yet sent when their acknowledgement came by an earlier copy).
TEST(Ax25LinkRecovery, RejStormsSendAWindowAGapAtMost) {
    for (const std::uint32_t every : {500u, 2u}) {
        SCOPED_TRACE(std::to_string(every) + " ms between REJs");
        const unsigned k = 16;
        Channel c(settings(k, 10));
        c.rej_every_ms = every;
        c.rej_until = 30000;
        c.lose = {21};
        ASSERT_NE(c.transfer(160), UINT32_MAX)
            << c.packets_taken << " taken, " << c.i_frames_handed << " handed, " << c.rej_nrs.size()
            << " REJs, " << c.link.counters().t1_expiries << " T1, state "
            << static_cast<int>(c.link.state());
        std::vector<std::uint8_t> gaps = c.rej_nrs;
        std::sort(gaps.begin(), gaps.end());
        gaps.erase(std::unique(gaps.begin(), gaps.end()), gaps.end());
        EXPECT_LE(c.i_frames_handed, 160 + k * gaps.size())
            << c.rej_nrs.size() << " REJs for " << gaps.size() << " N(R)s";
        EXPECT_LE(c.most_queued, 3 * k + 2);
        EXPECT_EQ(c.packets_taken, 160u);
    }
}

TEST(Ax25LinkRecovery, T1FollowsTheRoundTrip) {
    // Bursts of 16 frames of 128 bytes at 9600 bit/s take about 2.5 s to
    // send; the round trip runs from when a frame is on the air, so it is
    // the server's answer alone (its 100 ms, a key-up and the RR's air
    // time): T1 settles at its least, and never runs out for the time
    // the radio takes.
    Channel c(settings(16, 10));
    ASSERT_NE(c.transfer(400), UINT32_MAX);
    EXPECT_EQ(c.link.t1_ms(), 1000u);
    EXPECT_EQ(c.link.counters().t1_expiries, 0u);

    // A server that answers a second later, the radio's rate known (else
    // the first acknowledgement's timing is taken for the radio's, and
    // holds the second): T1 grows from the UA's quick answer to twice
    // that, at a few polls while it learns.
    LinkSettings known = settings(16, 10);
    known.radio_bit_rate = 9600;
    Channel slow(known);
    slow.answer_after_ms = 1000;
    ASSERT_NE(slow.transfer(400), UINT32_MAX);
    EXPECT_GT(slow.link.t1_ms(), 2000u);
    EXPECT_LT(slow.link.t1_ms(), 2800u);
    EXPECT_LE(slow.link.counters().t1_expiries, 4u);
}

}  // namespace
}  // namespace qorval::ax25
