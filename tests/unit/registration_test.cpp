// The registration record, the UUIDs and token it is made of, and its atomic file.

#include "local/registration.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "support/files.hpp"
#include "support/test_support.hpp"

namespace orvel::local {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text_file(const fs::path& path, const std::string& text) {
    // The temporary stream writes and closes at the end of the statement.
    std::ofstream(path, std::ios::binary) << text;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits; a failed stat
// is reported and yields 0 from the zeroed struct.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// True when each character is a lowercase hex digit; an empty view counts as true.
bool lower_hex(std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// pid and port take the largest values of 32-bit and 16-bit unsigned types, so the serialization
// must print them in full.
Registration sample() {
    return Registration{.token = std::string(64, 'a'),
                        .version = "orvel-ai/1.3.0",
                        .engine = "llama-x",
                        .pid = 4294967295U,
                        .port = 65535};
}

TEST(RegistrationRecordTest, SerializesCompactWithFieldsInFileOrder) {
    // The expected text has no spaces and its keys in the order pid, port, token, version, engine.
    EXPECT_EQ(sample().serialize(),
              "{\"pid\":4294967295,\"port\":65535,\"token\":\"" + std::string(64, 'a') +
                  "\",\"version\":\"orvel-ai/1.3.0\",\"engine\":\"llama-x\"}");
    // The token holds a quote, a backslash and a newline, which must come out as JSON escapes;
    // empty strings and zero numbers are still written.
    Registration zero{.token = "q\"\\\n", .version = "", .engine = "", .pid = 0, .port = 0};
    EXPECT_EQ(zero.serialize(), R"({"pid":0,"port":0,"token":"q\"\\\n","version":"","engine":""})");
}

TEST(UuidTest, Version4LayoutInBothForms) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string hex = uuid_v4_hex();
        ASSERT_EQ(hex.size(), 32U);
        ASSERT_TRUE(lower_hex(hex)) << hex;
        // In the 32-digit form the version digit sits at index 12 and the variant digit, one of 8,
        // 9, a or b, at index 16.
        EXPECT_EQ(hex[12], '4') << hex;
        EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << hex;
        seen.insert(hex);

        const std::string dashed = uuid_v4_hyphenated();
        ASSERT_EQ(dashed.size(), 36U);
        // The hyphens at 8, 13, 18 and 23 move those two digits to indices 14 and 19.
        for (std::size_t at : {8U, 13U, 18U, 23U})
            EXPECT_EQ(dashed[at], '-') << dashed;
        std::string digits = dashed;
        std::erase(digits, '-');
        ASSERT_EQ(digits.size(), 32U);
        EXPECT_TRUE(lower_hex(digits)) << dashed;
        EXPECT_EQ(dashed[14], '4') << dashed;
        EXPECT_NE(std::string("89ab").find(dashed[19]), std::string::npos) << dashed;
    }
    // 200 calls must give 200 different values.
    EXPECT_EQ(seen.size(), 200U);
}

TEST(TokenTest, TwoUuidsOfHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string token = make_token();
        ASSERT_EQ(token.size(), 64U);
        ASSERT_TRUE(lower_hex(token)) << token;
        // A token is two 32-digit UUIDs joined, so the version and variant digits recur 32 places
        // later, at 44 and 48.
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
    // The directory name's length is pinned at 82 characters.
    EXPECT_EQ(runtime_dir("/data/root").filename().string().size(), 82U);
}

// Each test gets a fresh TempDir; write runs write_registration to completion on its own
// io_context, either through a descriptor it opens on a path or through one the test already
// holds.
class WriteRegistrationTest : public ::testing::Test {
  protected:
    // Through a descriptor of the directory, as the server passes the one it checked.
    static Result<void> write(const fs::path& path, const Registration& registration) {
        Fd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(directory) << path;
        return write(directory.get(), registration);
    }
    static Result<void> write(int directory, const Registration& registration) {
        boost::asio::io_context io;
        return test::run_async(io, write_registration(directory, registration));
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            out.push_back(entry.path().filename().string());
        }
        // Sorted so the listing compares equal whatever order the directory yields.
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempDir dir;
};

