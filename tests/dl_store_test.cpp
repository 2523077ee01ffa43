// SPDX-License-Identifier: MIT
// The station's files: names from headers never leave the folder nor hide
// nor overwrite, saved states are refused when torn, and a body of a name
// already taken goes beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dl/choices.h"
#include "dl/store.h"
#include "support/harness.h"

namespace qorval::dl {
namespace {

using test::ScratchDir;
using test::slurp;
using test::write_file;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(DlNames, NamesFromHeadersStayInTheFolderAndReadable) {
    struct Case {
        std::string given;
        std::uint8_t compression;
        std::string expected;
    };
    const Case cases[] = {
        {"HELLO.TXT", 0, "HELLO.TXT"},
        {"../../etc/passwd", 0, "_.._etc_passwd"},
        {"/etc/passwd", 0, "_etc_passwd"},
        {"a\\b/c", 0, "a_b_c"},
        {".bashrc", 0, "bashrc"},
        {"...", 0, "1F.BIN"},
        {"", 0, "1F.BIN"},
        {"", 2, "1F.zip"},
        {std::string("a\x1b[2Jb\r\n\x7f\xff.txt"), 0, "a_[2Jb____.txt"},
        {"  spaced name. ", 0, "spaced name"},
        {"photo", 2, "photo.zip"},
        {"photo.ZIP", 2, "photo.ZIP"},
        {"log", 3, "log.gz"},
        {"old", 1, "old.arc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(safe_body_name(c.given, c.compression, 0x1F), c.expected) << c.given;
}

TEST(DlNames, ALongNameIsCutKeepingItsExtension) {
    const std::string given = std::string(300, 'x') + ".txt";
    const std::string name = safe_body_name(given, 0, 1);
    EXPECT_LE(name.size(), body_name_most);
    EXPECT_EQ(name.substr(name.size() - 4), ".txt");
    const std::string zipped = safe_body_name(std::string(300, 'y'), 2, 1);
    EXPECT_LE(zipped.size(), body_name_most);
    EXPECT_EQ(zipped.substr(zipped.size() - 4), ".zip");
    // A cut that falls on dots or blanks leaves none of them at the end.
    const std::string cut_cases[] = {std::string(50, 'd') + std::string(300, '.') + "zzzzzzzzzz",
                                     std::string(50, 'b') + std::string(300, ' ') + "zzzzzzzzzz"};
    for (const std::string& g : cut_cases)
        for (std::uint8_t compression : {std::uint8_t{0}, std::uint8_t{2}}) {
            const std::string cut = safe_body_name(g, compression, 1);
            EXPECT_LE(cut.size(), body_name_most);
            EXPECT_EQ(cut, g.substr(0, 50) + (compression ? ".zip" : "")) << cut;
        }
    // And it can be written, numbered as well.
    ScratchDir dir;
    std::string placed, why;
    ASSERT_TRUE(place_body(name, bytes_of("one"), placed, why)) << why;
    ASSERT_TRUE(place_body(name, bytes_of("two"), placed, why)) << why;
    EXPECT_EQ(slurp(placed), "two");
}

TEST(DlNames, ABodyNeverReplacesAFileAndIsNotWrittenTwice) {
    ScratchDir dir;
    write_file("NOTES.TXT", "the user's own notes");
    std::string placed, why;
    ASSERT_TRUE(place_body("NOTES.TXT", bytes_of("from the satellite"), placed, why)) << why;
    EXPECT_EQ(placed, "NOTES-1.TXT");
    EXPECT_EQ(slurp("NOTES.TXT"), "the user's own notes");
    EXPECT_EQ(slurp("NOTES-1.TXT"), "from the satellite");
    // The same body again (a run killed after writing it): no third copy.
    ASSERT_TRUE(place_body("NOTES.TXT", bytes_of("from the satellite"), placed, why)) << why;
    EXPECT_EQ(placed, "NOTES-1.TXT");
    ASSERT_TRUE(place_body("NOTES.TXT", bytes_of("another"), placed, why)) << why;
    EXPECT_EQ(placed, "NOTES-2.TXT");
    // No file of the writing is left behind.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 3);
}

TEST(DlState, ASavedStateComesBackAndATornOrForeignOneIsRefused) {
    ScratchDir dir;
    std::string why;
    const std::vector<std::uint8_t> payload = bytes_of(std::string(1000, 'p') + "end");
    ASSERT_TRUE(save_state("s", "TEST", payload, why)) << why;
    EXPECT_EQ(load_state("s", "TEST"), payload);
    EXPECT_FALSE(load_state("s", "OTHR"));
    EXPECT_FALSE(load_state("missing", "TEST"));
    const std::string whole = slurp("s");
    // Every cut short of the whole, and every single byte changed.
    for (std::size_t n : {0ul, 4ul, 11ul, 12ul, whole.size() / 2, whole.size() - 1}) {
        write_file("s", whole.substr(0, n));
        EXPECT_FALSE(load_state("s", "TEST")) << n;
    }
    for (std::size_t at = 0; at < whole.size(); at += 97) {
        std::string bad = whole;
        bad[at] ^= 0x10;
        write_file("s", bad);
        EXPECT_FALSE(load_state("s", "TEST")) << at;
    }
    write_file("s", whole + "x");
    EXPECT_FALSE(load_state("s", "TEST"));
}

TEST(DlState, APartialFileTakesBytesAnywhereAndEmpties) {
    ScratchDir dir;
    PartFile part;
    std::string why;
    ASSERT_TRUE(part.open(0x1A2, why)) << why;
    ASSERT_TRUE(part.write_at(5, bytes_of("world"), why));
    ASSERT_TRUE(part.write_at(0, bytes_of("hello"), why));
    ASSERT_TRUE(part.sync(why));
    EXPECT_EQ(part.read_all(10), bytes_of("helloworld"));
    EXPECT_FALSE(part.read_all(11));
    EXPECT_EQ(slurp("1A2.part"), "helloworld");
    ASSERT_TRUE(part.clear(why));
    EXPECT_EQ(slurp("1A2.part"), "");
    part.close();
    remove_partial(0x1A2);
    EXPECT_FALSE(std::filesystem::exists("1A2.part"));
}

// Wanted unless asked otherwise: a file to our call under any SSID, in any
// case, with blanks after it, or to ALL; not to a call that only begins or
// ends like ours, nor one over the size.
TEST(DlChoices, WantedByDefaultToUsOrAllUpToTheSize) {
    const struct {
        const char* to;
        std::uint32_t size;
        bool wanted;
    } table[] = {
        {"ALL", 1000, true},      {"all", 1000, true},     {"ALL-1", 1000, true},
        {"ALL  ", 1000, true},    {"QQ2DEF", 1000, true},  {"qq2def-7", 1000, true},
        {"QQ2DEF ", 1000, true},  {"QQ2DEF", 1001, false}, {"QQ2DE", 1000, false},
        {"QQ2DEFG", 1000, false}, {"ALLX", 1000, false},   {"", 1000, false},
        {"-ALL", 1000, false},    {"QQ9XYZ", 10, false},
    };
    for (const auto& c : table) {
        PfhHeader h;
        h.destination = c.to;
        h.file_size = c.size;
        EXPECT_EQ(wanted_by_default(h, "QQ2DEF-3", 1000), c.wanted) << '"' << c.to << '"';
    }
    PfhHeader h;
    h.destination = "QQ2DEF";
    EXPECT_TRUE(wanted_by_default(h, "qq2def", 1000));
}

}  // namespace
}  // namespace qorval::dl
