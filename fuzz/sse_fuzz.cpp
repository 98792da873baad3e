// Server-sent event streams cut into chunks: LineBuffer splits them, handle_sse_line reads each
// line. Checks that the split never changes the lines, that lines are valid UTF-8 without line
// feeds, that the delivered pieces add up to the answer and that the local cap holds. The rest
// of the input is also read as a whole chat reply.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ai/line_splitter.hpp"
#include "ai/replies.hpp"
#include "ai/sse.hpp"

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80                 ? 1
                          : b >= 0xC2 && b <= 0xDF ? 2
                          : b >= 0xE0 && b <= 0xEF ? 3
                          : b >= 0xF0 && b <= 0xF4 ? 4
                                                   : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        const auto b1 = static_cast<unsigned char>(len > 1 ? s[i + 1] : 0);
        if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) ||
            (b == 0xF4 && b1 > 0x8F)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::vector<std::string> all_lines(std::string_view body, std::size_t chunk) {
    orvel::LineBuffer buffer;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        for (auto& line : buffer.push(body.substr(at, chunk)))
            out.push_back(std::move(line));
    }
    if (auto rest = buffer.finish()) out.push_back(std::move(*rest));
    if (buffer.finish()) std::abort();  // finish leaves the buffer empty
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool is_local = (data[0] & 1) != 0;
    const std::size_t chunk = 1 + (data[0] >> 1);
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::vector<std::string> lines = all_lines(body, chunk);
    if (lines != all_lines(body, body.size() + 1)) std::abort();

    bool stopped = false;
    std::string answer;
    std::string delivered;
    const orvel::DeltaCallback on_delta = [&](std::string_view piece) {
        if (piece.empty()) std::abort();
        delivered += piece;
    };
    orvel::SseContext context{is_local, stopped, 16, answer, on_delta};
    for (const std::string& line : lines) {
        if (line.find('\n') != std::string::npos || !valid_utf8(line)) std::abort();
        const auto step = orvel::handle_sse_line(context, line);
        if (!step || *step == orvel::LineStep::Stop) break;
    }
    if (delivered != answer) std::abort();
    if (is_local && answer.size() > 131072) std::abort();

    const auto whole = orvel::read_completion_reply(body, is_local, 16);
    if (whole && !whole->empty() && whole->starts_with("<think>")) std::abort();
    return 0;
}
