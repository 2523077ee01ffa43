// SPDX-License-Identifier: MIT
// The three programs as an operator meets them first: their help, their
// version and their answer to a wrong option, all in one form.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "support/harness.h"

namespace qorval {
namespace {

struct Output {
    int code = -1;
    std::string out, err;
};

Output run(const std::string& program, const std::string& args) {
    test::ScratchDir dir;  // an empty folder: nothing to upload, no configuration
    const std::string bin = (std::filesystem::path(QORVAL_BINARY_DIR) / program).string();
    const std::string cmd = bin + " " + args + " 2>stderr.txt";
    Output o;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return o;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) o.out.append(buf, n);
    const int status = pclose(p);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.err = test::slurp("stderr.txt");
    return o;
}

TEST(Programs, HelpVersionAndWrongUsageAreAlike) {
    for (const std::string program : {"qorval", "qorval-dl", "qorval-sim", "qorval-pfh"}) {
        SCOPED_TRACE(program);
        const Output help = run(program, "--help");
        EXPECT_EQ(help.code, 0);
        EXPECT_EQ(help.out.rfind("Usage: " + program + " ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("\n       " + program + " --help | "), std::string::npos)
            << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos);
        EXPECT_NE(help.out.find("\nExit status: 0 "), std::string::npos)
            << "the exit codes are listed";
        EXPECT_EQ(run(program, "-h").out, help.out);

        const Output version = run(program, "--version");
        EXPECT_EQ(version.code, 0);
        EXPECT_EQ(version.out, program + " " + QORVAL_VERSION + "\n");
    }
    for (const std::string program : {"qorval", "qorval-dl"})
        for (const char* form : {"-?", "/?"})
            EXPECT_EQ(run(program, form).out, run(program, "-h").out) << program << " " << form;

    // The tools name what is wrong and where to read more.
    for (const std::string program : {"qorval-sim", "qorval-pfh"}) {
        const Output wrong = run(program, "--frobnicate");
        EXPECT_EQ(wrong.code, 1) << program;
        EXPECT_NE(wrong.err.find("Try '" + program + " --help'."), std::string::npos) << wrong.err;
    }
    // A switch none of them knows is named, and ends the program with 1, as
    // every usage error does.
    for (const std::string program : {"qorval", "qorval-sim", "qorval-pfh"}) {
        const Output wrong = run(program, "-V");
        EXPECT_EQ(wrong.code, 1) << program;
        EXPECT_NE(wrong.err.find("-V"), std::string::npos) << program << ": " << wrong.err;
    }
}

// The simulator needs one of its four modes and a folder; a usage error
// names every mode, so the operator sees the choice.
TEST(Programs, TheSimulatorsUsageErrorsNameEveryMode) {
    const std::string modes = "--link PATH, --agw PORT, --agw-client HOST:PORT and --kiss PORT";
    const struct {
        const char* args;
        std::string error;
    } cases[] = {
        {"--dir x", "--dir DIR and one of " + modes + " are required"},
        {"--link x", "--dir DIR and one of " + modes + " are required"},
        {"--agw 8000", "--dir DIR and one of " + modes + " are required"},
        {"", "--dir DIR and one of " + modes + " are required"},
        {"--link x --agw 8000 --dir y", "only one of " + modes},
        {"--agw 8000 --agw-client 127.0.0.1:8001 --dir y", "only one of " + modes},
        {"--kiss 8001 --agw 8000 --dir y", "only one of " + modes},
        {"--kiss 8001", "--dir DIR and one of " + modes + " are required"},
    };
    for (const auto& c : cases) {
        const Output o = run("qorval-sim", c.args);
        EXPECT_EQ(o.code, 1) << c.args;
        EXPECT_EQ(o.err, "qorval-sim: " + c.error + "\nTry 'qorval-sim --help'.\n") << c.args;
    }
}

// The simulator's FTL0 version has an option of its own name.
TEST(Programs, TheSimulatorsFtl0VersionOption) {
    const Output bad = run("qorval-sim", "--ftl0-version=9 --link x --dir y");
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("bad value for --ftl0-version: 9"), std::string::npos) << bad.err;
    EXPECT_EQ(run("qorval-sim", "--ftl0-version=2 --help").code, 0);
    EXPECT_NE(run("qorval-sim", "--help").out.find("--ftl0-version=N"), std::string::npos);
}

// Every option a program's help lists is in its manual page, so the page
// grows with the program; and each page shows examples.
TEST(Programs, TheManualPagesNameEveryOption) {
    const std::regex option(R"(--[a-z0-9-]+)");
    for (const std::string program : {"qorval", "qorval-sim", "qorval-pfh"}) {
        std::string page =
            test::slurp(std::filesystem::path(QORVAL_SOURCE_DIR) / "doc" / (program + ".1"));
        ASSERT_FALSE(page.empty()) << program;
        // The page's "\-" is a plain "-" once formatted.
        for (std::size_t at; (at = page.find("\\-")) != std::string::npos;) page.erase(at, 1);
        std::string title = program;
        for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(page.find(".TH " + title + " 1 "), std::string::npos) << program;
        EXPECT_NE(page.find("\n.SH EXAMPLES\n"), std::string::npos) << program;
        const std::string help = run(program, "--help").out;
        for (std::sregex_iterator m(help.begin(), help.end(), option), end; m != end; ++m)
            EXPECT_NE(page.find(m->str()), std::string::npos) << program << ": " << m->str();
    }
}

}  // namespace
}  // namespace qorval
