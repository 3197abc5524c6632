#pragma once
// Small helpers for the line-oriented text files the program reads (settings,
// INI files, the platform description, string bundles).
#include <string>
#include <vector>

namespace os {

// The text without leading and trailing spaces, tabs, carriage returns and
// line feeds.
std::string TrimBlanks(const std::string& s);

// The lines of a text, split at '\n', each without a carriage return before
// its break; a UTF-8 byte-order mark at the start is dropped. A last line
// without a break counts; a break at the very end adds no empty line.
std::vector<std::string> SplitLines(const std::string& text);
// The UTF-8 byte-order mark, and whether text begins with it.
inline constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
bool BeginsWithBom(const std::string& text);

}  // namespace os
