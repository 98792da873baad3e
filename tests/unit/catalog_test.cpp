// The shipped catalogue: exact lookups by id and the byte-exact table.

#include <string>

#include <gtest/gtest.h>

#include "local/catalog.hpp"

namespace orvel::local {
namespace {

// The lookup gives a pointer into k_catalog, not a copy, so the result can be compared for
// identity with an entry's address.
TEST(Catalog, FindsAModelByItsExactId) {
    auto m = catalog::model("qwen3.5-4b-q4");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->file, "Qwen3.5-4B-Q4_K_M.gguf");
    EXPECT_EQ((*m)->size, 2'707'513'696u);
    // This id belongs to the third shipped entry.
    EXPECT_EQ(*m, &k_catalog[2]);
    // Each entry must be found by its own id and come back as that very entry, so two entries
    // sharing an id would fail here.
    for (const auto& entry : k_catalog) {
        auto found = catalog::model(entry.id);
        ASSERT_TRUE(found.has_value()) << entry.id;
        EXPECT_EQ(*found, &entry);
    }
}

TEST(Catalog, RefusesIdsThatOnlyResembleOne) {
    // Each id differs from a real one only by case, a space around it, a missing or extra suffix,
    // emptiness, or a trailing NUL. The explicit length of 14 keeps that NUL, which a plain
    // literal would drop.
    const std::string ids[] = {"QWEN3.5-4B-Q4",
                               " qwen3.5-4b-q4",
                               "qwen3.5-4b-q4 ",
                               "qwen3.5-4b",
                               "qwen3.5-4b-q4x",
                               "",
                               std::string("qwen3.5-4b-q4\0", 14)};
    for (const std::string& id : ids) {
        auto m = catalog::model(id);
        ASSERT_FALSE(m.has_value()) << id;
        // A refusal is always model_unavailable, and it carries the refused id.
        EXPECT_EQ(m.error(), AiError::model_unavailable(id)) << id;
    }
}

TEST(Catalog, CutsARefusedIdTo80Characters) {
    const std::string ascii(100, 'a');
    auto m = catalog::model(ascii);
    ASSERT_FALSE(m.has_value());
    // A 100-byte ASCII id is reported cut down to its first 80 characters.
    EXPECT_EQ(m.error(), AiError::model_unavailable(std::string(80, 'a')));

    std::string wide;  // 80 characters of two bytes each: kept whole
    for (int i = 0; i < 80; ++i)
        wide += "\xC3\xA9";
    auto w = catalog::model(wide);
    ASSERT_FALSE(w.has_value());
    // 160 bytes of two-byte characters are 80 characters and come back whole, so the cut counts
    // characters, not bytes.
    EXPECT_EQ(w.error().text(), wide);

    auto longer = catalog::model(wide + "\xC3\xA9");
    ASSERT_FALSE(longer.has_value());
    // With 81 characters the whole last two-byte character is dropped, so a character is never
    // split.
    EXPECT_EQ(longer.error().text(), wide);
}

TEST(Catalog, ShipsTheFourModelsByteForByte) {
    struct Entry {
        std::string_view id, label, repo, revision, file, sha256;
        std::uint64_t size;
    };
    const Entry expected[] = {
        {"qwen3-embedding-0.6b-q8", "Qwen3 Embedding 0.6B (639 MB)",
         "Qwen/Qwen3-Embedding-0.6B-GGUF", "370f27d7550e0def9b39c1f16d3fbaa13aa67728",
         "Qwen3-Embedding-0.6B-Q8_0.gguf",
         "06507c7b42688469c4e7298b0a1e16deff06caf291cf0a5b278c308249c3e439", 639'150'592},
        {"qwen3.5-2b-q4", "Qwen3.5 2B (1,28 GB \xC2\xB7 schnell)", "unsloth/Qwen3.5-2B-GGUF",
         "f6d5376be1edb4d416d56da11e5397a961aca8ae", "Qwen3.5-2B-Q4_K_M.gguf",
         "aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914699223", 1'280'835'840},
        {"qwen3.5-4b-q4", "Qwen3.5 4B (2,71 GB \xC2\xB7 ausgewogen)",
         "lmstudio-community/Qwen3.5-4B-GGUF", "f9f88ac3e234be915e23811a6d28ea287bdb927e",
         "Qwen3.5-4B-Q4_K_M.gguf",
         "25082a7dd3776cc3c741c6347d3bd04523f05796607b3fbc32fa3a25dfa1418c", 2'707'513'696},
        {"qwen3.5-9b-q4", "Qwen3.5 9B (5,68 GB \xC2\xB7 ab 16 GB Arbeitsspeicher)",
         "unsloth/Qwen3.5-9B-GGUF", "3885219b6810b007914f3a7950a8d1b469d598a5",
         "Qwen3.5-9B-Q4_K_M.gguf",
         "03b74727a860a56338e042c4420bb3f04b2fec5734175f4cb9fa853daf52b7e8", 5'680'522'464},
    };
    // Byte lengths are pinned apart from the text, so a changed encoding of a non-ASCII character
    // in a label shows up as a count mismatch.
    const std::size_t label_bytes[] = {29, 31, 34, 48};
    for (std::size_t i = 0; i < 4; ++i) {
        const CatalogModel& m = k_catalog[i];
        const Entry& e = expected[i];
        EXPECT_EQ(m.id, e.id);
        EXPECT_EQ(m.label, e.label);
        EXPECT_EQ(m.label.size(), label_bytes[i]) << m.label;
        EXPECT_EQ(m.repo, e.repo);
        EXPECT_EQ(m.revision, e.revision);
        EXPECT_EQ(m.file, e.file);
        EXPECT_EQ(m.sha256, e.sha256);
        // Every shipped entry carries the same license string.
        EXPECT_EQ(m.license, "Apache-2.0");
        EXPECT_EQ(m.size, e.size);
    }
}

}  // namespace
}  // namespace orvel::local
