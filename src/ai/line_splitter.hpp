#pragma once
// Cutting a body that arrives in pieces into lines, for server-sent events.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/error.hpp"

namespace orvel {

// What a line handler tells stream_lines: go on with the next line, or stop reading.
enum class LineStep : std::uint8_t { Continue, Stop };
using LineHandler = std::function<Result<LineStep>(std::string_view line)>;

// Cuts a chunked body into lines at LF (one CR before the LF dropped), decoding each complete
// line once with lossy UTF-8 decoding.
class LineBuffer {
  public:
    std::vector<std::string> push(std::string_view bytes);
    // The unfinished last line (one trailing CR dropped), or nothing; leaves the buffer empty.
    std::optional<std::string> finish();

  private:
    std::string m_pending;
};

}  // namespace orvel
