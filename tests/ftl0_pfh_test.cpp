// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ftl0/pfh.h"
#include "support/harness.h"

namespace qorval {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds a file that the test expects to succeed: pfh_build reports a refusal as a non-empty text,
// so the expectation prints the reason. It is an EXPECT, so the helper still returns whatever is
// in file after a failure, and the caller's own checks then fail too.
Bytes built(const PfhFields& f, const Bytes& body) {
    Bytes file;
    EXPECT_EQ(pfh_build(f, body, file), "");
    return file;
}

// The smallest set of fields the tests build from. The title is set so that the title item comes
// last before the end mark, which lets CorruptionsAreNamed reach into it by counting back from the
// body.
PfhFields sample_fields() {
    PfhFields f;
    f.source = "QQ1ABC-5";
    f.destination = "ALL";
    f.title = "Hello";
    return f;
}

// Reduces a report to its problem kinds, in the order pfh_check lists them. Comparing the whole
// vector therefore also fails on an extra, missing or reordered issue.
std::vector<PfhProblem> problems(const Bytes& file) {
    std::vector<PfhProblem> p;
    for (const PfhIssue& i : pfh_check(file).issues) p.push_back(i.problem);
    return p;
}

// A header written by hand from the format's description, independent of
// pfh_build: the items given, the end mark, then the body; the size,
// checksums and offset filled in as a careful author would.
struct HandItem {
    unsigned id;
    Bytes data;
};

// The eleven items, in ascending order of id, at the sizes the checker expects. Tests change them
// by index, so index k holds id k + 1: [4] is create_time and [7] is file_type. The numeric items
// start as zero, which hand_file relies on when it sums the header.
std::vector<HandItem> mandatory_items() {
    return {{0x01, Bytes(4, 0)}, {0x02, Bytes(8, ' ')}, {0x03, Bytes(3, ' ')}, {0x04, Bytes(4, 0)},
            {0x05, Bytes(4, 0)}, {0x06, Bytes(4, 0)},   {0x07, Bytes(1, 0)},   {0x08, Bytes(1, 0)},
            {0x09, Bytes(2, 0)}, {0x0A, Bytes(2, 0)},   {0x0B, Bytes(2, 0)}};
}

// Lays the items out one after another as a two-byte id with the low byte first, a length byte and
// the data, and remembers where the four derived values go. It does not judge the items: wrong
// sizes, swapped or repeated ids are written as given, so a test can have one structural fault
// with every derived value still matching.
Bytes hand_file(const std::vector<HandItem>& items, const Bytes& body) {
    Bytes f{0xAA, 0x55};
    // Zero stands for "item not present". No data can start there, since the two magic bytes and
    // an item's three-byte prefix put the first data at offset 5.
    std::size_t size_at = 0, body_sum_at = 0, head_sum_at = 0, offset_at = 0;
    for (const HandItem& i : items) {
        f.push_back(i.id & 0xFF);
        f.push_back(i.id >> 8);
        f.push_back(static_cast<std::uint8_t>(i.data.size()));
        if (i.id == 0x04) size_at = f.size();
        if (i.id == 0x09) body_sum_at = f.size();
        if (i.id == 0x0A) head_sum_at = f.size();
        if (i.id == 0x0B) offset_at = f.size();
        f.insert(f.end(), i.data.begin(), i.data.end());
    }
    // The end mark is an item with id 0 and length 0. It counts as part of the header, so header
    // is measured after it and is also the offset of the body.
    f.insert(f.end(), {0, 0, 0});
    std::size_t header = f.size();
    unsigned body_sum = 0;
    for (auto b : body) body_sum += b;
    // file_size covers header and body together, which is why it can be worked out before the body
    // is appended.
    std::uint32_t total = static_cast<std::uint32_t>(header + body.size());
    if (size_at)
        for (int k = 0; k < 4; ++k) f[size_at + k] = std::uint8_t(total >> (8 * k));
    // Just the low 16 bits of the sum are stored. For 1031 bytes of 0xFF the sum is 262905, which
    // leaves 761, or 0x02F9, written as F9 02.
    if (body_sum_at) f[body_sum_at] = body_sum & 0xFF, f[body_sum_at + 1] = (body_sum >> 8) & 0xFF;
    if (offset_at) f[offset_at] = header & 0xFF, f[offset_at + 1] = header >> 8;
    // The header sum has to come after the size, body checksum and offset are filled in, because
    // it covers them, and before the body is appended, because it does not cover that. Its own two
    // bytes are still zero here and so add nothing.
    unsigned head_sum = 0;
    for (auto b : f) head_sum += b;
    if (head_sum_at) f[head_sum_at] = head_sum & 0xFF, f[head_sum_at + 1] = (head_sum >> 8) & 0xFF;
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

TEST(PfhTest, MandatoryOnlyHeaderWrittenByHandChecksOut) {
    Bytes f = hand_file(mandatory_items(), text_bytes("body"));
    // Two magic bytes, eleven items with 3 bytes of prefix each (33) and 35 bytes of data, and the
    // 3-byte end mark make 73.
    ASSERT_EQ(f.size(), 73u + 4u);
    EXPECT_EQ(f[60], 0x0A);  // the header_checksum item, its data at 63-64
    PfhReport r = pfh_check(f);
    // The streamed message is evaluated only when the expectation fails, so issues.at(0) does not
    // throw on the empty list of a good report. The same pattern is used throughout these tests.
    EXPECT_TRUE(r.ok()) << pfh_issue_text(r.issues.at(0));
    EXPECT_EQ(r.header_length, 73u);
}

// The checksums are summed eight bytes at a time; bodies of every length
// around a word and around a full lane of sums, of the largest bytes and of
// mixed ones, must check out against the sums a careful author wrote.
TEST(PfhTest, ChecksumsHoldForBodiesOfAnyLengthAndTheLargestBytes) {
    test::ScratchDir dir;
    for (std::size_t length : {0, 1, 7, 8, 9, 15, 1023, 1024, 1025, 1031, 2047, 2048, 70001}) {
        // All 0xFF gives the largest sum a length can have, which would show a partial sum
        // overflowing or a byte taken as signed. The mixed body varies from byte to byte, so a
        // byte skipped or counted twice at a word's edge changes the total.
        Bytes ones(length, 0xFF), mixed(length);
        for (std::size_t i = 0; i < length; ++i) mixed[i] = std::uint8_t(i * 131 + (i >> 3));
        for (const Bytes& body : {ones, mixed}) {
            const Bytes file = hand_file(mandatory_items(), body);
            const PfhReport r = pfh_check(file);
            EXPECT_TRUE(r.ok()) << length << ": " << pfh_issue_text(r.issues.at(0));
            // The same bytes go through pfh_check_file as well, so the in-memory and on-disk ways
            // of summing are both held to the hand-made checksums.
            test::write_file("f.out", std::string(file.begin(), file.end()));
            const std::optional<PfhReport> on_disk = pfh_check_file("f.out");
            ASSERT_TRUE(on_disk.has_value());
            EXPECT_TRUE(on_disk->ok()) << length << ": " << pfh_issue_text(on_disk->issues.at(0));
        }
    }
}

TEST(PfhTest, BuiltFileRoundTripsWithItsFieldsAndChecksums) {
    Bytes body = text_bytes("Hello satellite\r\nsecond line\r\n");
    body.push_back(0xFF);  // sums must not take bytes as signed
    Bytes f = built(sample_fields(), body);
    PfhReport r = pfh_check(f);
    ASSERT_TRUE(r.ok()) << pfh_issue_text(r.issues.at(0));
    EXPECT_EQ(r.source, "QQ1ABC-5");
    EXPECT_EQ(r.destination, "ALL");
    EXPECT_EQ(r.title, "Hello");
    EXPECT_EQ(r.file_type, PFH_TYPE_ASCII);
    // header_length is where the body starts, so everything from there to the end must be the body
    // unchanged, including the 0xFF. The three bytes before it are the end mark.
    EXPECT_EQ(Bytes(f.begin() + r.header_length, f.end()), body);
    EXPECT_EQ(Bytes(f.begin() + r.header_length - 3, f.begin() + r.header_length),
              (Bytes{0, 0, 0}));

    // The uploader item carries the bare callsign, blank-padded.
    std::string s(f.begin(), f.end());
    EXPECT_NE(s.find(std::string("\x11\x00\x06QQ1ABC", 6)), std::string::npos);

    // An empty title, a file type other than the default and an empty body must all be accepted
    // and read back as they were given.
    PfhFields plain = sample_fields();
    plain.title.clear();
    plain.file_type = 7;
    PfhReport r2 = pfh_check(built(plain, {}));
    EXPECT_TRUE(r2.ok());
    EXPECT_EQ(r2.title, "");
    EXPECT_EQ(r2.file_type, 7);
}

TEST(PfhTest, CorruptionsAreNamed) {
    // Each case starts from a fresh copy of this file, and the expected lists are exact: one
    // spoiled part must not set off reports about the others.
    const Bytes good = built(sample_fields(), text_bytes("The body of the message.\r\n"));
    // Read from the checker, not written as a number, so the offsets below stay right if pfh_build
    // comes to write more items before the title.
    const std::size_t header = pfh_check(good).header_length;
    struct Case {
        const char* what;
        // Changes the copy in place. The first two lambdas capture header by reference, so it has
        // to outlive the table.
        std::function<void(Bytes&)> spoil;
        std::vector<PfhProblem> expected;
    };
    // Counting back from the body, three bytes are the end mark, so header - 5 is the second "l"
    // of "Hello". Flipping 0x20 makes it "L" and lowers the header sum by 32. The extra byte at
    // the end is a zero so that the body sum stays the same and the size alone is wrong.
    const std::vector<Case> cases = {
        {"body byte changed",
         [&](Bytes& f) { f[header + 3] ^= 0x20; },
         {PfhProblem::body_checksum}},
        {"title byte changed",
         [&](Bytes& f) { f[header - 5] ^= 0x20; },
         {PfhProblem::header_checksum}},
        {"no magic", [](Bytes& f) { f[1] = 0x56; }, {PfhProblem::no_magic}},
        {"empty file", [](Bytes& f) { f.clear(); }, {PfhProblem::no_magic}},
        {"cut inside the header", [](Bytes& f) { f.resize(40); }, {PfhProblem::no_end}},
        {"extra byte at the end", [](Bytes& f) { f.push_back(0); }, {PfhProblem::file_size}},
    };
    for (const Case& c : cases) {
        Bytes f = good;
        c.spoil(f);
        EXPECT_EQ(problems(f), c.expected) << c.what;
    }
    // only_body_wrong holds when the body checksum is the sole complaint. Once a title byte is
    // changed too, the header is in doubt as well and it must turn false.
    Bytes body_only = good;
    body_only[header] ^= 1;
    EXPECT_TRUE(pfh_check(body_only).only_body_wrong());
    Bytes both = body_only;
    both[header - 5] ^= 1;
    EXPECT_FALSE(pfh_check(both).only_body_wrong());
}

TEST(PfhTest, StructuralFaultsOfHandWrittenHeaders) {
    const Bytes body = text_bytes("x");
    // Returns the mandatory items less one id. hand_file then works out size, sums and offset for
    // the shorter header, so the gap is the one thing left to report.
    auto without = [](unsigned id) {
        std::vector<HandItem> items;
        for (auto& i : mandatory_items())
            if (i.id != id) items.push_back(i);
        return items;
    };
    std::vector<HandItem> wrong_size = mandatory_items();
    wrong_size[7].data = Bytes(2, 0);  // file_type of 2 bytes
    std::vector<HandItem> swapped = mandatory_items();
    // The ids now run 04, 06, 05, 07. The report names 05, the item found after a higher id, not
    // the 06 that came early.
    std::swap(swapped[4], swapped[5]);
    std::vector<HandItem> partial_ext = mandatory_items();
    partial_ext.push_back({0x10, text_bytes("QQ1ABC")});
    std::vector<HandItem> twice = mandatory_items();
    // This second 07 follows 0B, so it is out of order too, but the table below expects a single
    // duplicate_item for it.
    twice.push_back({0x07, Bytes(1, 0)});

    struct Case {
        const char* what;
        Bytes file;
        std::vector<PfhIssue> expected;
    };
    Bytes offset_file = hand_file(mandatory_items(), body);
    // The low byte of body_offset goes from 73 to 72. Changing it after hand_file has summed the
    // header is what leaves that sum one too high.
    offset_file[68] = 72;  // body_offset's data; the header sum is stale as well
    // Each PfhIssue is given as problem, item, stated and actual; those left out are zero and are
    // compared as zero. For item_size, stated is the size the item should have and actual the size
    // found, here 1 and 2.
    std::vector<Case> cases = {
        {"missing seu_flag", hand_file(without(0x07), body), {{PfhProblem::missing_item, 0x07}}},
        {"file_type of 2 bytes",
         hand_file(wrong_size, body),
         {{PfhProblem::item_size, 0x08, 1, 2}}},
        {"create/modified swapped", hand_file(swapped, body), {{PfhProblem::out_of_order, 0x05}}},
        {"item twice", hand_file(twice, body), {{PfhProblem::duplicate_item, 0x07}}},
    };
    for (const Case& c : cases) {
        PfhReport r = pfh_check(c.file);
        // An ASSERT, because the loop indexes both lists by the same k and would run past the
        // shorter one if their sizes differed.
        ASSERT_EQ(r.issues.size(), c.expected.size()) << c.what;
        for (std::size_t k = 0; k < r.issues.size(); ++k) {
            EXPECT_EQ(r.issues[k].problem, c.expected[k].problem) << c.what;
            EXPECT_EQ(r.issues[k].item, c.expected[k].item) << c.what;
            EXPECT_EQ(r.issues[k].stated, c.expected[k].stated) << c.what;
            EXPECT_EQ(r.issues[k].actual, c.expected[k].actual) << c.what;
        }
    }

    // One extended item calls for all of them.
    std::vector<PfhProblem> missing(8, PfhProblem::missing_item);
    EXPECT_EQ(problems(hand_file(partial_ext, body)), missing);

    PfhReport r = pfh_check(offset_file);
    ASSERT_FALSE(r.ok());
    // The offset problem has to be listed ahead of the stale header sum, since the first issue is
    // the one looked at here.
    EXPECT_EQ(r.issues[0].problem, PfhProblem::body_offset);
    EXPECT_EQ(pfh_issue_text(r.issues[0]), "body_offset is 72 but the header is 73 bytes long");
    EXPECT_EQ(pfh_issue_text({PfhProblem::missing_item, 0x07}), "item 07 (seu_flag) is missing");
}

TEST(PfhTest, EndMarkMustComeWithinTheFirst2048Bytes) {
    std::vector<HandItem> items = mandatory_items();
    // Each of these items takes 253 bytes, so eight bring the header to 73 + 2024 = 2097 bytes,
    // past the limit, and seven to 1844, within it. They share one id, and the second check
    // passing shows that repeating 0x24 is not reported as a duplicate.
    for (int k = 0; k < 8; ++k) items.push_back({0x24, Bytes(250, 'd')});
    EXPECT_EQ(problems(hand_file(items, {})), std::vector<PfhProblem>{PfhProblem::no_end});
    items.resize(items.size() - 1);
    EXPECT_TRUE(pfh_check(hand_file(items, {})).ok());
}

TEST(PfhTest, BuildRefusesFieldsAHeaderCannotCarry) {
    Bytes out;
    // "QQ1ABCDE" is as long as the accepted "QQ1ABC-5" but has no hyphen, so all eight characters
    // count as the callsign. The other two are an empty source and a character a callsign cannot
    // have.
    for (const char* source : {"", "QQ1ABCDE", "QQ/1AB"}) {
        PfhFields f = sample_fields();
        f.source = source;
        EXPECT_NE(pfh_build(f, {}, out), "") << source;
    }
    PfhFields f = sample_fields();
    // An item's length is a single byte, so 255 characters is the longest title that fits and 256
    // must be refused, not cut short.
    f.title = std::string(256, 't');
    EXPECT_NE(pfh_build(f, {}, out), "");
    f.title = std::string(255, 't');
    EXPECT_EQ(pfh_build(f, {}, out), "");
    EXPECT_TRUE(pfh_check(out).ok());
}

TEST(PfhTest, FileNameItemsComeFromTheFilesName) {
    struct Case {
        const char* path;
        const char* name;
        // The table shows the steps: directories are dropped, the extension is what follows the
        // last dot and is cut to three characters, and the rest is cut to eight. "my file.tar.gz"
        // gives MY_FILE_TAR and then MY_FILE_. A leading dot starts no extension. Letters become
        // upper case, and other bytes become "_" one by one, so the two bytes of a UTF-8 letter
        // give two.
        const char* ext;
    } cases[] = {
        {"notes/hello.txt", "HELLO", "TXT"},
        {"verylongname.c", "VERYLONG", "C"},
        {"a.longext", "A", "LON"},
        {"my file.tar.gz", "MY_FILE_", "GZ"},
        {"noext", "NOEXT", ""},
        {".hidden", "_HIDDEN", ""},
        {"\xC3\xA4-1.txt", "__-1", "TXT"},
    };
    for (const Case& c : cases) {
        PfhFields f = sample_fields();
        pfh_dos_name(c.path, f);
        EXPECT_EQ(f.file_name, c.name) << c.path;
        EXPECT_EQ(f.file_ext, c.ext) << c.path;
    }
    PfhFields f = sample_fields();
    pfh_dos_name("hello.txt", f);
    const Bytes file = built(f, text_bytes("hi\r\n"));
    EXPECT_TRUE(pfh_check(file).ok());
    const std::string s(file.begin(), file.end());
    // The literal holds zero bytes, so its length must be passed or the string would end at the
    // first one. It is 3 + 8 bytes for the blank-padded name and 3 + 3 for the extension, 17 in
    // all.
    EXPECT_NE(s.find(std::string("\x02\x00\x08HELLO   \x03\x00\x03TXT", 17)), std::string::npos);
    // Nine characters do not fit the eight of file_name. The name is put right again before the
    // four-character extension is tried, so that each refusal has a single cause.
    f.file_name = "NINECHARS";
    Bytes out;
    EXPECT_NE(pfh_build(f, {}, out), "");
    f.file_name = "HELLO";
    f.file_ext = "TEXT";
    EXPECT_NE(pfh_build(f, {}, out), "");
}

TEST(PfhTest, ShowGivesEveryItemInTheFilesOrder) {
    PfhFields f = sample_fields();
    pfh_dos_name("hello.txt", f);
    const Bytes file = built(f, text_bytes("hi\r\n"));
    const std::vector<std::string> lines = pfh_show(file);
    ASSERT_EQ(lines.size(), 21u);  // mandatory, extended and the title
    EXPECT_EQ(lines[0], "01 file_number              0");
    EXPECT_EQ(lines[1], "02 file_name                \"HELLO   \"");
    EXPECT_EQ(lines[3], "04 file_size                " + std::to_string(file.size()));
    EXPECT_EQ(lines[11], "10 source                   \"QQ1ABC-5\"");
    EXPECT_EQ(lines[20], "22 title                    \"Hello\"");

    // Times as dates, checksums in hex, odd bytes escaped, items of a wrong
    // size and unknown items as bytes; as far as the items reach.
    std::vector<HandItem> items = mandatory_items();
    // Lowest byte first, so this reads as 0x65217F80, which is 1696694144.
    items[4].data = {0x80, 0x7F, 0x21, 0x65};  // create_time 1696694144
    items[7].data = {0x00, 0x01};              // file_type of two bytes
    items.push_back({0x22, text_bytes("a\"b\x01")});
    // An id above 0xFF, which checks that both id bytes are read and that a longer id is printed
    // in full.
    items.push_back({0x8001, {0xDE, 0xAD}});
    const Bytes hand = hand_file(items, text_bytes("body"));
    const std::vector<std::string> shown = pfh_show(hand);
    ASSERT_EQ(shown.size(), 13u);
    EXPECT_EQ(shown[4], "05 create_time              1696694144 (2023-10-07 15:55:44 UTC)");
    EXPECT_EQ(shown[7], "08 file_type                00 01");
    EXPECT_EQ(shown[8].substr(0, 28), "09 body_checksum            ");
    // The value starts at column 28 and is four hex digits, whatever the sum happens to be.
    EXPECT_EQ(shown[8].size(), 28u + 4u);
    EXPECT_EQ(shown[11], "22 title                    \"a\\x22b\\x01\"");
    EXPECT_EQ(shown[12], "8001 user item                DE AD");
    EXPECT_TRUE(pfh_show(text_bytes("no header")).empty());
    // The first five items end exactly at byte 40 (2 + 7 + 11 + 6 + 7 + 7). Listing stops there
    // without an end mark, while a file without the magic gives no lines at all.
    const Bytes cut(hand.begin(), hand.begin() + 40);
    EXPECT_EQ(pfh_show(cut).size(), 5u) << "the items before the cut";
}

// A file on disk is read in pieces and judged as if read whole.
TEST(PfhTest, CheckingAFileOnDiskAgreesWithCheckingItsBytes) {
    test::ScratchDir dir;
    Bytes big_body(200000);
    for (std::size_t i = 0; i < big_body.size(); ++i) big_body[i] = std::uint8_t(i * 7 + i / 300);
    const Bytes good = built(sample_fields(), text_bytes("short\r\n"));
    Bytes big = built(sample_fields(), big_body);
    Bytes big_broken = big;
    // This lies near byte 130000 of the file, past the first 65536 bytes, so it is noticed only if
    // the sum carries on from one piece to the next.
    big_broken[big_broken.size() - 70000] ^= 0x40;  // in the second piece of 64 KB
    Bytes sized = good;
    sized.push_back('x');  // one byte more than file_size says
    const Bytes cases[] = {good,
                           big,
                           big_broken,
                           sized,
                           Bytes(good.begin(), good.begin() + 50),
                           text_bytes("no header"),
                           {}};
    for (const Bytes& file : cases) {
        test::write_file("f.out", std::string(file.begin(), file.end()));
        const std::optional<PfhReport> on_disk = pfh_check_file("f.out");
        ASSERT_TRUE(on_disk.has_value());
        const PfhReport whole = pfh_check(file);
        // Comparing the texts checks the kind, item and numbers of every issue at once and gives
        // readable output on failure.
        std::vector<std::string> a, b;
        for (const PfhIssue& i : on_disk->issues) a.push_back(pfh_issue_text(i));
        for (const PfhIssue& i : whole.issues) b.push_back(pfh_issue_text(i));
        EXPECT_EQ(a, b) << file.size();
        EXPECT_EQ(on_disk->header_length, whole.header_length);
    }
    // f.out still holds the last case of the loop, the empty file, so moving the cases about
    // changes what this line checks.
    EXPECT_TRUE(pfh_check_file("f.out")->issues.size() == 1);
    EXPECT_EQ(problems(big_broken), std::vector<PfhProblem>{PfhProblem::body_checksum});
    // A file that cannot be read gives no report at all, which callers can tell apart from a
    // report with issues.
    EXPECT_FALSE(pfh_check_file("missing.out").has_value());
}

// The tool, built with the tests (the test program depends on it).
class PfhToolTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a missing tool shows up once
    // and not as a string of wrong exit codes.
    void SetUp() override {
        tool = std::filesystem::path(QORVAL_BINARY_DIR) / "qorval-pfh";
        ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is not built";
    }
    // Runs the tool through the shell, so args may carry quotes, as in --title 'A note'. Standard
    // error is merged into the output, and everything is read before pclose, so the tool cannot
    // stall on a full pipe. Returns the exit status: in these tests 0 is success, 1 a file that
    // fails its check, and 2 a command that could not be carried out.
    int run(const std::string& args, std::string* output = nullptr) {
        std::string cmd = tool.string() + " " + args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        std::string text;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) text += buf;
        int status = pclose(p);
        if (output) *output = text;
        return WEXITSTATUS(status);
    }
    std::filesystem::path tool;
    test::ScratchDir dir;
};

