#pragma once
// Build constants of the runtime and of the engine that ships beside it.

#include <string>
#include <string_view>

namespace orvel::local {

inline constexpr std::string_view k_runtime_version = "orvel-ai/1.3.0";
// The llama.cpp commit the shipped engine was built from; fixed at build time, never asked of
// the engine.
inline constexpr std::string_view k_engine_commit = "de5122d879d00d2895c36be7e0cee94105aeeabd";
inline constexpr std::string_view k_engine_build_id =
    "llama-de5122d879d00d2895c36be7e0cee94105aeeabd-x86_64-metal";
inline constexpr std::string_view k_embedding_model_id = "qwen3-embedding-0.6b-q8";

inline std::string runtime_version() {
    return std::string(k_runtime_version);
}
inline std::string engine_build_id() {
    return std::string(k_engine_build_id);
}

}  // namespace orvel::local
