// SPDX-License-Identifier: MIT
// The upload engine, one pass at a time: responses handled as the main loop
// hands them over, then UploadStep and what it asks of the loop, against the
// fake line and clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/mainloop.h"
#include "core/exit.h"
#include "core/log.h"
#include "ftl0/guard.h"
#include "ftl0/packets.h"
#include "ftl0/response.h"
#include "ftl0/run_files.h"
#include "ftl0/upload.h"
#include "support/harness.h"
#include "tnc/frames.h"
#include "tnc/serial.h"

namespace qorval {
namespace {

namespace fs = std::filesystem;
using test::port;
using test::slurp;
using test::write_file;

// One frame as the controller sees it: a command frame's text between the
// port byte and ETB, or a data frame's body with the escapes taken out.
struct Frame {
    bool command;
    std::string bytes;
};

std::vector<Frame> decode_frames(const std::vector<std::uint8_t>& w) {
    std::vector<Frame> frames;
    std::size_t i = 0;
    while (i < w.size()) {
        if (w[i] != SOH || i + 2 >= w.size()) {
            ADD_FAILURE() << "stray byte " << int(w[i]) << " at " << i;
            return frames;
        }
        Frame f{w[i + 1] == SOH, ""};
        i += f.command ? 4 : 3;  // SOH SOH 'N' port, or SOH '.' port
        while (i < w.size() && w[i] != ETB) {
            if (!f.command && w[i] == DLE && i + 1 < w.size()) ++i;
            f.bytes += static_cast<char>(w[i++]);
        }
        ++i;
        frames.push_back(f);
    }
    return frames;
}

std::string content(std::size_t n, unsigned seed) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>((i * 7 + seed) & 0xFF);
    return s;
}

std::vector<std::uint8_t> go(std::uint32_t file_no, std::uint32_t offset) {
    std::vector<std::uint8_t> p(10);
    ftl0_header(p.data(), UL_GO_RESP, 8);
    put_le32(p.data() + 2, file_no);
    put_le32(p.data() + 6, offset);
    return p;
}
std::vector<std::uint8_t> error_resp(std::uint8_t code) { return {0x01, 0x05, code}; }
const std::vector<std::uint8_t> ack{0x00, 0x06};
std::vector<std::uint8_t> nak(std::uint8_t code) { return {0x01, 0x07, code}; }

class UploadTest : public test::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        loop_test_set_state(state_connected);
    }
    // A pass in which the receiver completed `packet`.
    void respond(const std::vector<std::uint8_t>& packet) { step(HandleResponse(packet)); }
    // A pass without a packet.
    void pass() { step(Response{}); }
    // The engine's step, and what the loop does with its outcome.
    void step(const Response& pass) {
        const StepOutcome asked = UploadStep(pass);
        if (asked.tx_timeout) tx_timeout = *asked.tx_timeout;
        if (asked.hang_up) hang_up();
        gettxfree(port);  // lets the kit hand what it queued to the line
    }
    // Logged in, and the first file requested.
    void log_in() {
        respond({0x05, 0x02, 0, 0, 0, 0, 0x07});
        ASSERT_EQ(upload_ul_state(), ul_cmd_ok);
        pass();
    }
    // Data steps until DATA_END has gone out, keeping the controller's count up.
    void send_all_data() {
        for (int i = 0; i < 1000 && upload_ul_state() == ul_data; ++i) {
            take_free_count(512);
            pass();
        }
        ASSERT_EQ(upload_ul_state(), ul_end);
    }
    std::uint32_t sent_continue() { return upload_cmd::continue_file_no(upload_u()); }
    // The inactivity deadline as the loop would keep it from the engine's steps.
    std::int32_t tx_timeout = 0;
    long position() { return upload_position(); }
};

