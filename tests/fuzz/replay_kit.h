// SPDX-License-Identifier: MIT
// What the replay programs of the fuzz targets share: an abort handler that
// keeps the input being tried in a file, so a failure of a plain test run
// can be replayed, and the dice of the generated inputs with the bruising
// every generated input may get (flipped bits, a cut end). Only the raw
// output of mt19937 is used, which the standard fixes, so every library
// makes the same inputs from a seed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace replay {

inline std::vector<std::uint8_t> current;
inline std::string failure_path;
inline std::string failure_note;

extern "C" inline void keep_current(int) {
    // Only async-signal-safe calls here.
    const int fd = ::open(failure_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        if (!current.empty()) {
            ssize_t ignored = ::write(fd, current.data(), current.size());
            (void)ignored;
        }
        ::close(fd);
    }
    ssize_t ignored = ::write(2, failure_note.data(), failure_note.size());
    (void)ignored;
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
}

// From now on an abort leaves the input being tried in `path` and tells so
// on stderr with `note` (a whole line).
inline void keep_failing_input(std::string path, std::string note) {
    failure_path = std::move(path);
    failure_note = std::move(note);
    std::signal(SIGABRT, keep_current);
}

// Tries one input on the target, kept for the abort handler meanwhile.
inline void run(std::vector<std::uint8_t> input) {
    current = std::move(input);
    LLVMFuzzerTestOneInput(current.data(), current.size());
}

class Dice {
public:
    explicit Dice(std::uint32_t seed) : rng_(seed) {}

protected:
    unsigned below(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(rng_()); }
    template <std::size_t N>
    const char* pick(const char* const (&list)[N]) {
        return list[below(N)];
    }
    // Now and then the frames get bruised: flipped bytes or a cut end. The
    // first byte (the input's own choices) is left alone.
    void bruise(std::vector<std::uint8_t>& out) {
        if (below(4) == 0) {
            for (unsigned k = below(4) + 1; k > 0 && out.size() > 1; --k)
                out[1 + below(static_cast<unsigned>(out.size() - 1))] ^= 1u << below(8);
        }
        if (below(8) == 0 && out.size() > 2)
            out.resize(1 + below(static_cast<unsigned>(out.size() - 1)));
    }

    // An input made of pieces: its first byte (the target's own choices),
    // then 1 to `most` times what piece() adds to `out`, all bruised now
    // and then.
    template <class Piece>
    std::vector<std::uint8_t> pieces(std::vector<std::uint8_t>& out, unsigned most, Piece piece) {
        out.clear();
        out.push_back(byte());
        for (unsigned i = 1 + below(most); i > 0; --i) piece();
        bruise(out);
        return out;
    }

private:
    std::mt19937 rng_;
};

// The whole of a replay program that only generates: `name [--count N]
// [--seed S]` tries `count` inputs of a Maker made from the seed; a failing
// one is kept in `failure_file`.
template <class Maker>
int generated_inputs_main(int argc, char** argv, const char* name, long count,
                          const char* failure_file) {
    std::uint32_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::strtol(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: %s [--count N] [--seed S]\n", name);
            return 2;
        }
    }
    keep_failing_input(failure_file,
                       std::string(name) + ": failing input kept in " + failure_file + "\n");
    Maker maker(seed);
    for (long n = 0; n < count; ++n) run(maker.input());
    std::printf("%s: %ld generated inputs\n", name, count);
    return 0;
}

// The whole of a corpus file, bytes as they are.
inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

// Named inputs, as a seed corpus is written.
using Corpus = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

// The whole of a replay program that replays a corpus as well: `name
// [--count N] [--seed S] FOLDER...` replays every file of the folders in
// name order, then `count` inputs of a Maker made from the seed; a failing
// one is kept in `failure_file` in the folder it started in (the target may
// move into one of its own). Given a `corpus`, `name --write FOLDER` writes
// it there instead.
template <class Maker>
int corpus_main(int argc, char** argv, const char* name, std::uint32_t seed,
                const char* failure_file, Corpus (*corpus)() = nullptr) {
    unsigned long count = 20000;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--count" && i + 1 < argc) {
            count = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (corpus && arg == "--write" && i + 1 < argc) {
            const std::filesystem::path folder = argv[++i];
            std::filesystem::create_directories(folder);
            for (const auto& [file, bytes] : corpus()) {
                std::ofstream out(folder / file, std::ios::binary);
                out.write(reinterpret_cast<const char*>(bytes.data()),
                          static_cast<std::streamsize>(bytes.size()));
            }
            return 0;
        } else {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(arg, ec))
                if (entry.is_regular_file())
                    files.push_back(std::filesystem::absolute(entry.path()));
            if (ec) {
                std::fprintf(stderr, "%s: cannot read %s: %s\n", name, argv[i],
                             ec.message().c_str());
                return 1;
            }
        }
    }
    std::sort(files.begin(), files.end());
    keep_failing_input((std::filesystem::current_path() / failure_file).string(),
                       std::string(name) + ": failing input kept in " + failure_file + "\n");
    for (const auto& f : files) {
        std::printf("replay %s\n", f.filename().c_str());
        std::fflush(stdout);
        run(read_file(f));
    }
    Maker maker(seed);
    for (unsigned long i = 0; i < count; ++i) run(maker.input());
    std::printf("%zu files and %lu generated inputs replayed\n", files.size(), count);
    return 0;
}

}  // namespace replay
