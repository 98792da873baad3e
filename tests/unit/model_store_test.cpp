// The model store: where a model's file lies, and the checks of size and digest before it is
// used, on real files under a temporary data root.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local/model_store.hpp"
#include "support/test_support.hpp"

namespace orvel::local {
namespace {

namespace fs = std::filesystem;

const fs::path k_fixtures = fs::path(ORVEL_SOURCE_DIR) / "tests" / "fixtures" / "models";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        static constexpr char k_hex[] = "0123456789abcdef";
        hex += k_hex[digest[i] >> 4];
        hex += k_hex[digest[i] & 0xF];
    }
    return hex;
}

Result<fs::path> verify(const ModelStore& store, const CatalogModel& model) {
    boost::asio::io_context io;
    return test::run_async(io, store.verify(model), std::chrono::seconds(20));
}

AiError unavailable(std::string_view id) {
    return AiError::model_unavailable(std::string(id) +
                                      ": download or repair the model in Settings");
}

// A data root holding, at its catalogue place, the file of the fixture catalogue's `id`.
class ModelStoreTest : public ::testing::Test {
  protected:
    const CatalogModel& entry(std::string_view id) { return **catalog::model(id); }
    fs::path place(const CatalogModel& m) { return store.path(m); }
    void install(const CatalogModel& m) {
        fs::create_directories(place(m).parent_path());
        fs::copy_file(k_fixtures / m.file, place(m));
    }

    test::TempDir root;
    ModelStore store{root.path()};
};

TEST(ModelStorePath, JoinsRootModelsDigestAndFile) {
    const CatalogModel m{"qwen3.5-2b-q4",
                         "",
                         "",
                         "",
                         "Qwen3.5-2B-Q4_K_M.gguf",
                         "aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914699223",
                         "",
                         1};
    EXPECT_EQ(ModelStore("/data").path(m),
              fs::path("/data/models/aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914"
                       "699223/Qwen3.5-2B-Q4_K_M.gguf"));
    const auto p = ModelStore("/root").path(**catalog::model("qwen3-embedding-0.6b-q8"));
    EXPECT_EQ(p.filename(), "Qwen3-Embedding-0.6B-Q8_0.gguf");
    EXPECT_EQ(p.parent_path().filename(), k_catalog[0].sha256);
    EXPECT_EQ(p.parent_path().parent_path(), fs::path("/root/models"));
}

TEST_F(ModelStoreTest, AcceptsEveryCorrectFixtureFile) {
    for (const auto& m : k_catalog) {
        install(m);
        auto r = verify(store, m);
        ASSERT_TRUE(r.has_value()) << m.id << ": " << r.error().message();
        EXPECT_EQ(*r, place(m));
    }
}

TEST_F(ModelStoreTest, AMissingDirectoryIsUnavailableNotIo) {
    auto r = verify(store, entry("qwen3.5-9b-q4"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), unavailable("qwen3.5-9b-q4"));
    EXPECT_EQ(r.error().text(), "qwen3.5-9b-q4: download or repair the model in Settings");
}

TEST_F(ModelStoreTest, RefusesAChangedByte) {
    const auto& m = entry("qwen3.5-4b-q4");
    std::string content = read_file(k_fixtures / m.file);
    content[content.size() / 2] ^= 0x01;
    write_file(place(m), content);
    auto r = verify(store, m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), unavailable(m.id));
}

TEST_F(ModelStoreTest, RefusesADirectoryOrADanglingLinkInPlaceOfTheFile) {
    const auto& m = entry("qwen3.5-2b-q4");
    fs::create_directories(place(m));
    EXPECT_EQ(verify(store, m).error(), unavailable(m.id));
    fs::remove(place(m));
    fs::create_symlink(root.path() / "nowhere", place(m));
    EXPECT_EQ(verify(store, m).error(), unavailable(m.id));
}

TEST_F(ModelStoreTest, FollowsASymbolicLinkToTheRightFile) {
    const auto& m = entry("qwen3-embedding-0.6b-q8");
    fs::create_directories(place(m).parent_path());
    fs::create_symlink(k_fixtures / m.file, place(m));
    auto r = verify(store, m);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, place(m));
}

TEST_F(ModelStoreTest, ReadsFilesOfManyBlocks) {
    std::mt19937_64 random(42);
    // Empty, one block, one block and a byte, and files that go round the ring of four blocks
    // once and several times, with a tail.
    for (std::size_t size : {std::size_t{0}, std::size_t{131'072}, std::size_t{131'073},
                             std::size_t{3 * 131'072 + 17}, std::size_t{13 * 131'072 + 5}}) {
        std::string content(size, '\0');
        for (auto& c : content)
            c = static_cast<char>(random());
        const std::string digest = sha256_hex(content);
        const CatalogModel m{"big", "", "", "", "big.gguf", digest, "", size};
        write_file(place(m), content);
        auto r = verify(store, m);
        ASSERT_TRUE(r.has_value()) << size << ": " << r.error().message();
        if (size == 0) continue;
        // The same file with its last byte changed is caught at the very end.
        content.back() ^= 0x40;
        write_file(place(m), content);
        EXPECT_EQ(verify(store, m).error(), unavailable("big")) << size;
    }
}

