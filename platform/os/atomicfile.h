#pragma once
// Whole-file reads and crash-safe whole-file writes: the new content goes to a
// temporary file beside the target, is flushed to disk, and replaces the
// target with one rename, so a reader sees either the old or the new file.
#include <cstddef>
#include <string>

namespace os {

// Reads the whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& out);
// Writes data to path atomically (temporary file, fsync, rename, fsync of the
// folder). The file gets mode 0600. False on any failure; the old file then
// stays as it was and the temporary file is removed.
bool WriteFileAtomic(const std::string& path, const std::string& data);
// Creates the folder and its parents (mode 0700 for the ones made here).
bool MakeDirs(const std::string& dir);
// Writes all n bytes to the descriptor (retrying short writes and EINTR).
bool WriteAll(int fd, const void* data, size_t n);
// Syncs the folder that holds path, so that a rename or unlink in it lasts
// across a crash.
bool SyncFolderOf(const std::string& path);

// Tests: called after the temporary file is written and flushed, before the
// rename (a test kills the process there). Null removes it.
using BeforeRenameHook = void (*)(const std::string& tempPath);
void SetBeforeRenameHookForTest(BeforeRenameHook hook);

// The user's folders per the XDG base-directory rules: $XDG_CONFIG_HOME or
// ~/.config; $XDG_DATA_HOME or ~/.local/share; $XDG_STATE_HOME or
// ~/.local/state; $XDG_RUNTIME_DIR, or when unset a private folder
// /tmp/camvale-<uid> made here. No trailing slash.
std::string UserConfigDir();
std::string UserDataDir();
std::string UserStateDir();
std::string UserRuntimeDir();

}  // namespace os
