// SPDX-License-Identifier: MIT
// What the broadcast pieces cost a station per frame heard, for
// bench/bcast_cost.sh to count under callgrind: the frames of a server's
// file (or the headers of its directory) made once, then each one decoded
// as it comes off the air (AX.25, then classify), told to the request
// policy and taken by the file being received (or the directory), ROUNDS
// times over; "again": the directory's frames heard again and again by a
// directory that holds them already, as over a long run.
//
//   qorval-bench-bcast file|directory|again ROUNDS
//
// ROUNDS 0 makes the frames and takes none, so the difference of two runs
// is the cost of the frames alone.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "bcast/directory.h"
#include "bcast/frames.h"
#include "bcast/policy.h"
#include "bcast/received.h"
#include "bcast_kit.h"

using namespace qorval;
using namespace qorval::bcast;
using Bytes = std::vector<std::uint8_t>;

namespace {

const ax25::Address server = *ax25::parse_address("QQ9BBS-11");
const ax25::Address me = *ax25::parse_address("QQ1ABC");

Bytes on_air(std::uint8_t pid, const Bytes& info) {
    return ax25::encode_ui(server, qst(), info, pid);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc == 3 ? argv[1] : "";
    if (what != "file" && what != "directory" && what != "again") {
        std::fprintf(stderr, "usage: qorval-bench-bcast file|directory|again ROUNDS\n");
        return 2;
    }
    const bool files = what == "file";
    const long rounds = std::strtol(argv[2], nullptr, 10);
    std::vector<Bytes> frames;
    if (files) {
        // 50 KB in 191-byte chunks.
        const Bytes file = kit::server_file(1, 1000, kit::body_of(50000));
        for (std::uint32_t at = 0; at < file.size(); at += file_chunk) {
            FileFrame f;
            f.file_id = 1;
            f.offset = at;
            f.data = std::span(file).subspan(at, std::min(file_chunk, file.size() - at));
            f.last = at + f.data.size() == file.size();
            frames.push_back(on_air(pid_file, encode_file_frame(f)));
        }
    } else {
        // 200 headers of one frame each, chained by upload time.
        for (std::uint32_t i = 0; i < 200; ++i) {
            const Bytes file = kit::server_file(i + 1, 1000 + i, kit::body_of(10), "A title");
            const std::size_t n = kit::header_length(file);
            DirFrame d;
            d.file_id = i + 1;
            d.t_old = i == 0 ? 0 : 1000 + i;
            d.t_new = 1000 + i;
            d.last = true;
            d.data = std::span(file).first(n);
            frames.push_back(on_air(pid_directory, encode_dir_frame(d)));
        }
    }
    std::size_t kept = 0;
    Directory held;
    if (what == "again") {
        for (const Bytes& b : frames) {
            ax25::Frame f;
            ax25::decode(b.data(), b.size(), f);
            held.take(classify(f, server, me).directory);
        }
    }
    for (long r = 0; r < rounds; ++r) {
        MemoryStore store;
        Received rx(1, store);
        Directory fresh;
        Directory& dir = what == "again" ? held : fresh;
        Policy policy(PolicySettings{}, me);
        std::uint32_t now = 0;
        // One frame read into again and again, as the station's air does.
        ax25::Frame f;
        for (const Bytes& b : frames) {
            if (ax25::decode(b.data(), b.size(), f) != ax25::Error::ok) return 1;
            const Heard h = classify(f, server, me);
            now += 200;
            if (h.kind == Heard::Kind::file) {
                policy.heard_file(h.file, now);
                kept += rx.take(h.file) == Received::Took::complete;
            } else if (h.kind == Heard::Kind::directory) {
                policy.heard_directory(h.directory, now);
                kept += dir.take(h.directory) == Directory::Took::entry;
            }
        }
    }
    std::printf("%zu frames, %ld rounds, %zu kept\n", frames.size(), rounds, kept);
    return 0;
}
