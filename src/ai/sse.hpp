#pragma once
// One line of a streamed chat answer (server-sent events) and what it does to the answer.

#include <cstdint>
#include <string>
#include <string_view>

#include "ai/chat.hpp"
#include "ai/error.hpp"
#include "ai/line_splitter.hpp"

namespace orvel {

// State that handle_sse_line works on.
struct SseContext {
    bool is_local;
    bool& stopped;
    std::uint32_t max_tokens;
    std::string& answer;
    const DeltaCallback& on_delta;
};
Result<LineStep> handle_sse_line(SseContext& context, std::string_view line);

}  // namespace orvel
