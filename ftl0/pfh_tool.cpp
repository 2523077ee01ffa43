// SPDX-License-Identifier: MIT
// qorval-pfh: makes an upload file from a message by putting a PACSAT File
// Header in front of it, checks the header of an existing file and shows
// its items.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ftl0/pfh.h"

namespace {

constexpr int kOk = 0;
constexpr int kProblems = 1;
// A usage error ends every qorval program with 1, before it does anything.
constexpr int kUsage = 1;
constexpr int kFileError = 2;

const char* const kHelp =
    "Usage: qorval-pfh make --from CALL --to ADDRESS [--title TEXT] [--type N]\n"
    "                       MESSAGEFILE [-o NAME]\n"
    "       qorval-pfh check FILE\n"
    "       qorval-pfh show FILE\n"
    "       qorval-pfh --help | --version\n"
    "\n"
    "make   puts a PACSAT File Header (mandatory and extended items) in front of\n"
    "       MESSAGEFILE and writes NAME.out, ready for qorval to upload. The\n"
    "       file-name items hold MESSAGEFILE's name in upper case, cut to 8 and 3\n"
    "       characters (hello.txt: HELLO and TXT); its creation time is\n"
    "       MESSAGEFILE's modification time.\n"
    "       --from CALL     the author, e.g. QQ1ABC (its callsign, without SSID,\n"
    "                       is also the uploader item)\n"
    "       --to ADDRESS    the destination, e.g. ALL or QQ2XYZ\n"
    "       --title TEXT    the title item (left out when not given)\n"
    "       --type N        the file type, 0 to 255 (default 0, ASCII text)\n"
    "       -o NAME         the output name; \".out\" is added unless NAME ends in\n"
    "                       it (default: MESSAGEFILE without its extension)\n"
    "       An existing output file is never replaced.\n"
    "check  reads FILE's header and prints each problem a server would refuse,\n"
    "       or \"ok\".\n"
    "show   prints each item of FILE's header (id, name, value), then the\n"
    "       problems check would print.\n"
    "\n"
    "Exit status: 0 done (check, show: the header is sound), 1 wrong usage or the\n"
    "header has problems, 2 a file that cannot be read or written.\n";

// Returns the exit status so that a caller can report and leave in one statement.
int usage(const std::string& why) {
    std::cerr << "qorval-pfh: " << why << "\nTry 'qorval-pfh --help'.\n";
    return kUsage;
}

// An empty file gives an empty vector, which is a valid body; only a failure gives nothing.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The first bytes of a file, as many as a header can take: all that show
// reads.
std::vector<std::uint8_t> read_head(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> head(qorval::PFH_MAX_HEADER);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // Cuts the buffer to what was read. The zeros left behind a short file would otherwise look
    // like an end mark to read_items. If the file did not open, the count is 0 and pfh_show gives
    // no lines.
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

bool ends_with_out(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    // Lower-cased for the comparison only, so "HELLO.OUT" counts as ending in .out and keeps its
    // spelling.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".out";
}

std::optional<unsigned> parse_type(const std::string& text) {
    // At most 4 digits keep the value at or below 9999, so the sum cannot overflow. "0255" is
    // accepted as 255, while "300" passes here and is refused by the range test.
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 255) return std::nullopt;
    return v;
}

int make(const std::vector<std::string>& args) {
    qorval::PfhFields fields;
    std::string message, name;
    bool have_from = false, have_to = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string* {
            return i + 1 < args.size() ? &args[++i] : nullptr;
        };
        if (a == "--help") {
            std::cout << kHelp;
            return kOk;
        }
        if (a == "--from" || a == "--to" || a == "--title" || a == "--type" || a == "-o") {
            const std::string* v = value();
            if (!v) return usage(a + " needs a value");
            if (a == "--from") {
                fields.source = *v;
                have_from = true;
            } else if (a == "--to") {
                fields.destination = *v;
                have_to = true;
            } else if (a == "--title") {
                fields.title = *v;
            } else if (a == "--type") {
                std::optional<unsigned> type = parse_type(*v);
                if (!type) return usage("--type takes a number from 0 to 255");
                fields.file_type = static_cast<std::uint8_t>(*type);
            } else {
                name = *v;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return usage("unknown option " + a);
        } else if (message.empty()) {
            message = a;
        } else {
            return usage("only one MESSAGEFILE");
        }
    }
    if (!have_from || !have_to) return usage("make needs --from and --to");
    if (message.empty()) return usage("make needs a MESSAGEFILE");
    qorval::pfh_dos_name(message, fields);
    if (name.empty()) name = std::filesystem::path(message).replace_extension().string();
    if (!ends_with_out(name)) name += ".out";

    std::optional<std::vector<std::uint8_t>> body = read_file(message);
    struct stat st {};
    if (!body || ::stat(message.c_str(), &st) != 0) {
        std::cerr << "qorval-pfh: cannot read " << message << ": " << std::strerror(errno) << "\n";
        return kFileError;
    }
    // The message was written when it was last changed; a time the item
    // cannot hold (before 1970, after 2106) is left to the server.
    if (st.st_mtime > 0 && st.st_mtime <= 0xFFFFFFFF)
        fields.create_time = static_cast<std::uint32_t>(st.st_mtime);
    std::vector<std::uint8_t> file;
    std::string why = qorval::pfh_build(fields, *body, file);
    if (!why.empty()) return usage(why);

    // "x": never replace a file that is already there (it may be the message).
    std::FILE* out = std::fopen(name.c_str(), "wbx");
    if (!out) {
        std::cerr << "qorval-pfh: cannot create " << name << ": " << std::strerror(errno) << "\n";
        return kFileError;
    }
    bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    if (std::fclose(out) != 0) written = false;
    if (!written) {
        std::cerr << "qorval-pfh: cannot write " << name << ": " << std::strerror(errno) << "\n";
        std::remove(name.c_str());
        return kFileError;
    }
    std::cout << name << ": " << file.size() << " bytes, header " << file.size() - body->size()
              << ", body " << body->size() << "\n";
    return kOk;
}

// check and show: FILE's header checked, after its items for show.
int check(const std::string& command, const std::vector<std::string>& args) {
    if (args.size() != 1 || (args[0].size() > 1 && args[0][0] == '-'))
        return usage(command + " takes one FILE");
    // Read in pieces, so that a file of any size is checked without holding
    // it in memory.
    const std::optional<qorval::PfhReport> report = qorval::pfh_check_file(args[0]);
    if (!report) {
        std::cerr << "qorval-pfh: cannot read " << args[0] << ": " << std::strerror(errno) << "\n";
        return kFileError;
    }
    if (command == "show")
        for (const std::string& line : qorval::pfh_show(read_head(args[0])))
            std::cout << line << "\n";
    if (report->ok()) {
        std::cout << "ok\n";
        return kOk;
    }
    for (const qorval::PfhIssue& issue : report->issues)
        std::cout << args[0] << ": " << qorval::pfh_issue_text(issue) << "\n";
    return kProblems;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("a command is needed: make, check or show");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h") {
        std::cout << kHelp;
        return kOk;
    }
    if (command == "--version") {
        std::cout << "qorval-pfh " << QORVAL_VERSION << "\n";
        return kOk;
    }
    // The commands get their arguments without their own name, so their indexes start at the first
    // real argument.
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "make") return make(rest);
    // Both commands share one function, which needs the name to decide on printing the items and
    // for its usage message.
    if (command == "check" || command == "show") return check(command, rest);
    return usage("unknown command " + command);
}