TEST_F(PfhToolTest, MakeThenCheck) {
    test::write_file("note.txt", "A short note.\r\n");
    std::string out;
    EXPECT_EQ(run("make --from QQ1ABC --to ALL --title 'A note' note.txt -o NOTE", &out), 0) << out;
    std::string made = test::slurp("NOTE.out");
    PfhReport r = pfh_check(Bytes(made.begin(), made.end()));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.title, "A note");
    EXPECT_EQ(made.substr(r.header_length), "A short note.\r\n");

    EXPECT_EQ(run("check NOTE.out", &out), 0);
    EXPECT_EQ(out, "ok\n");
    EXPECT_EQ(run("show NOTE.out", &out), 0);
    EXPECT_NE(out.find("02 file_name                \"NOTE    \"\n"
                       "03 file_ext                 \"TXT\"\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.substr(out.size() - 3), "ok\n");
    made.back() ^= 1;
    test::write_file("BROKEN.out", made);
    EXPECT_EQ(run("show BROKEN.out", &out), 1);
    EXPECT_NE(out.find("22 title                    \"A note\""), std::string::npos) << out;
    EXPECT_NE(out.find("BROKEN.out: body checksum is "), std::string::npos) << out;
    EXPECT_EQ(run("show", &out), 1);  // wrong usage
    made.back() ^= 1;
    EXPECT_EQ(run("make --from QQ1ABC --to ALL note.txt -o NOTE.out", &out), 2) << out;
    EXPECT_EQ(test::slurp("NOTE.out"), made) << "an existing file is never replaced";

    EXPECT_EQ(run("check note.txt", &out), 1);
    EXPECT_NE(out.find("does not begin with AA 55"), std::string::npos) << out;
    EXPECT_EQ(run("make --to ALL note.txt"), 1);
    EXPECT_EQ(run("make --from QQ1ABC --to ALL --type 256 note.txt"), 1);
    EXPECT_EQ(run("check missing.out"), 2);
    EXPECT_EQ(run("--help", &out), 0);
    EXPECT_NE(out.find("Usage: qorval-pfh make"), std::string::npos);
    EXPECT_EQ(run("--version", &out), 0);
    EXPECT_EQ(out, std::string("qorval-pfh ") + QORVAL_VERSION + "\n");
}

// The header's creation time is when the message was last changed, so the
// server shows when it was written rather than 1970.
TEST_F(PfhToolTest, MakeTakesTheMessagesModificationTimeAsItsCreationTime) {
    test::write_file("note.txt", "A short note.\r\n");
    // Access time first, then modification time. They are set after the file is written, because
    // writing would move the modification time to the present.
    const struct timespec times[2] = {{1696694144, 0}, {1696694144, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "note.txt", times, 0), 0);
    std::string out;
    // Without -o the output takes the message's name with ".out" in place of its extension.
    ASSERT_EQ(run("make --from QQ1ABC --to ALL note.txt", &out), 0) << out;
    EXPECT_EQ(run("show note.out", &out), 0);
    EXPECT_NE(out.find("05 create_time              1696694144 (2023-10-07 15:55:44 UTC)\n"
                       "06 last_modified_time       0"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace qorval
