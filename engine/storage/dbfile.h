#pragma once
// The engine's database files: paths, the 128-byte engine header with its
// version text and key material, outdated-file removal and the key derived
// from the header.
#include <cstdint>
#include <string>

#include "engine/base/records.h"

// Database file types; the same numbers index the agent's databases.
enum DbFileType : int {
    kDbFileGlobal = 0,  // global.db in the base folder
    kDbFileInfo = 1,    // info.db in the account folder
    kDbFileMsg = 2,     // msg.db in the account folder
};

constexpr uint32_t kDbVersion = 111;
constexpr uint32_t kDbOutdatedVersion = 110;
// Highest version a header may carry and still be read.
constexpr uint32_t kDbHighestVersion = 111;
// Bytes of the version text at the start of the header.
constexpr uint32_t kDbVerTextLen = 16;
// Most key material the header holds.
constexpr uint32_t kDbMaxKeyMaterial = 111;
// Length of the key derived for global.db and info.db.
constexpr uint32_t kDbKeyLen = 32;

namespace DBVerHelper {

// The file's path; false for an unknown type, for type 0 before the base
// folder is set, and for types 1 and 2 while no uin text is held. Building a
// type 1 or 2 path creates the account folder.
bool GetDbFilePath(int type, tag_st_stru16& out);
bool IsDbFileExist(int type);
// The first 16 bytes of the file (fewer when it is shorter).
bool ReadDbFileHead(int type, tag_st_buf& out);
// "Tivrel ver" and the version digits of kDbVersion: 16 characters.
void GetDbVerString(tag_st_stru16& out);
// Makes the file (replacing an existing one and dropping its journal) with a
// new header; types 0 and 1 also get 16 bytes of fresh key material. The
// header is written and synced under a name of its own and then renamed into
// place, so a crash leaves the old file or the whole new one. Owner-only mode.
bool CreateDbFile(int type);
// The same with the given key material (at most kDbMaxKeyMaterial bytes).
bool CreateDbFileWithKey(int type, const tag_st_buf& material);
// Writes the length and the key material at offset 16 of an existing file
// and syncs it.
bool WriteDbFileKey(int type, const tag_st_buf& material);
bool ReadDbFileKey(int type, tag_st_buf& out);
// How the version text at the start of the header reads. kReadable and
// kNewer: the marker, three digits with dots between them and a blank, as
// this program writes it; kMalformed: any other 16 bytes (also a file shorter
// than 16 bytes).
enum class DbVerText { kMissing, kReadable, kNewer, kMalformed };
DbVerText ReadDbVerText(int type, uint32_t* version);
// The version the header carries; false for a missing file, a text that is
// not well formed, or a value above kDbHighestVersion.
bool GetDbFileVersion(int type, uint32_t& version);
// Writes this version's text over the first 16 bytes and syncs the file.
bool WriteDbVerText(int type);
// Removes the file (and a journal beside it) when its version reads and is
// not above highest: a bare header is deleted, a file that holds pages is
// moved aside (MoveAsideDbFile). True also when the file is missing; false
// when the version does not read (the file stays).
bool DeleteOutdatedDbFile(int type, uint32_t highest);
// The 32-byte key of a global or information file from its 16 bytes of key
// material; false when the material is shorter.
bool MakeDbKey(const tag_st_buf& material, uint8_t out[kDbKeyLen]);
// Makes the file when it is missing or outdated; a file whose version does not
// read is left for the agent, which keeps it when its pages read under its key
// and moves it aside when they do not. False only when making the file failed.
bool MakeReadyDbFile(int type);

// A file that cannot be read is renamed, with its journal, to
// "<name>.broken-YYYYMMDD-HHMMSS" (local time; "-2"... when taken) and logged
// with the reason. True when nothing is left under the file's name; the name
// it went to goes to *aside (empty when there was no file).
bool MoveAsideDbFile(int type, const char* why, std::string* aside = nullptr);

// Test seam: called before each step of CreateDbFile (a test process may die there).
enum class CreateStep { kOpen, kWrite, kSyncFile, kDropJournal, kRename, kSyncFolder, kDone };
using CreateStepHook = void (*)(CreateStep step);
void SetCreateStepHook(CreateStepHook hook);

}  // namespace DBVerHelper