TEST(ContinueNumber, ReadsTheNameAsHex) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"1A2B.PUL", 0x1A2B},
        {"00FF.PUL", 255},
        {"12G.PUL", 0x12 * 16 + 16},
        {"1a2b.pul", 0x1A2B},
        {"3c0.PUL", 0x3C0},
        {"ABC", 0xABC},
        {"FFFFFFFF1.PUL", 0xFFFFFFF1},  // 32-bit arithmetic wraps
        {"", 0},
    };
    for (const auto& [name, value] : cases) EXPECT_EQ(continue_number(name), value) << name;
}

// The road of one file on the line: ZF, UPLOAD_CMD, DATA of 126, 126 and 48
// bytes with the frame escapes, DATA_END; then the statistics and the name.
TEST_F(UploadTest, WholeFileGoesOutOnTheLine) {
    std::string body = content(300, 1);
    body[0] = 0x01;
    body[1] = 0x10;
    body[2] = 0x17;
    body[299] = 0x17;
    write_file("REPORT.OUT", body);
    log_in();
    ASSERT_EQ(upload_ul_state(), ul_wait);
    respond(go(0x3C0, 0));
    ASSERT_EQ(upload_ul_state(), ul_data);
    EXPECT_TRUE(fs::exists("3C0.PUL"));
    EXPECT_FALSE(fs::exists("REPORT.OUT"));
    send_all_data();
    EXPECT_EQ(upload_total_bytes(), 308u);  // 128 + 128 + 50 + 2
    respond(ack);
    EXPECT_EQ(upload_ul_state(), ul_cmd_ok);
    EXPECT_EQ(slurp("3C0.UL"), body);
    EXPECT_FALSE(fs::exists("3C0.PUL"));

    std::vector<Frame> frames = decode_frames(line.written);
    std::vector<Frame> data;
    int zf_queries = 0;
    for (const Frame& f : frames) {
        if (f.command && f.bytes == "ZF") ++zf_queries;
        if (!f.command) data.push_back(f);
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames[0].command && frames[0].bytes == "ZF");
    ASSERT_EQ(data.size(), 5u);
    EXPECT_EQ(data[0].bytes, std::string("\x08\x03\0\0\0\0\x2C\x01\0\0", 10));
    EXPECT_EQ(data[1].bytes, std::string("\x7E\x00", 2) + body.substr(0, 126));
    EXPECT_EQ(data[2].bytes, std::string("\x7E\x00", 2) + body.substr(126, 126));
    EXPECT_EQ(data[3].bytes, std::string("\x30\x00", 2) + body.substr(252));
    EXPECT_EQ(data[4].bytes, std::string("\x00\x01", 2));
    // One escape for every 0x01, 0x10 and 0x17 of the packets, none else.
    std::size_t wanted = 0, dles = 0;
    for (const Frame& f : data)
        for (char c : f.bytes)
            wanted += c == 0x10 ? 2 : (c == 0x01 || c == 0x17) ? 1 : 0;  // DLE DLE for 0x10
    for (std::uint8_t b : line.written)
        if (b == DLE) ++dles;
    EXPECT_EQ(dles, wanted);
    EXPECT_GE(zf_queries, 1);

    // The statistics count the packets' FTL0 bytes, their headers included.
    std::string log = slurp("qorval.log");
    EXPECT_NE(log.find("Number of bytes uploaded = 308\r\n"), std::string::npos);
    EXPECT_NE(log.find("Throughput = 308 bytes/second.\r\n"), std::string::npos);
}

// A link that has taken every packet but the last `held` it was given (a
// modem's, or its window's, still on their way), with room always.
class TakingLink : public Link {
public:
    void start() override {}
    [[noreturn]] void close_up(const char*) override { throw ProgramExit{0}; }
    void connect() override {}
    void disconnect() override {}
    bool may_queue() override { return true; }
    std::size_t send_packet(std::span<const std::uint8_t> packet, ByteCount count) override {
        ++sent;
        if (count.counting) count.total += static_cast<std::uint32_t>(packet.size());
        return packet.size();
    }
    std::uint64_t packets_taken() override { return sent > held ? sent - held : 0; }
    bool poll(Arrival&) override { return false; }
    LineStatus status() override { return {true, true, true}; }
    void report() override {}
    void idle(std::uint32_t) override {}
    std::uint64_t bytes_queued() override { return 0; }