TEST_F(WriteRegistrationTest, WritesThePrivateFileAndLeavesNothingElse) {
    const mode_t old_mask = ::umask(0);  // the mode must not depend on the mask
    auto written = write(dir.path(), sample());
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().message();
    // Only runtime.json remains: no temporary file is left beside it.
    EXPECT_EQ(names(), std::vector<std::string>{"runtime.json"});
    EXPECT_EQ(read_file(dir.path() / "runtime.json"), sample().serialize());
    EXPECT_EQ(mode_of(dir.path() / "runtime.json"), 0600U);
}

TEST_F(WriteRegistrationTest, ReplacesAnEarlierRecordWhole) {
    // The earlier record is longer than the new one and has mode 0644.
    std::ofstream(dir.path() / "runtime.json") << std::string(4096, 'x');
    ::chmod((dir.path() / "runtime.json").c_str(), 0644);
    ASSERT_TRUE(write(dir.path(), sample()));
    // The content is exactly the shorter record with none of the 4096 old bytes after it, and the
    // mode is 0600 again, so the old file was replaced rather than written over in place.
    EXPECT_EQ(read_file(dir.path() / "runtime.json"), sample().serialize());
    EXPECT_EQ(mode_of(dir.path() / "runtime.json"), 0600U);
    EXPECT_EQ(names().size(), 1U);
}

TEST_F(WriteRegistrationTest, WritesIntoTheDirectoryHeldEvenWhenItsPathNowLeadsElsewhere) {
    // The directory is moved away and a link to another one put in its place after it was
    // opened: the record still goes where the descriptor leads, and nothing through the link.
    fs::create_directory(dir.path() / "runtime");
    fs::create_directory(dir.path() / "elsewhere");
    Fd held(::open((dir.path() / "runtime").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    fs::rename(dir.path() / "runtime", dir.path() / "moved");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "runtime");

    // Written through held, which still refers to the directory now named moved.
    auto written = write(held.get(), sample());
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(read_file(dir.path() / "moved" / "runtime.json"), sample().serialize());
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST_F(WriteRegistrationTest, RemovedDirectoryIsIo) {
    fs::create_directory(dir.path() / "gone");
    Fd held(::open((dir.path() / "gone").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    fs::remove(dir.path() / "gone");
    auto written = write(held.get(), sample());
    ASSERT_FALSE(written);
    // Writing into a directory that no longer exists fails with ENOENT, mapped through
    // AiError::from_errno.
    EXPECT_EQ(written.error(), AiError::from_errno(ENOENT));
}

// No room in a regular file, with the signal that would end this process ignored: a write
// fails with EFBIG.
struct NoFileGrowth {
    // Members are built in order and destroyed in reverse, so SIGXFSZ is ignored before the size
    // limit drops to 0 and stays ignored until the limit is restored.
    test::SignalDisposition signal{SIGXFSZ, SIG_IGN};
    test::FileSizeLimit limit{0};
};

TEST_F(WriteRegistrationTest, FailureAfterTheTemporaryRecordWasMadeRemovesIt) {
    struct Case {
        const char* name;
        bool runtime_json_is_directory;  // the rename fails after the write
        bool no_file_growth;             // the write fails
        int error_number;
    };
    // In the first case the size limit makes the write fail; in the second a non-empty directory
    // named runtime.json makes the final rename fail.
    const std::vector<Case> cases = {
        {"write fails", false, true, EFBIG},
        {"rename onto a directory fails", true, false, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works in its own TempDir so its listing sees only that case's files.
        test::TempDir root;
        std::vector<std::string> before;
        if (c.runtime_json_is_directory) {
            fs::create_directory(root.path() / "runtime.json");
            write_text_file(root.path() / "runtime.json" / "keep", "kept");
        }
        Result<void> written;
        {
            // The optional confines the limit to the write: leaving the block lifts it before the
            // listing and reads below.
            std::optional<NoFileGrowth> limit;
            if (c.no_file_growth) limit.emplace();
            written = write(root.path(), sample());
        }
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), AiError::from_errno(c.error_number));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root.path())) {
            names.push_back(entry.path().filename().string());
        }
        // Either way no temporary record is left, and in the directory case runtime.json and its
        // content are untouched.
        EXPECT_EQ(names, c.runtime_json_is_directory ? std::vector<std::string>{"runtime.json"}
                                                     : std::vector<std::string>{});
        if (c.runtime_json_is_directory) {
            EXPECT_EQ(read_file(root.path() / "runtime.json" / "keep"), "kept");
        }
    }
}

}  // namespace
}  // namespace orvel::local
