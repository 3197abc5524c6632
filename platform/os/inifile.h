#pragma once
// INI files ("[section]" lines and "key=value" lines, UTF-8) as the updater
// shares its state file: sections and keys compare without regard to case;
// values are trimmed of surrounding spaces. Writes are atomic.
#include <string>

namespace os {

// The value, or fallback when the file, section or key is missing.
std::string IniGetString(const std::string& file, const std::string& section, const std::string& key,
                         const std::string& fallback);
// The value as a decimal number, or fallback when missing or not a number.
long IniGetInt(const std::string& file, const std::string& section, const std::string& key, long fallback);
// Sets the value (making the file and section when needed). False on a
// write failure, or for a section or key with a line break or "]"/"=".
bool IniWriteString(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value);
// Removes the key; true when it is gone afterwards (also when never there).
bool IniDeleteKey(const std::string& file, const std::string& section, const std::string& key);

}  // namespace os
