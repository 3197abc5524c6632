/*
 * Trims text and cuts it into lines, accepting a leading byte order mark and both "\n" and "\r\n"
 * line ends.
 */
#include "platform/os/text.h"

namespace os {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string TrimBlanks(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && IsBlank(s[a])) ++a;
    while (b > a && IsBlank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// A text shorter than the mark compares unequal, so an empty one is fine.
bool BeginsWithBom(const std::string& text) { return text.compare(0, 3, kUtf8Bom) == 0; }

// Empty lines are kept, but a final line break adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = BeginsWithBom(text) ? 3 : 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace os
