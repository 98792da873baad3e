#include "local/embeddings.hpp"

#include <array>
#include <cfloat>
#include <cmath>

#include "support/json_tree.hpp"
#include "support/text.hpp"

namespace orvel::local {
namespace {

using json::Kind;
using json::Value;

constexpr std::size_t k_max_inputs = 16;
constexpr std::size_t k_max_input_bytes = 2'000;

// True when the text holds a character outside White_Space. Bytes that do not form UTF-8 count
// as visible (they cannot arrive through the JSON reader anyway).
bool has_visible_character(std::string_view s) {
    return !text::trim_white_space(s).empty();
}

// The nearest 32-bit float, with magnitudes beyond the float range becoming infinities as
// IEEE rounding gives them (the conversion itself is undefined out of range).
float to_f32(double d) {
    constexpr double k_overflow = 0x1.ffffffp127;  // FLT_MAX plus half of its last step
    if (d >= k_overflow) return INFINITY;
    if (d <= -k_overflow) return -INFINITY;
    if (d > FLT_MAX) return FLT_MAX;
    if (d < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(d);
}

struct Row {
    std::uint64_t index = 0;
    std::vector<float> embedding;
};

std::optional<Row> read_row(Value v) {
    Value index;
    Value embedding;
    if (v.is_object()) {
        static constexpr std::string_view k_names[] = {"index", "embedding"};
        std::array<Value, 2> found{};
        if (!json::find_members(v, k_names, found, true)) return std::nullopt;
        index = found[0];
        embedding = found[1];
    } else if (v.is_array() && v.size() == 2) {
        index = v.item(0);
        embedding = v.item(1);
    } else {
        return std::nullopt;
    }
    if (!index.present() || !embedding.present()) return std::nullopt;
    // Only an integer written without sign, fraction or exponent.
    if (index.kind() != Kind::Unsigned || !embedding.is_array()) return std::nullopt;
    Row row;
    row.index = index.unsigned_integer();
    row.embedding.reserve(embedding.size());
    for (const Value x : embedding.items()) {
        if (!x.is_number()) return std::nullopt;
        row.embedding.push_back(to_f32(x.as_double()));
    }
    return row;
}

std::optional<std::vector<Row>> read_response(std::string_view body) {
    const auto tree = json::parse_tree(body);
    if (!tree) return std::nullopt;
    const Value root = tree->root();
    Value data;
    if (root.is_object()) {
        static constexpr std::string_view k_names[] = {"data"};
        std::array<Value, 1> found{};
        if (!json::find_members(root, k_names, found, true)) return std::nullopt;
        data = found[0];
    } else if (root.is_array() && root.size() == 1) {
        data = root.item(0);
    }
    if (!data.is_array()) return std::nullopt;
    std::vector<Row> rows;
    rows.reserve(data.size());
    for (const Value item : data.items()) {
        auto row = read_row(item);
        if (!row) return std::nullopt;
        rows.push_back(std::move(*row));
    }
    return rows;
}

// Scales v to unit length: the sum of squares in 64 bits, in index order, each square rounded
// on its own (a fused multiply-add would give other last bits than the engine's reference).
void normalise(std::vector<float>& v) {
    double sum = 0.0;
    for (float x : v) {
        const double wide = x;
        // volatile keeps the compiler from contracting the square and the sum into one FMA.
        const volatile double square = wide * wide;
        sum += square;
    }
    const double norm = std::sqrt(sum);
    for (float& x : v)
        x = static_cast<float>(static_cast<double>(x) / norm);
}

}  // namespace

bool valid_inputs(const std::vector<std::string>& inputs) {
    if (inputs.empty() || inputs.size() > k_max_inputs) return false;
    for (const auto& text : inputs) {
        if (text.size() > k_max_input_bytes || !has_visible_character(text)) return false;
    }
    return true;
}

Result<std::vector<std::vector<float>>> parse_response(std::string_view body, std::size_t count,
                                                       std::size_t dimension) {
    auto rows = read_response(body);
    if (!rows || rows->size() != count) return fail(AiError::parse());

    std::vector<std::vector<float>> slots(count);
    for (Row& row : *rows) {
        if (row.index >= count || !slots[row.index].empty()) return fail(AiError::parse());
        slots[row.index] = std::move(row.embedding);
    }
    if (dimension == 0) return fail(AiError::parse());
    for (const auto& v : slots) {
        if (v.size() != dimension) return fail(AiError::parse());
        bool non_zero = false;
        for (float x : v) {
            if (!std::isfinite(x)) return fail(AiError::parse());
            non_zero = non_zero || x != 0.0F;
        }
        if (!non_zero) return fail(AiError::parse());
    }
    for (auto& v : slots)
        normalise(v);
    return slots;
}

}  // namespace orvel::local