    std::uint64_t sent = 0, held = 0;
};

// The link goes down with the file sent, before the server answered its end:
// what the server holds is the file's bytes the link took, a short last block
// as it is and a block still on its way not at all; the statistics count the
// FTL0 bytes of the packets it took (two header bytes each).
TEST_F(UploadTest, ALinkLostAtTheEndCountsWhatItTook) {
    const struct {
        std::uint32_t offset;
        std::uint64_t held;  // packets not taken when the link went down
        std::uint64_t on_server;
        std::uint64_t counted;
    } cases[] = {
        {0, 0, 300, 308},                      // every DATA and DATA_END taken
        {0, 1, 300, 306},                      // DATA_END not: the data is all there
        {0, 2, 252, 256},                      // the short block not
        {0, 3, 126, 128}, {200, 0, 300, 104},  // one short block from the offset
        {200, 2, 200, 0},
    };
    TakingLink taking;
    upload_attach(&taking);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + ", " + std::to_string(c.held) + " held");
        write_file("3C0.PUL", content(300, 5));
        upload_test_set_state(ul_cmd_ok);
        pass();
        respond(go(0x3C0, c.offset));
        for (int i = 0; i < 10 && upload_ul_state() == ul_data; ++i) pass();
        ASSERT_EQ(upload_ul_state(), ul_end);
        taking.held = c.held;
        const std::size_t logged = slurp("qorval.log").size();
        upload_break_off();
        const std::string log = slurp("qorval.log").substr(logged);
        EXPECT_NE(log.find("Number of bytes uploaded = " + std::to_string(c.counted) + "\r\n"),
                  std::string::npos)
            << log;
        const std::vector<std::string> lines = report_run_files();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find(", " + std::to_string(c.on_server) + " of 300 bytes on the server"),
                  std::string::npos)
            << lines[1];
        run_files_reset();
        taking.held = 0;
        fs::remove("3C0.PUL");
    }
    upload_attach(&link);
}

TEST_F(UploadTest, PulFileContinuesFromTheServersOffset) {
    std::string body = content(300, 2);
    write_file("ZZ.OUT", "other");
    write_file("1a2b.pul", body);  // a file system that keeps lower case
    log_in();
    ASSERT_EQ(upload_ul_state(), ul_wait);
    EXPECT_EQ(upload_c_file().name, "1a2b.pul");
    EXPECT_EQ(upload_pul(), 'P');
    EXPECT_EQ(sent_continue(), 0x1A2Bu);
    EXPECT_EQ(upload_cmd::file_length(upload_u()), 300u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(upload_u()), 2),
              std::string("\x08\x03", 2));

    respond(go(0x1A2B, 200));
    EXPECT_EQ(upload_ul_state(), ul_data);
    EXPECT_TRUE(fs::exists("1a2b.pul"));
    EXPECT_EQ(position(), 200);
    pass();
    EXPECT_EQ(ftl0_length(upload_u()), 100u);
    EXPECT_EQ(ftl0_type(upload_u()), DATA);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(upload_u() + SIZE_OF_PREFIX), 100),
              body.substr(200));
    EXPECT_EQ(upload_ul_state(), ul_data);
    take_free_count(512);
    pass();
    EXPECT_EQ(upload_ul_state(), ul_end);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(upload_u()), 2),
              std::string("\x00\x01", 2));
    respond(ack);
    EXPECT_TRUE(fs::exists("1a2b.UL"));
    pass();  // the next file
    EXPECT_EQ(upload_c_file().name, "ZZ.OUT");
    EXPECT_EQ(sent_continue(), 0u);
}

TEST_F(UploadTest, OffsetAtOrPastTheEndSendsDataEndAtOnce) {
    for (std::uint32_t offset : {5u, 6u, 1000u}) {
        SCOPED_TRACE(offset);
        write_file("5.PUL", "12345");
        upload_test_set_state(ul_cmd_ok);
        pass();
        respond(go(5, offset));
        pass();
        EXPECT_EQ(upload_ul_state(), ul_end);
        fs::remove("5.PUL");
    }
}

