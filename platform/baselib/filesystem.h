#pragma once
// Named file systems: "NAME:rest" names the file rest inside the folder NAME
// is mounted on. rest may use "\" or "/" and any letter case: each part is
// matched against the folder's entries without regard to case, and a name
// that would lead outside the folder (through "..", or a link pointing out)
// is refused. "OSRoot:" is the whole file system, taken as written.
// A path without a known "NAME:" prefix is returned unchanged.
#include <string>
#include <vector>

#include "platform/baselib/zrstring.h"

namespace FS {

// Mounts folder (a real path) as name ("Setting" or "Setting:"). type 1 is a
// folder, the only kind there is; the three further numbers are accepted for
// the callers' sake and change nothing. False for another type, an empty or
// malformed name, or an empty folder. Mounting a name again moves it.
bool AddFileSystem(int type, const char16_t* folder, const char16_t* name, int a = 0, int b = 0, int c = 0);
bool IsFileSystemExist(const char16_t* name);
bool RemoveFileSystem(const char16_t* name);
// The real path of a file-system path; empty when it is refused.
CZRStringW ConvertToPureFile(const char16_t* path);

// UTF-8 forms of the same.
bool Mount(const std::string& name, const std::string& folder);
bool Resolve(const std::string& path, std::string& out);
// Gives the first part of a file system's paths a folder of its own:
// "platform:Misc\x.wav" with ("platform", "Misc", ".../sounds") resolves
// inside .../sounds. The name itself must be mounted for it to apply.
bool MountAlias(const std::string& name, const std::string& part, const std::string& folder);
// The folder a name is mounted on (empty when none).
std::string MountedFolder(const std::string& name);
std::vector<std::string> MountedNames();
void UnmountAll();

// Resolves rest inside root as described above (exposed for tests and for the
// ui layer's hook). False when rest leads outside root.
bool ResolveInside(const std::string& root, const std::string& rest, std::string& out);

}  // namespace FS

namespace Util::Sys {
// The program's folder with a trailing "/".
CZRStringW GetExeDir();
// Gives freed memory back to the system.
void MinimzeMemory();
}  // namespace Util::Sys

namespace Util::FS {
// The folder holding path, with a trailing "/": the parent of "a/b/c" and of
// "a/b/c/" is "a/b/". Empty when there is none.
CZRStringW GetParentDir(const char16_t* path);
}  // namespace Util::FS

namespace Util::File {
inline CZRStringW GetParentDir(const char16_t* path) { return Util::FS::GetParentDir(path); }
}  // namespace Util::File
