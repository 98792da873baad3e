/*
 * Keeps the arriving bytes in one string and hands out each complete line as a view into it. Lines
 * already given out are erased only by the next input(), a next_line() miss or finish(), so a view
 * stays valid until then. LineBuffer copies each line out with lossy UTF-8 decoding.
 */
#include "ai/line_splitter.hpp"

#include "support/text.hpp"

namespace orvel {

std::string& LineSplitter::input() {
    drop_given_out();
    return m_bytes;
}

std::optional<std::string_view> LineSplitter::next_line() {
    const std::size_t lf = m_bytes.find('\n', m_search_from);
    if (lf == std::string::npos) {
        // Only the unfinished line is kept from here on, and it is not searched again.
        drop_given_out();
        m_search_from = m_bytes.size();
        return std::nullopt;
    }
    std::size_t line_end = lf;
    // The bound keeps an empty line at m_line_start from stripping a CR that belongs to the
    // previous line. For "ab\r\n", lf is 3, line_end becomes 2 and the line is "ab".
    if (line_end > m_line_start && m_bytes[line_end - 1] == '\r') --line_end;
    const auto line = std::string_view(m_bytes).substr(m_line_start, line_end - m_line_start);
    m_line_start = lf + 1;
    m_search_from = m_line_start;
    return line;
}

std::optional<std::string_view> LineSplitter::finish() {
    drop_given_out();
    if (m_bytes.empty()) return std::nullopt;
    auto rest = std::string_view(m_bytes);
    if (rest.back() == '\r') rest.remove_suffix(1);
    // Given out: the bytes go at the next call.
    m_line_start = m_bytes.size();
    m_search_from = m_bytes.size();
    return rest;
}

void LineSplitter::drop_given_out() {
    if (m_line_start == 0) return;
    m_bytes.erase(0, m_line_start);
    // m_search_from shifts by the same amount, so it still marks the bytes already searched.
    m_search_from -= m_line_start;
    m_line_start = 0;
}

std::vector<std::string> LineBuffer::push(std::string_view bytes) {
    m_lines.input().append(bytes);
    std::vector<std::string> lines;
    while (const auto line = m_lines.next_line())
        lines.push_back(text::decode_utf8_lossy(*line));
    return lines;
}

std::optional<std::string> LineBuffer::finish() {
    const auto rest = m_lines.finish();
    if (!rest) return std::nullopt;
    return text::decode_utf8_lossy(*rest);
}

}  // namespace orvel