TEST_F(UploadTest, ErrorResponsesRenameByCode) {
    struct Case {
        const char* name;
        std::uint8_t code;
        const char* becomes;
        UlState next;
    };
    const Case cases[] = {
        {"REPORT.OUT", 2, "REPORT.XUL", ul_cmd_ok},
        {"3C0.PUL", 3, "3C0.XUL", ul_cmd_ok},
        {"3C0.PUL", 13, "3C0.XUL", ul_cmd_ok},
        {"3C0.PUL", 12, "3C0.UL", ul_cmd_ok},
        {"report.out", 12, "report.UL", ul_cmd_ok},
        {"3C0.PUL", 9, "3C0.PUL", ul_wait},
        {"3C0.PUL", 1, "3C0.PUL", ul_wait},
        {"3C0.PUL", 0, "3C0.PUL", ul_wait},
        // Only the last extension is replaced.
        {"A.B.OUT", 13, "A.B.XUL", ul_cmd_ok},
        {"A.B.OUT", 12, "A.B.UL", ul_cmd_ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.code));
        write_file(c.name, "data");
        upload_test_set_state(ul_cmd_ok);
        pass();
        ASSERT_EQ(upload_ul_state(), ul_wait);
        respond(error_resp(c.code));
        EXPECT_EQ(upload_ul_state(), c.next);
        EXPECT_EQ(slurp(c.becomes), "data");
        std::vector<fs::path> made;
        for (const auto& e : fs::directory_iterator("."))
            if (e.path().filename() != "qorval.log") made.push_back(e.path());
        for (const auto& m : made) fs::remove(m);
    }
}

// Error 4: the server does not know the number; the same file goes again as
// a new upload and takes the new number.
TEST_F(UploadTest, UnknownNumberSendsTheFileAgainAsNew) {
    write_file("3C0.PUL", "abc");
    write_file("A.OUT", "other");
    log_in();
    EXPECT_EQ(sent_continue(), 0x3C0u);
    respond(error_resp(4));
    EXPECT_EQ(upload_ul_state(), ul_cmd_ok);
    EXPECT_EQ(upload_pul(), 'R');
    pass();
    EXPECT_EQ(upload_ul_state(), ul_wait);
    EXPECT_EQ(upload_c_file().name, "3C0.PUL");
    EXPECT_EQ(sent_continue(), 0u);
    EXPECT_EQ(upload_pul(), 'O');
    respond(go(0x3C5, 0));
    EXPECT_EQ(slurp("3C5.PUL"), "abc");
    EXPECT_FALSE(fs::exists("3C0.PUL"));
    EXPECT_EQ(upload_c_file().name, "3C5.PUL");
}

// A rename never replaces: the file keeps its name and stays whole, the one
// in the way is untouched, and the report goes to standard error.
// A rename never replaces a file: a name that is taken gives the first free
// numbered one, said on the screen and in the log.
TEST_F(UploadTest, RenameNeverReplacesAnExistingFileAndTakesTheNextFreeName) {
    write_file("3C0.PUL", "new data");
    write_file("3C0.UL", "old");
    write_file("3C0-1.UL", "older");
    upload_test_set_state(ul_cmd_ok);
    pass();
    respond(go(0x3C0, 0));
    send_all_data();
    testing::internal::CaptureStderr();
    respond(ack);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(slurp("3C0-2.UL"), "new data");
    EXPECT_EQ(slurp("3C0.UL"), "old");
    EXPECT_EQ(slurp("3C0-1.UL"), "older");
    EXPECT_FALSE(fs::exists("3C0.PUL"));
    EXPECT_EQ(upload_ul_state(), ul_cmd_ok);
    const std::string said = "3C0.UL exists: 3C0.PUL is now 3C0-2.UL";
    EXPECT_NE(screen.all_text().find(said + "\r\n"), std::string::npos);
    EXPECT_NE(slurp("qorval.log").find(said + "\r\n"), std::string::npos);

    // The same at the go response; the numbered name still carries the
    // server's number for a later continue.
    write_file("REPORT.OUT", "report");
    pass();
    ASSERT_EQ(upload_c_file().name, "REPORT.OUT");
    write_file("7.PUL", "in the way");  // appears between request and go
    respond(go(7, 0));
    EXPECT_EQ(upload_c_file().name, "7-1.PUL");
    EXPECT_EQ(slurp("7-1.PUL"), "report");
    EXPECT_EQ(slurp("7.PUL"), "in the way");
    EXPECT_EQ(continue_number("7-1.PUL"), 7u);
    EXPECT_EQ(upload_ul_state(), ul_data);
    send_all_data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(upload_u()), 2),
              std::string("\x00\x01", 2));
}

