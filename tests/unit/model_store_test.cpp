// The model store: where a model's file lies, and the checks of size and digest before it is
// used, on real files under a temporary data root.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <boost/asio/io_context.hpp>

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
    for (std::size_t size : {std::size_t{0}, std::size_t{131'072}, std::size_t{131'073},
                             std::size_t{3 * 131'072 + 17}}) {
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

}  // namespace
}  // namespace orvel::local
