// SPDX-License-Identifier: MIT
// The broadcast fuzz target without libFuzzer: replays every file of the
// folders named on the command line, then a fixed number of inputs made
// from a fixed seed out of the records a station meets (chunks of a real
// PACSAT file and fragments of real headers as a server sends them, some
// bruised; status texts old and new, OK and NO, requests, saved forms true
// and false; asks for the next request), so a plain test run is a short
// fuzz run that gives the same result every time.
//
//   fuzz_bcast_replay [--count N] [--seed S] folder...
//   fuzz_bcast_replay --write FOLDER   (writes the seed corpus)
//
// An input that fails a check aborts the program; the abort handler leaves
// the input in fuzz-bcast-failure.bin in the folder the program was started in.

#include <cstdint>
#include <string>
#include <vector>

#include "bcast/directory.h"
#include "bcast/frames.h"
#include "bcast_kit.h"
#include "replay_kit.h"

namespace {

using namespace qorval::bcast;
using Bytes = std::vector<std::uint8_t>;

// The records of the target: kind and seconds, length, bytes.
class Records {
public:
    explicit Records(std::uint8_t first) : out_{first} {}
    void add(unsigned kind, unsigned seconds, const Bytes& b) {
        out_.push_back(static_cast<std::uint8_t>((seconds & 0x0F) << 4 | (kind & 0x0F)));
        const std::size_t n = std::min<std::size_t>(b.size(), 255);
        out_.push_back(static_cast<std::uint8_t>(n));
        out_.insert(out_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    }
    Bytes& bytes() { return out_; }

private:
    Bytes out_;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The server's files: 1 is the one the target receives.
struct Files {
    Bytes small = kit::server_file(1, 1000, kit::body_of(700), "Hello");
    Bytes longer = kit::server_file(2, 2000, kit::body_of(300), std::string(230, 'x'));
    Bytes other = kit::server_file(3, 3000, kit::body_of(40));
};
const Files& files() {
    static const Files f;
    return f;
}

Bytes file_chunk_info(std::uint32_t id, const Bytes& file, std::uint32_t offset) {
    FileFrame f;
    f.file_id = id;
    f.offset = offset;
    const std::size_t n = offset >= file.size() ? 0 : std::min(file_chunk, file.size() - offset);
    if (n) f.data = std::span(file).subspan(offset, n);
    f.last = offset + n >= file.size();
    return encode_file_frame(f);
}

std::vector<Bytes> dir_infos(std::uint32_t id, const Bytes& file, std::uint32_t t_old,
                             std::uint32_t t_new) {
    const std::size_t length = qorval::pfh_read_header(file)->length;
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < length; at += directory_chunk) {
        DirFrame d;
        d.file_id = id;
        d.offset = static_cast<std::uint32_t>(at);
        d.t_old = t_old;
        d.t_new = t_new;
        d.last = length < directory_chunk;
        d.data = std::span(file).subspan(at, std::min(directory_chunk, length - at));
        out.push_back(encode_dir_frame(d));
    }
    return out;
}

const char* const statuses[] = {
    "\x00PB Empty",      "\x00PB QQ1ABC/D QQ2XYZ", "\x01PB A B C D E F G H I J", "\x02PB Closed",
    "\x00PB: Empty..\r", "\x00PB: QQ1ABC.\r",      "\x00PB QQ2XYZ QQ3AAA/D",     "\x00PB QQ1ABC-1",
};

Bytes status_record(const char* s) {
    Bytes b{static_cast<std::uint8_t>(s[0])};
    const std::string t = s + 1;
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(0);
    return b;
}

class Maker : replay::Dice {
public:
    using Dice::Dice;

    std::vector<std::uint8_t> input() {
        return pieces(out_, 40, [this] { piece(); });
    }

private:
    void record(unsigned kind, const Bytes& b) {
        Records r(0);
        r.add(kind, below(4) == 0 ? below(16) : 0, b);
        out_.insert(out_.end(), r.bytes().begin() + 1, r.bytes().end());
    }

