// The program file deleted under a running server, as a package upgrade deletes or replaces
// it: the server still starts engine owners, from its own running image.

#include <unistd.h>

#include <gtest/gtest.h>

#include "system/engine_harness.hpp"

namespace orvel::engine_test {
namespace {

constexpr const char* k_chat_model = "qwen3.5-4b-q4";

std::string link_target(const fs::path& link) {
    std::error_code ec;
    return fs::read_symlink(link, ec).string();
}

TEST(DeletedProgramTest, GenerateAfterTheProgramFileIsDeletedStartsTheOwnerFromTheRunningImage) {
    test::TempDir dir;
    const fs::path copy = dir.path() / "bin" / "orvel-ai-runtime";
    fs::create_directories(copy.parent_path());
    fs::copy_file(test::runtime_binary(), copy);
    fs::permissions(copy, fs::perms(0755));
    Runtime rt(dir.path(), {}, std::nullopt, copy);
    ASSERT_TRUE(fs::remove(copy));

    rt.fake.script(k_chat_model, {{"answer", "Still the same build."}});
    EXPECT_EQ(rt.ask_one(rt.generate(k_chat_model, chat_request("Hi"))),
              json({{"type", "complete"}, {"text", "Still the same build."}}));

    // The owner runs the server's own (deleted) image and is shown under its former path, with
    // the usual engine-owner arguments after it.
    auto starts = rt.fake.starts();
    ASSERT_EQ(starts.size(), 1u);
    const pid_t owner = starts[0]["ppid"];
    const std::string server_image = link_target("/proc/" + std::to_string(rt.pid()) + "/exe");
    EXPECT_EQ(server_image, copy.string() + " (deleted)");
    EXPECT_EQ(link_target("/proc/" + std::to_string(owner) + "/exe"), server_image);
    const std::vector<std::string> owner_argv = proc_strings(owner, "cmdline");
    ASSERT_GE(owner_argv.size(), 3u);
    EXPECT_EQ(owner_argv[0], server_image);
    EXPECT_EQ(owner_argv[1], "--engine-owner");
    EXPECT_EQ(owner_argv[2], rt.engine().string());

    EXPECT_EQ(rt.ask_one(rt.envelope({{"type", "ping"}}))["type"], "ready");
}

}  // namespace
}  // namespace orvel::engine_test
