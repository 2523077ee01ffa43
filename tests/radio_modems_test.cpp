// SPDX-License-Identifier: MIT
// Two real software modems on the air with each other through the relay:
// a connected link between them carries bytes exactly, and the raw bulk
// transfer (the benchmarks' yardstick) counts them. Skipped, with the
// reason, where the modems cannot run.
#include <gtest/gtest.h>

#include <string>

#include "support/e2e.h"
#include "support/harness.h"
#include "support/radio.h"

namespace qorval::test::radio {
namespace {

namespace fs = std::filesystem;
using e2e::milliseconds;

const fs::path kBin = QORVAL_BINARY_DIR;

TEST(Modems, CarryALinkByteForByte) {
    ASSERT_EQ(unavailable(), "") << "the runs over the real modems cannot run here";
    ScratchDir dir;
    ModemPair modems(kBin, dir.path() / "air", {9600, 10, 32, {}});
    ASSERT_TRUE(modems.ready());

    e2e::Child bulk = e2e::start_program(
        kBin / "tools" / "agw-bulk",
        {"--send", ModemPair::agw(ModemPair::port_a), "--receive",
         ModemPair::agw(ModemPair::port_b), "--bytes", "3000", "--window", "8", "--timeout", "90"},
        dir.path() / "bulk.out", dir.path() / "bulk.err");
    ASSERT_TRUE(bulk.wait(milliseconds(100000))) << modems.logs();
    EXPECT_EQ(e2e::exit_code(bulk), 0) << slurp(dir.path() / "bulk.err") << modems.logs();
    EXPECT_NE(slurp(dir.path() / "bulk.out").find("agw-bulk: 3000 bytes in 24 frames of 128"),
              std::string::npos)
        << slurp(dir.path() / "bulk.out");
    EXPECT_TRUE(modems.stop());
}

}  // namespace
}  // namespace qorval::test::radio
