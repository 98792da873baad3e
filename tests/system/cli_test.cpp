// The program's command line and exit codes, through the real program.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "system/program_runner.hpp"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;

// The exact stderr expected from each malformed line below; EXPECT_EQ compares it whole, trailing
// newline included, so any extra output fails the case.
const std::string k_parse_message =
    "Could not read the response of the OpenAI-compatible backend.\n";
// Expected stderr for the lines that parse but name an empty or relative path; they exit 1 like
// malformed lines, but with this message instead.
const std::string k_bad_url_message = "Invalid base URL for the OpenAI-compatible backend.\n";
// The one line --version must print on stdout, compared exactly.
const std::string k_version_line =
    "orvel-ai/1.3.0 llama.cpp de5122d879d00d2895c36be7e0cee94105aeeabd\n";

// Quotes each word so that empty words stay visible in failure messages: {"--root", ""} becomes "[
// '--root' '' ]".
std::string describe(const std::vector<std::string>& args) {
    std::string out = "[";
    for (const auto& a : args)
        out += " '" + a + "'";
    return out + " ]";
}

// fs::is_empty throws filesystem_error when the path does not exist, so this suits only a
// directory the test still holds.
bool empty_dir(const fs::path& dir) {
    return fs::is_empty(dir);
}

TEST(CommandLineTest, VersionIgnoresFurtherWords) {
    const std::vector<std::vector<std::string>> cases = {
        {"--version"},
        {"--version", "extra"},
        {"--version", "--root", "/a", "--engine", "/b"},
        {"--version", "\xff\xfe"}};
    // The loop pairs runs[i] with cases[i], so each run's result follows the order of the cases.
    auto runs = run_programs(runtime_binary(), cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& args = cases[i];
        const auto& run = runs[i];
        EXPECT_EQ(run.exit.code, 0) << describe(args);
        EXPECT_EQ(run.out, k_version_line) << describe(args);
        EXPECT_EQ(run.err, "") << describe(args);
    }
}

TEST(CommandLineTest, MalformedLinesPrintTheParseMessageAndExitOne) {
    TempDir dir;
    const std::string a = (dir.path() / "a").string();
    const std::string b = (dir.path() / "b").string();
    // Together the cases fix the grammar: --root then --engine in that order, each once, flags in
    // exact lowercase with separate values, no word after them, and no word that is not valid
    // UTF-8.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"\xff"},
        {"\xc0\xaf"},      // overlong encoding of '/'
        {"\xed\xa0\x80"},  // a surrogate
        {"--root\xff", a, "--engine", b},
        {"--ROOT", a, "--engine", b},
        {"--Version"},
        {"-v"},
        {"-r", a, "--engine", b},
        {"--root=" + a, "--engine", b},
        {"--root=" + a, "--engine=" + b},
        {"--engine", b, "--root", a},
        {"--root"},
        {"--root", a},
        {"--root", a, "--engine"},
        {"--root", a, "--engine", b, "extra"},
        {"--root", a, "--engine", b, ""},
        {"--root", a, "--ENGINE", b},
        {"--root", a, "--root", b},
        {"--engine-owner=/bin/true"},
    };
    auto runs = run_programs(runtime_binary(), cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& args = cases[i];
        const auto& run = runs[i];
        EXPECT_EQ(run.exit.code, 1) << describe(args);
        EXPECT_EQ(run.err, k_parse_message) << describe(args);
        EXPECT_EQ(run.out, "") << describe(args);
    }
    // a and b are only built as strings, so an empty dir shows the program created neither path
    // nor anything else.
    EXPECT_TRUE(empty_dir(dir.path())) << "a malformed line creates nothing";
}

TEST(CommandLineTest, RelativePathsAreRefusedBeforeAnythingIsCreated) {
    TempDir dir;
    const std::string new_root = (dir.path() / "new-root").string();
    // These lines parse, so each word after a flag is taken as its value: the '--engine' right
    // after --root is a relative path and reaches the path check, not the parser.
    const std::vector<std::vector<std::string>> cases = {
        {"--root", "relative", "--engine", "/usr/bin/true"},
        {"--root", "./relative", "--engine", "/usr/bin/true"},
        {"--root", "", "--engine", "/usr/bin/true"},
        {"--root", new_root, "--engine", "engine"},
        {"--root", new_root, "--engine", ""},
        {"--root", "relative", "--engine", "engine"},
        {"--root", "--engine", "--engine", "/usr/bin/true"},
    };
    LaunchOptions options;
    // With dir as the working directory, any relative root the program created would land inside
    // it and fail the final emptiness check.
    options.cwd = dir.path();
    auto runs = run_programs(runtime_binary(), cases, options);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& args = cases[i];
        const auto& run = runs[i];
        EXPECT_EQ(run.exit.code, 1) << describe(args);
        EXPECT_EQ(run.err, k_bad_url_message) << describe(args);
        EXPECT_EQ(run.out, "") << describe(args);
    }
    EXPECT_TRUE(empty_dir(dir.path())) << "no directory may be created";
}

TEST(CommandLineTest, EngineOwnerWithoutProgramExitsTwoSilently) {
    // --engine-owner with no program after it exits 2 and prints nothing, unlike the exit-1 parse
    // failures.
    auto run = run_program(runtime_binary(), {"--engine-owner"});
    EXPECT_EQ(run.exit.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

TEST(CommandLineTest, ClosedStandardDescriptorsAreReopenedOnTheNullDevice) {
    TempDir dir;
    LaunchOptions options;
    // With 0, 1 and 2 closed at launch, the next descriptors the program opens would take those
    // numbers unless it reopens them on /dev/null first.
    options.close_fds = {0, 1, 2};
    RunningProgram server(runtime_binary(),
                          {"--root", dir.path().string(), "--engine", "/nonexistent/engine"},
                          options);
    // Registration means startup is past its early steps, so the descriptors inspected below are
    // the ones the server keeps.
    ASSERT_TRUE(await_file(dir.path() /
                           ("runtime-orvel-ai-1.3.0-llama-de5122d879d00d2895c36be7e0"
                            "cee94105aeeabd-x86_64-metal") /
                           "runtime.json"))
        << "the server did not register";
    for (int fd = 0; fd <= 2; ++fd) {
        // Each /proc/<pid>/fd/<n> entry is a symlink naming what descriptor n refers to, so
        // read_symlink yields "/dev/null" for the null device.
        const fs::path link = "/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(fd);
        EXPECT_EQ(fs::read_symlink(link), "/dev/null") << "fd " << fd;
    }
}

}  // namespace
}  // namespace orvel::test
