// Server-sent event streams cut into pieces: LineSplitter, the splitter that streamed answers
// run through, cuts them with piece boundaries at every byte, at a size taken from the input
// and nowhere, and must give the lines of a plain reading of the whole body each time;
// LineBuffer must give the same lines decoded. handle_sse_line then reads each line as the
// streamed answer hands it over: it checks that the delivered pieces add up to the answer and
// that the local cap holds. The rest of the input is also read as a whole chat reply.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/line_splitter.hpp"
#include "ai/replies.hpp"
#include "ai/sse.hpp"
#include "support/text.hpp"

namespace {

struct Lines {
    std::vector<std::string> complete;
    std::optional<std::string> rest;
    friend bool operator==(const Lines&, const Lines&) = default;
};

// The lines as the stream's rules define them, read from the whole body at once.
Lines plain_reading(std::string_view body) {
    Lines out;
    for (;;) {
        const std::size_t lf = body.find('\n');
        if (lf == std::string_view::npos) break;
        std::string_view line = body.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.complete.emplace_back(line);
        body.remove_prefix(lf + 1);
    }
    if (!body.empty()) {
        if (body.ends_with('\r')) body.remove_suffix(1);
        out.rest = std::string(body);
    }
    return out;
}

// The lines as LineSplitter gives them when the body arrives in pieces of `piece` bytes, the
// way stream_lines feeds it.
Lines split(std::string_view body, std::size_t piece) {
    orvel::LineSplitter splitter;
    Lines out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        splitter.input().append(body.substr(at, piece));
        while (const auto line = splitter.next_line())
            out.complete.emplace_back(*line);
    }
    if (const auto rest = splitter.finish()) out.rest = std::string(*rest);
    if (splitter.finish()) std::abort();  // finish leaves the splitter empty
    return out;
}

Lines split_decoded(std::string_view body, std::size_t piece) {
    orvel::LineBuffer buffer;
    Lines out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        for (auto& line : buffer.push(body.substr(at, piece)))
            out.complete.push_back(std::move(line));
    }
    out.rest = buffer.finish();
    if (buffer.finish()) std::abort();  // finish leaves the buffer empty
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool is_local = (data[0] & 1) != 0;
    const std::size_t piece = 1 + (data[0] >> 1);
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Lines lines = plain_reading(body);
    if (split(body, 1) != lines || split(body, piece) != lines ||
        split(body, body.size() + 1) != lines) {
        std::abort();
    }
    Lines decoded = lines;
    for (auto& line : decoded.complete)
        line = orvel::text::decode_utf8_lossy(line);
    if (decoded.rest) decoded.rest = orvel::text::decode_utf8_lossy(*decoded.rest);
    if (split_decoded(body, piece) != decoded) std::abort();

    bool stopped = false;
    std::string answer;
    std::string delivered;
    const orvel::DeltaCallback on_delta = [&](std::string_view text) {
        if (text.empty()) std::abort();
        delivered += text;
    };
    orvel::SseContext context{is_local, stopped, 16, answer, on_delta};
    std::vector<std::string> handed = decoded.complete;
    if (decoded.rest) handed.push_back(*decoded.rest);
    for (const std::string& line : handed) {
        if (line.find('\n') != std::string::npos || !orvel::text::is_valid_utf8(line)) std::abort();
        const auto step = orvel::handle_sse_line(context, line);
        if (!step || *step == orvel::LineStep::Stop) break;
    }
    if (delivered != answer) std::abort();
    if (is_local && answer.size() > 131072) std::abort();

    const auto whole = orvel::read_completion_reply(body, is_local, 16);
    if (whole && !whole->empty() && whole->starts_with("<think>")) std::abort();
    return 0;
}