TEST_F(UploadTest, NakDuringDataKeepsTheFileNakAfterEndRefusesIt) {
    write_file("REPORT.OUT", content(400, 3));
    log_in();
    respond(go(0x42, 0));
    pass();
    ASSERT_EQ(upload_ul_state(), ul_data);
    respond(nak(14));
    EXPECT_EQ(upload_ul_state(), ul_cmd_ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(upload_u()), 2),
              std::string("\x00\x01", 2));
    EXPECT_TRUE(fs::exists("42.PUL"));
    EXPECT_NE(slurp("qorval.log").find("Number of bytes uploaded = "), std::string::npos);

    pass();  // found again by the .pul search and continued
    EXPECT_EQ(upload_c_file().name, "42.PUL");
    EXPECT_EQ(sent_continue(), 0x42u);
    respond(go(0x42, 126));
    send_all_data();
    respond(nak(16));
    EXPECT_EQ(upload_ul_state(), ul_cmd_ok);
    EXPECT_EQ(slurp("42.XUL"), content(400, 3));
}

TEST_F(UploadTest, EventsOutsideTheTableChangeNothing) {
    write_file("1.PUL", content(1000, 4));
    upload_test_set_state(ul_uninit);
    respond(go(1, 0));
    EXPECT_EQ(upload_ul_state(), ul_uninit);
    respond(ack);
    EXPECT_EQ(upload_ul_state(), ul_uninit);

    upload_test_set_state(ul_cmd_ok);
    pass();
    for (const auto& p : {ack, nak(3)}) {
        respond(p);
        EXPECT_EQ(upload_ul_state(), ul_wait);
    }
    respond(go(1, 0));
    respond(ack);  // a stray ACK during data is a plain data step
    EXPECT_EQ(upload_ul_state(), ul_data);
    EXPECT_TRUE(fs::exists("1.PUL"));
    send_all_data();
    respond(go(9, 0));
    respond(error_resp(13));
    EXPECT_EQ(upload_ul_state(), ul_end);
    EXPECT_TRUE(fs::exists("1.PUL"));
}

TEST_F(UploadTest, NoFileLeftDisconnects) {
    upload_test_set_state(ul_cmd_ok);
    pass();
    EXPECT_EQ(loop_state(), state_disconnecting);
    EXPECT_EQ(upload_ul_state(), ul_cmd_ok);
    std::vector<Frame> frames = decode_frames(line.written);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, "ZF");
    EXPECT_EQ(frames[1].bytes, "DI");
}

// For the life of the object, files are opened with the rights of an
// ordinary user even when the tests run as root: a file of mode 000 then
// cannot be opened by anyone.
class OrdinaryUserFiles {
public:
    OrdinaryUserFiles() : was_(::setfsuid(65534)) {}
    ~OrdinaryUserFiles() { ::setfsuid(static_cast<uid_t>(was_)); }

private:
    int was_;
};

