/*
 * Renames an unreadable file and its journal to a time-stamped name that is free for both, then
 * syncs the folder so the move lasts.
 */
#include "platform/os/brokenfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/os/atomicfile.h"

namespace os {

std::string BrokenFileName(const std::string& path, int64_t now) {
    std::time_t t = std::time_t(now);
    std::tm local{};
    char stamp[32] = "unknown";
    // If the time cannot be converted, the stamp stays "unknown" and the numbering below still
    // finds a free name.
    if (localtime_r(&t, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path + ".broken-" + stamp;
    std::string name = base;
    struct stat st;
    // lstat also counts a dangling link as taken. The first clash gives "-2".
    for (int i = 2; ::lstat(name.c_str(), &st) == 0 || ::lstat((name + "-journal").c_str(), &st) == 0; ++i)
        name = base + "-" + std::to_string(i);
    return name;
}

bool MoveFileAside(const std::string& path, int64_t now, std::string* aside) {
    if (aside) aside->clear();
    struct stat st;
    // A missing file is success, with *aside left empty.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    const std::string name = BrokenFileName(path, now);
    if (std::rename(path.c_str(), name.c_str()) != 0) return false;
    // The journal belongs to the old pages only: played back into a new file
    // it would write them there.
    const std::string journal = path + "-journal";
    if (::lstat(journal.c_str(), &st) == 0) std::rename(journal.c_str(), (name + "-journal").c_str());
    SyncFolderOf(path);
    if (aside) *aside = name;
    return true;
}

}  // namespace os
