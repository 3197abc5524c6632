#pragma once
// Moving a database file that cannot be read out of the way, with its rollback
// journal, so that a new one can be made under its name and the old bytes stay
// on disk for the user.
#include <cstdint>
#include <string>

namespace os {

// A free name beside path for a file moved aside at calendar time now (local
// time): "<path>.broken-YYYYMMDD-HHMMSS", with "-2", "-3"... appended while
// that name or its "-journal" is taken.
std::string BrokenFileName(const std::string& path, int64_t now);

// Renames path to BrokenFileName(path, now) and "<path>-journal", when there
// is one, to the same name with "-journal"; then syncs the folder. The name
// moved to goes to *aside. True when nothing is left under path (also when
// there was no file); false (errno set) when the rename failed.
bool MoveFileAside(const std::string& path, int64_t now, std::string* aside);

}  // namespace os