// Runs the rest of a test under another user when the tests run as root, who can read any file;
// restores root on destruction.
class AsOtherUser {
  public:
    AsOtherUser() {
        if (::geteuid() != 0) return;
        m_switched = ::setegid(65534) == 0 && ::seteuid(65534) == 0;
        m_possible = m_switched;
    }
    ~AsOtherUser() {
        if (m_switched) {
            [[maybe_unused]] int a = ::seteuid(0);
            [[maybe_unused]] int b = ::setegid(0);
        }
    }
    bool possible() const { return m_possible; }

  private:
    bool m_switched = false;
    bool m_possible = true;
};

TEST_F(ModelStoreTest, AFileWhoseContentCannotBeReadIsIo) {
    const auto& m = entry("qwen3.5-4b-q4");
    install(m);
    // Everyone may look the file up; no one but root may read it.
    for (fs::path p = place(m).parent_path(); p != root.path().parent_path(); p = p.parent_path()) {
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    fs::permissions(place(m), fs::perms::none);
    AsOtherUser other;
    if (!other.possible()) GTEST_SKIP() << "cannot act as another user";
    auto r = verify(store, m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AiError::from_errno(EACCES));

    // With the wrong size, the same file is refused by its status alone, without opening it.
    const CatalogModel longer{m.id,   m.label,  m.repo,    m.revision,
                              m.file, m.sha256, m.license, m.size + 1};
    EXPECT_EQ(verify(store, longer).error(), unavailable(m.id));
    const CatalogModel shorter{m.id,   m.label,  m.repo,    m.revision,
                               m.file, m.sha256, m.license, m.size - 1};
    EXPECT_EQ(verify(store, shorter).error(), unavailable(m.id));
}

TEST_F(ModelStoreTest, AReadErrorAfterASuccessfulOpenIsIo) {
    // /proc/self/mem is a regular file of size 0 that opens, but reading it at offset 0 fails
    // with EIO: nothing is mapped at address 0.
    const std::string empty_digest = sha256_hex("");
    const CatalogModel m{"mem", "", "", "", "mem.gguf", empty_digest, "", 0};
    fs::create_directories(place(m).parent_path());
    fs::create_symlink("/proc/self/mem", place(m));
    auto r = verify(store, m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AiError::from_errno(EIO));
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Abandoned the way the worker and the connections abandon a wait: its side of a parallel group
// loses to a timer. The file is too large to be hashed within the test's bound, so the check
// returns only if it honours the cancellation; by then its thread must have ended and its file
// must be closed.
TEST_F(ModelStoreTest, AnAbandonedCheckStopsAndLetsGoOfEverythingBeforeItReturns) {
    constexpr std::uint64_t k_size = std::uint64_t{64} << 30;  // sparse: costs no disk space
    const std::string digest(64, '0');
    const CatalogModel m{"huge", "", "", "", "huge.gguf", digest, "", k_size};
    fs::create_directories(place(m).parent_path());
    std::ofstream(place(m)).close();
    fs::resize_file(place(m), k_size);

    // The pool's threads exist from here on; only the check's own may come and go.
    const CatalogModel& small = entry("qwen3.5-2b-q4");
    install(small);
    ASSERT_TRUE(verify(store, small).has_value());

    using namespace boost::asio;
    auto race = [&]() -> awaitable<std::pair<std::size_t, Result<fs::path>>> {
        auto ex = co_await this_coro::executor;
        steady_timer timer(ex, std::chrono::milliseconds(100));
        auto [order, failure, verified, timer_error] =
            co_await experimental::make_parallel_group(co_spawn(ex, store.verify(m), deferred),
                                                       timer.async_wait(deferred))
                .async_wait(experimental::wait_for_one(), use_awaitable);
        if (failure) std::rethrow_exception(failure);
        co_return std::pair{order[0], std::move(verified)};
    };
    // The loop and its timer machinery are built before counting: their descriptors are not the
    // check's.
    io_context io;
    const steady_timer reactor_user(io);
    const std::size_t fds = entries("/proc/self/fd");
    const std::size_t threads = entries("/proc/self/task");
    auto [first, verified] = test::run_async(io, race(), std::chrono::seconds(20));
    EXPECT_EQ(first, 1u);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), AiError::from(std::make_error_code(std::errc::operation_canceled)));
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_EQ(entries("/proc/self/task"), threads);
}

}  // namespace
}  // namespace orvel::local
