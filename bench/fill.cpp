// SPDX-License-Identifier: MIT
// qorval-bench-fill BYTES [SEED]: writes BYTES pseudo-random bytes to
// standard output, the same bytes for the same seed on every machine, so
// benchmark runs upload the same file and compare. Two 0x03 never follow
// each other: the controller's pause of 2 s between them would weigh more in
// a figure than everything measured.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: qorval-bench-fill BYTES [SEED]\n");
        return 2;
    }
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(argv[1], &end, 10);
    if (*end != '\0') {
        std::fprintf(stderr, "qorval-bench-fill: BYTES is a number, not %s\n", argv[1]);
        return 2;
    }
    std::uint64_t x = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 1;
    x = x * 0x9E3779B97F4A7C15ull + 1;  // no zero state, whatever the seed
    std::uint8_t block[4096];
    std::uint8_t last = 0;
    for (unsigned long long done = 0; done < bytes;) {
        std::size_t n = 0;
        for (; n < sizeof block && done + n < bytes; ++n) {
            // xorshift64*
            x ^= x >> 12;
            x ^= x << 25;
            x ^= x >> 27;
            std::uint8_t b = static_cast<std::uint8_t>((x * 0x2545F4914F6CDD1Dull) >> 56);
            if (b == 0x03 && last == 0x03) b = 0x04;
            block[n] = last = b;
        }
        if (std::fwrite(block, 1, n, stdout) != n) return 1;
        done += n;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