TEST_F(UploadTest, FileThatCannotBeOpenedDisconnects) {
    write_file("A.PUL", "x");
    fs::permissions("A.PUL", fs::perms::none);
    upload_test_set_state(ul_cmd_ok);
    {
        OrdinaryUserFiles as_user;
        const int fd = ::open("A.PUL", O_RDONLY);
        if (fd >= 0) ::close(fd);
        ASSERT_LT(fd, 0) << "the fixture failed to make the file unreadable";
        pass();
    }
    EXPECT_NE(screen.all_text().find("fopen A.PUL failed\r\n"), std::string::npos);
    EXPECT_EQ(loop_state(), state_disconnecting);
    EXPECT_EQ(upload_ul_state(), ul_cmd_ok);
    EXPECT_TRUE(fs::exists("A.PUL"));
}

// A read error is not an end of file: no DATA_END (which would get the file
// judged short and refused); the link is given up and the file kept.
TEST_F(UploadTest, ReadErrorGivesUpTheLinkAndKeepsTheFile) {
    const int directory = ::open(".", O_RDONLY);  // reading a directory fails
    ASSERT_GE(directory, 0);
    upload_test_file("3C0.PUL", directory);
    upload_test_set_state(ul_data);
    pass();
    EXPECT_EQ(loop_state(), state_disconnecting);
    EXPECT_NE(ftl0_type(upload_u()), DATA_END);
    const std::string said = "3C0.PUL set aside for this run: reading it failed (";
    EXPECT_NE(screen.text_in(12).find(said), std::string::npos) << screen.all_text();
    EXPECT_NE(slurp("qorval.log").find(said), std::string::npos);
    EXPECT_TRUE(is_set_aside("3C0.PUL"));
}

// zfree pacing: the first packet goes at the start value, then ZF queries at
// least 2000 ms apart and no data until an answer of 512 or more.
TEST_F(UploadTest, ControllerCountPacesTheData) {
    write_file("1.PUL", content(2000, 5));
    upload_test_set_state(ul_cmd_ok);
    pass();
    respond(go(1, 0));
    ASSERT_EQ(upload_zfree(), 512);
    pass();
    EXPECT_EQ(position(), 126);
    EXPECT_EQ(upload_zfree(), 462);
    pass();
    EXPECT_EQ(upload_timeout_zf(), static_cast<std::int32_t>(clock.now + 2000));
    std::int32_t first_query = upload_timeout_zf();
    // The loop, resting meanwhile, is woken as the next question falls due.
    EXPECT_EQ(upload_deadline(), first_query);
    for (int ms : {0, 1000, 2000}) {
        clock.now = static_cast<std::uint32_t>(first_query - 2000 + ms);
        pass();
        EXPECT_EQ(upload_timeout_zf(), first_query) << ms;  // no query before 2000 ms have passed
    }
    clock.now = static_cast<std::uint32_t>(first_query + 1);
    pass();
    EXPECT_EQ(upload_timeout_zf(), static_cast<std::int32_t>(clock.now + 2000));
    EXPECT_EQ(position(), 126);
    EXPECT_EQ(tx_timeout, static_cast<std::int32_t>(clock.now + 360000));

    take_free_count(511);
    pass();
    EXPECT_EQ(position(), 126);
    take_free_count(600);  // the answer arrived
    EXPECT_EQ(upload_deadline(), std::nullopt);
    pass();
    EXPECT_EQ(position(), 252);
    EXPECT_EQ(upload_zfree(), 550);
    pass();
    EXPECT_EQ(position(), 378);
    pass();
    EXPECT_EQ(position(), 378);

    int zf_frames = 0;
    for (const Frame& f : decode_frames(line.written))
        if (f.command && f.bytes == "ZF") ++zf_frames;
    EXPECT_EQ(zf_frames, 1 + 2);  // before the request, then two in data
}

// A clock that has run for more than 2^31 ms must not stall the queries
// behind the start value of their deadline.
TEST_F(UploadTest, ZfQueryIsNotStalledByALateClock) {
    clock.now = 0x90000000u;
    write_file("1.PUL", content(500, 6));
    upload_test_set_state(ul_cmd_ok);
    pass();
    respond(go(1, 0));
    take_free_count(100);
    pass();
    EXPECT_EQ(upload_timeout_zf(), static_cast<std::int32_t>(0x90000000u + 2000));
}

