#include "ai/line_splitter.hpp"

#include "support/text.hpp"

namespace orvel {

std::vector<std::string> LineBuffer::push(std::string_view bytes) {
    std::vector<std::string> lines;
    // What was kept from earlier calls holds no line feed: search only the new bytes.
    std::size_t search_from = m_pending.size();
    m_pending.append(bytes);
    std::size_t line_start = 0;
    for (;;) {
        const std::size_t lf = m_pending.find('\n', search_from);
        if (lf == std::string::npos) break;
        std::size_t line_end = lf;
        if (line_end > line_start && m_pending[line_end - 1] == '\r') --line_end;
        lines.push_back(text::decode_utf8_lossy(
            std::string_view(m_pending).substr(line_start, line_end - line_start)));
        line_start = lf + 1;
        search_from = line_start;
    }
    m_pending.erase(0, line_start);
    return lines;
}

std::optional<std::string> LineBuffer::finish() {
    if (m_pending.empty()) return std::nullopt;
    std::string rest = std::move(m_pending);
    m_pending.clear();
    if (rest.back() == '\r') rest.pop_back();
    return text::decode_utf8_lossy(rest);
}

}  // namespace orvel
