#pragma once
// Cutting a body that arrives in pieces into lines, for server-sent events.

#include <cstddef>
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

// Cuts bytes that arrive in pieces into lines at LF, one CR right before the LF dropped. The
// bytes are kept in one buffer and each complete line is given out as a view into it, so a line
// costs no allocation of its own: stream_lines hands the views to its handler as they are, and
// LineBuffer copies each into a string. Lines are raw bytes; deciding how to read them as text
// is the caller's.
class LineSplitter {
  public:
    // The buffer that the next bytes are appended to (a reader may append to it in place).
    std::string& input();
    // The next complete line, or nullopt when the bytes so far hold no further line feed.
    std::optional<std::string_view> next_line();
    // Once next_line() has given nullopt: the unfinished last line (one trailing CR dropped), or
    // nullopt when no byte is left. Leaves the splitter empty.
    std::optional<std::string_view> finish();
    // A view given out above stays valid until the next call of any of the three.

  private:
    // Drops the bytes of the lines already given out.
    void drop_given_out();

    std::string m_bytes;
    std::size_t m_line_start = 0;   // the first byte not yet given out
    std::size_t m_search_from = 0;  // no line feed lies between m_line_start and here
};

// Cuts a chunked body into lines as LineSplitter does, decoding each complete line once with
// lossy UTF-8 decoding.
class LineBuffer {
  public:
    std::vector<std::string> push(std::string_view bytes);
    // The unfinished last line (one trailing CR dropped), or nothing; leaves the buffer empty.
    std::optional<std::string> finish();

  private:
    LineSplitter m_lines;
};

}  // namespace orvel
