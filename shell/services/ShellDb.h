#pragma once
// The shell's two small databases: "Misc.db" (the accounts that signed in on
// this computer, table "HistoryLogin") in the product folder, and "video.db"
// (the last call with each peer, table "VideoCall") in the signed-in
// account's folder (product folder + account number in decimal). Every value
// is a bound parameter. Each operation opens and closes its database; a
// database failure is logged and the operation returns false. The files are
// owner-only (0600). A file that is not a readable database with its table
// (SQLITE_CORRUPT or SQLITE_NOTADB, a failed quick check, a table that lacks
// a column or cannot be made) is moved aside with its journal as
// "<file>.broken-YYYYMMDD-HHMMSS" and logged: found at open, a new file is
// made and the operation goes on; found by a later statement, that operation
// fails and the next one starts on a new file.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/baselib/zrstring.h"
#include "platform/ui/data.h"

// One saved account (one row of "HistoryLogin"). A new record remembers the
// password and signs in by itself.
struct tagSavedAccount {
    uint64_t uin = 0;
    CZRStringW account;     // as typed at sign-in (number or e-mail address)
    CZRStringW nickName;
    CZRStringW headImage;
    CZRStringW password;    // 32 lowercase hex digits of the MD5, or empty
    int32_t passwordLength = 0;
    int32_t showPassword = 0;
    int32_t rememberPassword = 1;
    int32_t autoLogin = 1;
    int64_t loginTime = 0;  // seconds since 1970

    bool operator==(const tagSavedAccount&) const = default;
};
using SavedAccountList = std::vector<tagSavedAccount>;

namespace ShellDb {

// productDir: the product's data folder as a real path (with or without a
// trailing "/"); GetProductDataRealDir() in the program.

constexpr const char16_t* kCreateHistoryLogin =
    u"create table [HistoryLogin] ( \t[uin] INTEGER UNIQUE NOT NULL PRIMARY KEY, \t[account] TEXT NOT NULL, "
    u"\t[nick_name] TEXT, \t[head_image] TEXT NOT NULL, \t[password] TEXT, \t[password_length] INTEGER DEFAULT '0' "
    u"NOT NULL, \t[show_password] INTEGER DEFAULT '0' NOT NULL, \t[remember_password] INTEGER DEFAULT '0' NOT NULL, "
    u"\t[auto_login] INTEGER DEFAULT '0' NOT NULL, \t[login_time] INTEGER NOT NULL)";
constexpr const char16_t* kCreateVideoCall =
    u"create table [VideoCall] ( \t[account] INTEGER UNIQUE NOT NULL PRIMARY KEY, \t[start] INTEGER DEFAULT '0', "
    u"\t[status] INTEGER DEFAULT '0', \t[elapse] INTEGER DEFAULT '0')";

std::string MiscDbPath(const std::string& productDir);
// product folder + uin in decimal (no trailing "/").
std::string AccountDir(const std::string& productDir, uint64_t uin);
std::string VideoDbPath(const std::string& productDir, uint64_t uin);

// Orders newest first by login time; records with equal times come out in
// the reverse of their order before the sort.
void SortSavedAccounts(SavedAccountList& list);

// Fills list (emptied first) from "HistoryLogin", newest first.
bool LoadSavedAccounts(const std::string& productDir, SavedAccountList& list);
// Replaces the record's row (and clears every other row's auto-login when the
// record has it), all in one transaction: on failure the old row stays.
bool SaveLoginInfo(const std::string& productDir, const tagSavedAccount& record);
bool DeleteAllSavedAccounts(const std::string& productDir);
// Rewrites the table from list in one transaction: on failure the table is
// left as it was.
bool SaveAllAccounts(const std::string& productDir, const SavedAccountList& list);

// The saved-list side of the auto-login choice: the current record's row in
// list is replaced by current with its flag set to on (other records keep
// their rows but lose the flag when on), the list re-sorted and the record
// saved. False when the save failed (list still updated).
bool SetAutoLogin(const std::string& productDir, SavedAccountList& list, tagSavedAccount& current, bool on);

// The delete-account dialog's answer for a drop-down item: 1 removes the
// saved record whose account text is accountText and rewrites the table; 2
// does the same and deletes that account's folder. Other answers change
// nothing. False when nothing matched or a step failed.
bool DeleteSavedAccount(const std::string& productDir, SavedAccountList& list, const char16_t* accountText,
                        int answer);
// Deletes the account's folder: folderName (the account number in decimal)
// inside productDir. An empty name, ".", "..", a name with a separator, or a
// folder that does not lie strictly inside productDir deletes nothing.
bool DeleteAccountFolder(const std::string& productDir, const std::string& folderName);
// Deletes a folder with everything under it (links are removed, never
// followed). A path shorter than 4 characters fails at once. After the first
// failure nothing more is deleted and the folder stays.
bool DeleteFolderTree(const std::string& path);
// Tests: the call that removes one file (null restores unlink).
void SetUnlinkForTest(int (*unlinkFn)(const char* path));

// Replaces the peer's call record in the account's "video.db".
bool WriteCallRecord(const std::string& productDir, uint64_t ownUin, uint64_t peer, int64_t start, int32_t status,
                     int64_t elapse);
// One data object per call record: "YloNum" (u64), "Start" (i64), "Status"
// (i32), "Elapse" (i64), in the order SQLite returns them.
bool ReadCallRecords(const std::string& productDir, uint64_t ownUin, std::vector<ui::Ref<ui::Data>>& out);

// The saved credential as stored: encrypted for this user (AES-256-GCM with
// a key kept owner-only in the user's config folder, "v1:" + hex). A stored
// value of 32 plain hex digits is read unchanged. Unprotect gives an empty
// text for a value it cannot open.
CZRStringW ProtectCredential(const CZRStringW& plain);
CZRStringW UnprotectCredential(const CZRStringW& stored);
// The key file (UserConfigDir() + "/Camvale/credential.key").
std::string CredentialKeyPath();

}  // namespace ShellDb