    void piece() {
        const Files& f = files();
        switch (below(14)) {
            case 0:
            case 1:
            case 2: {
                // Mostly whole chunks from a chunk's start, as the server
                // serves; now and then from any offset (a hole's start).
                const auto size = static_cast<unsigned>(f.small.size());
                const unsigned at = below(3) ? below(size / 191 + 1) * 191 : below(size + 10);
                record(0, file_chunk_info(below(8) ? 1 : 3, f.small, at));
                break;
            }
            case 3:
                for (unsigned at = 0; at < f.small.size(); at += 191)
                    if (below(8)) record(0, file_chunk_info(1, f.small, at));
                break;
            case 4: {
                const auto d = dir_infos(1, f.small, below(2) ? 0 : 900, below(2) ? 1000 : 1999);
                record(1, d[0]);
                break;
            }
            case 5:
                for (const Bytes& d : dir_infos(2, f.longer, 1001, below(2) ? 2000 : 2999))
                    if (below(6)) record(1, d);
                break;
            case 6: record(1, dir_infos(3, f.other, 2001, 3000)[0]); break;
            case 7: record(2, status_record(pick(statuses))); break;
            case 8: {
                static const char* const answers[] = {"OK QQ1ABC\r", "NO -1 QQ1ABC\r",
                                                      "NO -2 QQ1ABC\r", "OK QQ1ABC-3\r",
                                                      "NO -5 QQ1ABC\r"};
                record(3, text(pick(answers)));
                break;
            }
            case 9: {
                Bytes b(below(40), 0);
                for (auto& x : b) x = byte();
                record(4 + below(2), b);
                break;
            }
            case 10: {
                // A saved directory made right, and sometimes spoilt.
                Directory d;
                for (const Bytes& i : dir_infos(1, f.small, 0, 1000)) {
                    DirFrame frame;
                    decode_dir_frame(i, frame);
                    d.take(frame);
                }
                Bytes saved = d.save();
                if (below(2)) saved[below(static_cast<unsigned>(saved.size()))] ^= 1;
                record(6, saved);
                break;
            }
            case 11: {
                Bytes b(below(60), 0);
                for (auto& x : b) x = byte();
                record(6 + below(2), b);
                break;
            }
            case 12: record(8, {}); break;
            default: record(9 + below(2), {byte(), byte(), byte()}); break;
        }
    }

    std::vector<std::uint8_t> out_;
};

// The seed corpus: the ways a download goes.
replay::Corpus corpus() {
    const Files& f = files();
    std::vector<std::pair<std::string, Bytes>> out;
    auto whole = [&](Records& r, const Bytes& file, std::uint32_t id) {
        for (std::uint32_t at = 0; at < file.size(); at += 191)
            r.add(0, 0, file_chunk_info(id, file, at));
    };
    {
        Records r(0);
        r.add(2, 0, status_record(statuses[0]));
        r.add(8, 1, {});
        for (const Bytes& d : dir_infos(1, f.small, 0, 1000)) r.add(1, 1, d);
        for (const Bytes& d : dir_infos(2, f.longer, 1001, 2000)) r.add(1, 1, d);
        r.add(8, 1, {});
        r.add(3, 1, text("OK QQ1ABC\r"));
        whole(r, f.small, 1);
        r.add(8, 1, {});
        r.add(9, 0, {0, 5, 1});
        r.add(9, 0, {1, 7, 2});
        out.push_back({"download_whole", r.bytes()});
    }
    {
        Records r(3);
        r.add(2, 0, status_record(statuses[0]));
        for (std::uint32_t at = 0; at < f.small.size(); at += 382)
            r.add(0, 0, file_chunk_info(1, f.small, at));
        r.add(8, 2, {});
        r.add(3, 2, text("OK QQ1ABC\r"));
        r.add(0, 1, file_chunk_info(1, f.small, 191));
        r.add(0, 1, file_chunk_info(1, f.small, 573));
        r.add(10, 0, {});
        out.push_back({"holes_filled", r.bytes()});
    }
    {
        Records r(0);
        Bytes bad = f.small;
        bad[300] ^= 0x40;
        r.add(2, 0, status_record(statuses[1]));
        whole(r, bad, 1);
        r.add(8, 15, {});
        r.add(3, 1, text("NO -1 QQ1ABC\r"));
        r.add(8, 15, {});
        r.add(3, 1, text("NO -2 QQ1ABC\r"));
        r.add(8, 1, {});
        out.push_back({"bad_body_then_refused", r.bytes()});
    }
    {
        Records r(1);
        r.add(2, 0, status_record(statuses[3]));
        r.add(8, 1, {});
        r.add(4, 0, encode_file_request({FileAsk::holes, 1, block_size, {{0, 169}, {208, 512}}}));
        r.add(5, 0, encode_dir_request({0, block_size, {{0x633D9F25, end_of_time}}}));
        r.add(6, 0, text("QDIR\x01garbage"));
        r.add(7, 0, text("QFIL\x01"));
        out.push_back({"requests_and_saves", r.bytes()});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    return replay::corpus_main<Maker>(argc, argv, "fuzz_bcast_replay", 20270104,
                                      "fuzz-bcast-failure.bin", corpus);
}
