// The registration record, the UUIDs and token it is made of, and its atomic file.

#include "local/registration.hpp"

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "support/test_support.hpp"

namespace orvel::local {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool lower_hex(std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Registration sample() {
    return Registration{.token = std::string(64, 'a'),
                        .version = "orvel-ai/1.3.0",
                        .engine = "llama-x",
                        .pid = 4294967295U,
                        .port = 65535};
}

TEST(RegistrationRecordTest, SerializesCompactWithFieldsInFileOrder) {
    EXPECT_EQ(sample().serialize(),
              "{\"pid\":4294967295,\"port\":65535,\"token\":\"" + std::string(64, 'a') +
                  "\",\"version\":\"orvel-ai/1.3.0\",\"engine\":\"llama-x\"}");
    Registration zero{.token = "q\"\\\n", .version = "", .engine = "", .pid = 0, .port = 0};
    EXPECT_EQ(zero.serialize(), R"({"pid":0,"port":0,"token":"q\"\\\n","version":"","engine":""})");
}

TEST(UuidTest, Version4LayoutInBothForms) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string hex = uuid_v4_hex();
        ASSERT_EQ(hex.size(), 32U);
        ASSERT_TRUE(lower_hex(hex)) << hex;
        EXPECT_EQ(hex[12], '4') << hex;
        EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << hex;
        seen.insert(hex);

        const std::string dashed = uuid_v4_hyphenated();
        ASSERT_EQ(dashed.size(), 36U);
        for (std::size_t at : {8U, 13U, 18U, 23U})
            EXPECT_EQ(dashed[at], '-') << dashed;
        std::string digits = dashed;
        std::erase(digits, '-');
        ASSERT_EQ(digits.size(), 32U);
        EXPECT_TRUE(lower_hex(digits)) << dashed;
        EXPECT_EQ(dashed[14], '4') << dashed;
        EXPECT_NE(std::string("89ab").find(dashed[19]), std::string::npos) << dashed;
    }
    EXPECT_EQ(seen.size(), 200U);
}

TEST(TokenTest, TwoUuidsOfHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string token = make_token();
        ASSERT_EQ(token.size(), 64U);
        ASSERT_TRUE(lower_hex(token)) << token;
        EXPECT_EQ(token[12], '4');
        EXPECT_EQ(token[44], '4');
        EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos) << token;
        EXPECT_NE(std::string("89ab").find(token[48]), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 100U);
}

TEST(RuntimeDirTest, NameCarriesVersionAndEngineBuild) {
    EXPECT_EQ(runtime_dir("/data/root"),
              "/data/root/runtime-orvel-ai-1.3.0-"
              "llama-de5122d879d00d2895c36be7e0cee94105aeeabd-x86_64-metal");
    EXPECT_EQ(runtime_dir("/data/root").filename().string().size(), 82U);
}

class WriteRegistrationTest : public ::testing::Test {
  protected:
    Result<void> write(const fs::path& dir, const Registration& registration) {
        return test::run_async(io, write_registration(dir, registration));
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            out.push_back(entry.path().filename().string());
        }
        return out;
    }

    boost::asio::io_context io;
    test::TempDir dir;
};

TEST_F(WriteRegistrationTest, WritesThePrivateFileAndLeavesNothingElse) {
    const mode_t old_mask = ::umask(0);  // the mode must not depend on the mask
    auto written = write(dir.path(), sample());
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(names(), std::vector<std::string>{"runtime.json"});
    EXPECT_EQ(read_file(dir.path() / "runtime.json"), sample().serialize());
    EXPECT_EQ(mode_of(dir.path() / "runtime.json"), 0600U);
}

TEST_F(WriteRegistrationTest, ReplacesAnEarlierRecordWhole) {
    std::ofstream(dir.path() / "runtime.json") << std::string(4096, 'x');
    ::chmod((dir.path() / "runtime.json").c_str(), 0644);
    ASSERT_TRUE(write(dir.path(), sample()));
    EXPECT_EQ(read_file(dir.path() / "runtime.json"), sample().serialize());
    EXPECT_EQ(mode_of(dir.path() / "runtime.json"), 0600U);
    EXPECT_EQ(names().size(), 1U);
}

TEST_F(WriteRegistrationTest, MissingDirectoryIsIo) {
    auto written = write(dir.path() / "absent", sample());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), AiError::from_errno(ENOENT));
}

TEST_F(WriteRegistrationTest, RenameOntoADirectoryFailsAndKeepsTheTemporaryFile) {
    // A directory in the way of runtime.json makes the last step fail after the write.
    fs::create_directory(dir.path() / "runtime.json");
    fs::create_directory(dir.path() / "runtime.json" / "keep");
    auto written = write(dir.path(), sample());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::Io);
    auto entries = names();
    ASSERT_EQ(entries.size(), 2U);
    const std::string temporary = entries[0] == "runtime.json" ? entries[1] : entries[0];
    EXPECT_EQ(temporary.size(), 41U) << temporary;
    EXPECT_TRUE(temporary.ends_with(".json"));
    EXPECT_EQ(temporary[14], '4');
    EXPECT_EQ(read_file(dir.path() / temporary), sample().serialize());
    EXPECT_EQ(mode_of(dir.path() / temporary), 0600U);
}

}  // namespace
}  // namespace orvel::local