TEST_F(UploadTest, FullTransmitBufferHoldsTheData) {
    write_file("1.PUL", content(5000, 7));
    upload_test_set_state(ul_cmd_ok);
    pass();
    respond(go(1, 0));
    line.hold_output = true;
    long last = -1;
    for (int i = 0; i < 40 && position() != last; ++i) {
        last = position();
        take_free_count(30000);
        pass();
    }
    EXPECT_LT(position(), 5000);
    EXPECT_GT(position(), 0);
    EXPECT_EQ(position(), last);  // stopped while the line holds its bytes
    EXPECT_LE(gettxfree(port), 255);
    line.drain();
    gettxfree(port);
    take_free_count(30000);
    pass();
    EXPECT_GT(position(), last);
}

// Statistics: the same second as the go response shows the bytes as the
// rate; seconds past 2038 divide as well.
TEST_F(UploadTest, ThroughputNeverDividesByZero) {
    struct Case {
        std::int64_t base;
        std::int64_t elapsed;
        std::uint32_t bytes;
        const char* rate;
    };
    const Case cases[] = {
        {1700000000, 0, 1234, "1234"},  {1700000000, 2, 1234, "617"},
        {1700000000, -5, 1234, "1234"},  // clock set back
        {4000000000, 0, 300, "300"},    {4000000000, 3, 300, "100"},
        {2147483600, 100, 5000, "50"},  // across January 2038
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        close_logs();
        fs::remove("qorval.log");
        open_logs(false);
        screen.transcript.clear();
        clock.calendar_base = c.base;
        clock.now = 0;
        upload_test_statistics(clock.calendar(), c.bytes);
        clock.calendar_base += c.elapsed;
        PrtNbrBytes();
        EXPECT_EQ(upload_stop(), upload_start() + c.elapsed);
        std::string p = format_timestamp(clock.calendar());
        EXPECT_EQ(slurp("qorval.log"), p + "Number of bytes uploaded = " + std::to_string(c.bytes) +
                                           "\r\n" + p + "Throughput = " + c.rate +
                                           " bytes/second.\r\n");
        EXPECT_EQ(screen.all_text(), "Total number of bytes uploaded = " + std::to_string(c.bytes) +
                                         "\r\nThroughput = " + c.rate + " bytes/second.\r\n");
    }
}

TEST_F(UploadTest, PulIsSearchedBeforeOut) {
    write_file("A.OUT", "a");
    write_file("Z.pul", "z");
    upload_test_set_state(ul_cmd_ok);
    pass();
    EXPECT_EQ(upload_c_file().name, "Z.pul");
    EXPECT_EQ(upload_pul(), 'P');
    EXPECT_NE(screen.all_text().find("Requesting upload for file Z.pul.\r\n"), std::string::npos);
}

// A file is followed under the name it has now: asked for again under its
// new name it goes on as the same file of the run, while its old name,
// asked for again, is a new file.
TEST(RunFilesTest, AFileIsFoundAgainUnderTheNameItHasNow) {
    run_files_reset();
    file_requested("A.OUT", 300);
    file_numbered(0x5C);
    file_renamed("5C.PUL");
    file_on_server(126);
    file_requested("B.OUT", 200);
    file_ended(FileOutcome::accepted, "B.UL");
    file_requested("5C.PUL", 300);
    file_ended(FileOutcome::accepted, "5C.UL");
    file_requested("A.OUT", 10);
    file_requested("B.OUT", 20);
    std::vector<std::string> lines;
    for (const RunFile& f : run_files()) lines.push_back(run_file_line(f));
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "A.OUT: file 5C, accepted, 300 of 300 bytes on the server, now 5C.UL",
                  "B.OUT: no file number, accepted, 200 of 200 bytes on the server, now B.UL",
                  "A.OUT: no file number, unfinished, 0 of 10 bytes on the server",
                  "B.OUT: no file number, unfinished, 0 of 20 bytes on the server"}));
    run_files_reset();
}

}  // namespace
}  // namespace qorval
