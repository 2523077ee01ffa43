// SPDX-License-Identifier: MIT
// Writes everything observable of two fixed whole runs with the debug trace
// on (serial bytes, log, trace, screen transcript, exit codes and what was
// printed) into a folder, so that two builds can be compared byte for byte:
//
//     qorval-transcript OUT_DIR
//
// The scenario touches every road: a refused file, a link lost in mid-file
// and continued, the free-buffer pacing, status broadcasts while connected,
// a second run that ends on Esc.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "console/console.h"
#include "support/whole_run.h"

namespace {

namespace fs = std::filesystem;
using qorval::test::WholeRun;

void put(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// One line per run of text in one colour: how the texts were cut into calls
// is not seen on a terminal.
std::string screen_lines(const qorval::test::TestConsole& screen) {
    std::vector<qorval::test::TestConsole::Piece> runs;
    for (const auto& piece : screen.transcript) {
        if (!runs.empty() && runs.back().colour == piece.colour)
            runs.back().text += piece.text;
        else
            runs.push_back(piece);
    }
    std::string s;
    for (const auto& piece : runs) {
        s += std::to_string(piece.colour) + "\t";
        for (unsigned char c : piece.text) {
            if (c >= 0x20 && c < 0x7F && c != '\\') {
                s += static_cast<char>(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                s += hex;
            }
        }
        s += "\n";
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qorval-transcript OUT_DIR\n");
        return 2;
    }
    const fs::path out = fs::absolute(argv[1]);
    fs::create_directories(out);
    std::string codes;
    {
        WholeRun r;
        r.server.next_upload_error = 3;
        r.server.drop_after_bytes = 2000;
        r.controller.buffers = 300;
        r.controller.monitor_while_connected = true;
        r.configure("", "TXDELAY 25\r\n");
        r.upload_file("A.OUT", "refused\r\n");
        r.upload_file("B.OUT", qorval::test::awkward_body(3000, 2));
        r.upload_file("C.B.OUT", qorval::test::awkward_body(700, 3));
        r.at(20000, [&] { r.world->controller().options().buffers = 2000; });
        codes += "run 1: " + std::to_string(r.run({"/D"})) + "\n";
        codes += r.printed;

        r.upload_file("D.OUT", qorval::test::awkward_body(5000, 4));
        r.at(9000, [&] { r.screen.press(qorval::key_esc); });
        codes += "run 2: " + std::to_string(r.run({"/D"})) + "\n";
        codes += r.printed;

        const auto& bytes = r.world->host_bytes();
        put(out / "serial.bin", std::string(bytes.begin(), bytes.end()));
        put(out / "qorval.log", qorval::test::slurp("qorval.log"));
        put(out / "qorval.dbg", qorval::test::slurp("qorval.dbg"));
        put(out / "screen.txt", screen_lines(r.screen));
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator("."))
            names.insert(e.path().filename().string());
        std::string listed;
        for (const auto& n : names) listed += n + "\n";
        put(out / "files.txt", listed);
    }
    put(out / "exit.txt", codes);
    return 0;
}
