/*
 * Keeps saved logins in one SQLite file per product folder and call records in one file per
 * account, and encrypts the saved passwords. Each operation opens its file through OpenWithTable,
 * which checks it and replaces an unreadable one, works on it, closes it and turns SQLite
 * exceptions into a false result. InsertLogin encrypts with ProtectCredential and
 * LoadSavedAccounts decrypts with UnprotectCredential; both use one key file in the user's
 * configuration folder. Account folders are removed by a walk that does not follow links.
 */
#include "shell/services/ShellDb.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <set>

#include "platform/os/atomicfile.h"
#include "platform/os/brokenfile.h"
#include "platform/os/clock.h"
#include "shell/services/SqliteU.h"
#include "shell/services/TraceLog.h"
#include "shell/services/UtilMisc.h"

namespace ShellDb {

namespace {

// Trailing slashes go, so "/data/app//" becomes "/data/app", while a lone "/" stays.
std::string Folder(const std::string& dir) {
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

void Report(const char16_t* module, const CppSQLite3Exception& e) {
    TRACE_LOG(1, module, u"%s", e.ErrorMessage());
}

// A result that says the file is no database of ours: damaged, not SQLite at
// all, or missing what the program needs.
bool IsUnreadable(const CppSQLite3Exception& e) {
    // Extended SQLite codes carry the primary code in their low 8 bits: SQLITE_CORRUPT_VTAB is
    // 267, and 267 & 0xFF is 11, SQLITE_CORRUPT.
    const int primary = e.ErrorCode() & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The names are compared as spelled, so a column that differs only in case counts as another one
// in CheckShellDb.
std::set<std::u16string> Columns(CSqliteDatabaseU& db, const char16_t* table) {
    std::set<std::u16string> out;
    CSqliteQueryU q = db.ExecQuery((u"pragma table_info([" + std::u16string(table) + u"])").c_str());
    while (!q.Eof()) {
        out.insert(q.GetStringField(u"name", u""));
        q.NextRow();
    }
    q.Finalize();
    return out;
}

// Throws an unreadable-file error unless the open file passes SQLite's quick
// check and holds the table with every column the program writes (made when
// missing).
void CheckShellDb(CSqliteDatabaseU& db, const char16_t* table, const char16_t* create) {
    {
        CSqliteQueryU q = db.ExecQuery(u"pragma quick_check(1)");
        // A sound file yields the single row "ok"; no row at all leaves the verdict empty and
        // fails the check too.
        const std::u16string verdict = q.Eof() ? u"" : q.GetStringField(0, u"");
        q.Finalize();
        if (verdict != u"ok") throw CppSQLite3Exception(SQLITE_CORRUPT, (u"check failed: " + verdict).c_str());
    }
    if (!db.TableExists(table)) {
        try {
            db.ExecDML(create);
        } catch (const CppSQLite3Exception& e) {
            // The name is taken by something else (an index, a view).
            if (e.ErrorCode() != SQLITE_ERROR) throw;
            // Rethrown as SQLITE_CORRUPT so that IsUnreadable accepts it and the file is moved
            // aside. Other errors, such as a full disk or a lock, pass unchanged and leave the
            // file in place.
            throw CppSQLite3Exception(SQLITE_CORRUPT, (u"table cannot be made: " + std::u16string(e.ErrorMessage())).c_str());
        }
        return;
    }
    // The wanted columns come from running the create statement in memory, so there is no second
    // list to maintain. Adding a column to that statement therefore makes existing files fail here
    // and be moved aside with their rows; extra columns in a file do no harm.
    CSqliteDatabaseU model;
    model.Open(u":memory:");
    model.ExecDML(create);
    const std::set<std::u16string> have = Columns(db, table);
    for (const std::u16string& c : Columns(model, table))
        if (!have.count(c)) throw CppSQLite3Exception(SQLITE_CORRUPT, (u"table lacks column " + c).c_str());
}

// Moves an unreadable file (and its journal) aside as
// "<file>.broken-YYYYMMDD-HHMMSS" so that the next open makes a new one.
bool MoveAside(const std::string& path, const CppSQLite3Exception& why) {
    std::string aside;
    if (!os::MoveFileAside(path, os::GetTime(), &aside)) {
        TRACE_LOG(1, u"ShellDb", u"%S cannot be read (%s) and cannot be moved aside", path.c_str(), why.ErrorMessage());
        return false;
    }
    if (!aside.empty())
        TRACE_LOG(1, u"ShellDb", u"%S cannot be read (%s): moved aside as %S, a new one is made", path.c_str(),
                  why.ErrorMessage(), aside.c_str());
    return true;
}

// Called with the error an operation failed with: an unreadable file does not
// stay in the way of the next operation.
void AfterFailure(const std::string& path, const CppSQLite3Exception& e) {
    // Callers reach this from their catch blocks, where the database object has already gone out
    // of scope. Busy, full or read-only errors leave the file where it is.
    if (IsUnreadable(e)) MoveAside(path, e);
}

// Opens the file with its table; a file that is not a readable database of
// this table is moved aside and a new one made in its place.
void OpenWithTable(CSqliteDatabaseU& db, const std::string& path, const char16_t* table, const char16_t* create) {
    // Two attempts at most: the second works on the new file, and its failure goes to the caller.
    for (int attempt = 0;; ++attempt) {
        try {
            db.Open(ZRUtf8ToUtf16(path).c_str());
            CheckShellDb(db, table, create);
            return;
        } catch (const CppSQLite3Exception& e) {
            if (attempt > 0 || !IsUnreadable(e)) throw;
            // The file is closed before it is moved. An error from Close is swallowed, because the
            // first error is the one to report.
            try {
                db.Close();
            } catch (const CppSQLite3Exception&) {
            }
            // The inner handler has ended by now, so this rethrows the error that made the file
            // unreadable.
            if (!MoveAside(path, e)) throw;
        }
    }
}

// Replaces the row of r.uin and keeps at most one row marked for auto-login by clearing the others
// first. It runs several statements, so callers wrap it in a transaction.
void InsertLogin(CSqliteDatabaseU& db, const tagSavedAccount& r) {
    CSqliteStatementU del = db.CompileStatement(u"delete from HistoryLogin where uin=?");
    del.Bind(1, r.uin);
    del.ExecDML();
    if (r.autoLogin) db.ExecDML(u"update HistoryLogin set auto_login='0' where auto_login='1'");
    CSqliteStatementU ins = db.CompileStatement(
        u"insert into HistoryLogin (uin, account, nick_name, head_image, password, password_length, show_password, "
        u"remember_password, auto_login, login_time) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ins.Bind(1, r.uin);
    ins.Bind(2, r.account.c_str());
    ins.Bind(3, r.nickName.c_str());
    ins.Bind(4, r.headImage.c_str());
    // If encryption fails this stores an empty password, and the rest of the record is still
    // saved.
    ins.Bind(5, ProtectCredential(r.password).c_str());
    ins.Bind(6, r.passwordLength);
    ins.Bind(7, r.showPassword);
    ins.Bind(8, r.rememberPassword);
    ins.Bind(9, r.autoLogin);
    ins.Bind(10, r.loginTime);
    ins.ExecDML();
}

}  // namespace

std::string MiscDbPath(const std::string& productDir) { return Folder(productDir) + "/Misc.db"; }

// The folder name is the number in decimal, the same text DeleteSavedAccount builds when it
// removes the folder.
std::string AccountDir(const std::string& productDir, uint64_t uin) {
    return Folder(productDir) + "/" + std::to_string(uin);
}

std::string VideoDbPath(const std::string& productDir, uint64_t uin) { return AccountDir(productDir, uin) + "/video.db"; }

// Newest login first. Reversing before the stable sort puts the later entry first among equal
// times: A at 10, B at 10, C at 20 becomes C, B, A.
void SortSavedAccounts(SavedAccountList& list) {
    std::reverse(list.begin(), list.end());
    std::stable_sort(list.begin(), list.end(),
                     [](const tagSavedAccount& a, const tagSavedAccount& b) { return a.loginTime > b.loginTime; });
}

bool LoadSavedAccounts(const std::string& productDir, SavedAccountList& list) {
    list.clear();
    try {
        CSqliteDatabaseU db;
        OpenWithTable(db, MiscDbPath(productDir), u"HistoryLogin", kCreateHistoryLogin);
        CSqliteQueryU q = db.ExecQuery(u"select * from HistoryLogin");
        while (!q.Eof()) {
            tagSavedAccount r;
            r.uin = static_cast<uint64_t>(q.GetInt64Field(u"uin", 0));
            r.account = q.GetStringField(u"account", u"");
            r.nickName = q.GetStringField(u"nick_name", u"");
            r.headImage = q.GetStringField(u"head_image", u"");
            // A password that cannot be decrypted comes back empty; the account is listed all the
            // same.
            r.password = UnprotectCredential(q.GetStringField(u"password", u""));
            r.passwordLength = q.GetIntField(u"password_length", 0);
            r.showPassword = q.GetIntField(u"show_password", 0);
            r.rememberPassword = q.GetIntField(u"remember_password", 0);
            r.autoLogin = q.GetIntField(u"auto_login", 0);
            r.loginTime = q.GetInt64Field(u"login_time", 0);
            list.push_back(std::move(r));
            q.NextRow();
        }
        q.Finalize();
        db.Close();
    } catch (const CppSQLite3Exception& e) {
        Report(u"LoadSavedAccounts", e);
        AfterFailure(MiscDbPath(productDir), e);
        // Rows read before the error stay in the list, sorted, although the result is false.
        SortSavedAccounts(list);
        return false;
    }
    SortSavedAccounts(list);
    return true;
}

bool SaveLoginInfo(const std::string& productDir, const tagSavedAccount& record) {
    try {
        CSqliteDatabaseU db;
        OpenWithTable(db, MiscDbPath(productDir), u"HistoryLogin", kCreateHistoryLogin);
        {
            // The block ends the transaction object before the database is closed.
            CSqliteTransactionU tx(db);
            InsertLogin(db, record);
            tx.Commit();
        }
        db.Close();
        return true;
    } catch (const CppSQLite3Exception& e) {
        TRACE_LOG(2, u"SaveLoginInfo", u"save of %I64u failed: %s", static_cast<unsigned long long>(record.uin),
                  e.ErrorMessage());
        AfterFailure(MiscDbPath(productDir), e);
        return false;
    }
}

bool DeleteAllSavedAccounts(const std::string& productDir) {
    try {
        CSqliteDatabaseU db;
        OpenWithTable(db, MiscDbPath(productDir), u"HistoryLogin", kCreateHistoryLogin);
        db.ExecDML(u"delete from HistoryLogin");
        db.Close();
        return true;
    } catch (const CppSQLite3Exception& e) {
        Report(u"DeleteAllSavedAccounts", e);
        AfterFailure(MiscDbPath(productDir), e);
        return false;
    }
}

bool SaveAllAccounts(const std::string& productDir, const SavedAccountList& list) {
    try {
        CSqliteDatabaseU db;
        OpenWithTable(db, MiscDbPath(productDir), u"HistoryLogin", kCreateHistoryLogin);
        {
            CSqliteTransactionU tx(db);
            // Emptying and refilling share one transaction, so the table is not committed half
            // filled. If several records ask for auto-login, the last one inserted keeps it.
            db.ExecDML(u"delete from HistoryLogin");
            for (const tagSavedAccount& r : list) InsertLogin(db, r);
            tx.Commit();
        }
        db.Close();
        return true;
    } catch (const CppSQLite3Exception& e) {
        TRACE_LOG(2, u"SaveLoginInfo", u"rewrite of %u accounts failed: %s", unsigned(list.size()), e.ErrorMessage());
        AfterFailure(MiscDbPath(productDir), e);
        return false;
    }
}

// Updates the list, current and the file. The entry is taken out and added again, so an account
// not yet listed gets added. Switching on clears the mark in the other entries, as InsertLogin
// does in the table; the list is changed even when the save fails.
bool SetAutoLogin(const std::string& productDir, SavedAccountList& list, tagSavedAccount& current, bool on) {
    auto it = std::find_if(list.begin(), list.end(), [&](const tagSavedAccount& r) { return r.uin == current.uin; });
    if (it != list.end()) list.erase(it);
    current.autoLogin = on ? 1 : 0;
    if (on)
        for (tagSavedAccount& r : list) r.autoLogin = 0;
    list.push_back(current);
    SortSavedAccounts(list);
    return SaveLoginInfo(productDir, current);
}

// Answer 1 removes the saved record, 2 also the account's folder; any other answer changes
// nothing. With answer 2 a false result can come after the record is already gone, when only the
// folder could not be removed.
bool DeleteSavedAccount(const std::string& productDir, SavedAccountList& list, const char16_t* accountText,
                        int answer) {
    if (answer != 1 && answer != 2) return false;
    CZRStringW text(accountText);
    auto it = std::find_if(list.begin(), list.end(), [&](const tagSavedAccount& r) { return r.account == text; });
    if (it == list.end()) return false;
    // Copied before erase, which invalidates the iterator.
    uint64_t uin = it->uin;
    list.erase(it);
    if (!SaveAllAccounts(productDir, list)) return false;
    if (answer == 2) {
        // The account's folder is named by its number, for e-mail accounts too.
        if (uin == 0) return false;
        return DeleteAccountFolder(productDir, std::to_string(uin));
    }
    return true;
}

bool DeleteAccountFolder(const std::string& productDir, const std::string& folderName) {
    // The name must be a single path component: "12345" passes, "../x" does not. An embedded NUL
    // is refused because c_str() would cut the path there.
    if (folderName.empty() || folderName == "." || folderName == ".." ||
        folderName.find_first_of("/\\") != std::string::npos || folderName.find('\0') != std::string::npos)
        return false;
    char rootBuf[PATH_MAX], dirBuf[PATH_MAX];
    std::string root = Folder(productDir);
    if (root.empty() || !::realpath(root.c_str(), rootBuf)) return false;
    std::string target = root + "/" + folderName;
    struct stat st;
    // The folder itself must be a real folder, not a link leading elsewhere.
    if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (!::realpath(target.c_str(), dirBuf)) return false;
    std::string realRoot(rootBuf), realDir(dirBuf);
    // The slash keeps the prefix test on a folder boundary: "/data/app/" does not match
    // "/data/app2/1". The size test rules out the root itself.
    if (realRoot != "/") realRoot += "/";
    if (realDir.size() <= realRoot.size() || realDir.compare(0, realRoot.size(), realRoot) != 0) return false;
    return DeleteFolderTree(realDir);
}

namespace {
std::atomic<int (*)(const char*)> g_unlink{nullptr};
}  // namespace

// Replaces unlink for files only, not rmdir; nullptr brings the system call back.
void SetUnlinkForTest(int (*unlinkFn)(const char* path)) { g_unlink = unlinkFn; }

// Deletes depth first and stops at the first failure, so false can mean that part of the tree is
// already gone. Each level keeps its directory open while it goes deeper.
bool DeleteFolderTree(const std::string& path) {
    // Refuses very short paths: "/" and "/ab" fail, "/abc" has the 4 characters needed.
    if (path.size() < 4) return false;
    struct stat top;
    if (::lstat(path.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return false;  // never through a link
    std::string dir = path;
    if (dir.back() != '/') dir += '/';
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool ok = true;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!ok) continue;  // after a failure the rest stays
        std::string full = dir + name;
        struct stat st;
        // lstat describes a link itself, so a link to a folder is not entered but unlinked like a
        // file.
        if (::lstat(full.c_str(), &st) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            ok = DeleteFolderTree(full);
        } else {
            auto fn = g_unlink.load();
            if ((fn ? fn(full.c_str()) : ::unlink(full.c_str())) != 0) ok = false;
        }
    }
    ::closedir(d);
    if (!ok) return false;
    // rmdir takes only an empty folder, so it has to come after the whole walk.
    return ::rmdir(path.c_str()) == 0;
}

bool WriteCallRecord(const std::string& productDir, uint64_t ownUin, uint64_t peer, int64_t start, int32_t status,
                     int64_t elapse) {
    // SQLite can create the file but not its folder.
    if (!os::MakeDirs(AccountDir(productDir, ownUin))) return false;
    try {
        CSqliteDatabaseU db;
        OpenWithTable(db, VideoDbPath(productDir, ownUin), u"VideoCall", kCreateVideoCall);
        {
            CSqliteTransactionU tx(db);
            // Only the latest call with each peer is kept: the earlier row goes in the same
            // transaction that adds the new one.
            CSqliteStatementU del = db.CompileStatement(u"delete from VideoCall where account=?");
            del.Bind(1, peer);
            del.ExecDML();
            CSqliteStatementU ins =
                db.CompileStatement(u"insert into VideoCall (account, start, status, elapse) values (?, ?, ?, ?)");
            ins.Bind(1, peer);
            ins.Bind(2, start);
            ins.Bind(3, status);
            ins.Bind(4, elapse);
            ins.ExecDML();
            tx.Commit();
        }
        db.Close();
        return true;
    } catch (const CppSQLite3Exception& e) {
        Report(u"WriteCallRecord", e);
        AfterFailure(VideoDbPath(productDir, ownUin), e);
        return false;
    }
}

// Appends to out without clearing it, and rows added before an error stay there. Even a plain read
// creates the account folder and an empty database when they are missing.
bool ReadCallRecords(const std::string& productDir, uint64_t ownUin, std::vector<ui::Ref<ui::Data>>& out) {
    if (!os::MakeDirs(AccountDir(productDir, ownUin))) return false;
    try {
        CSqliteDatabaseU db;
        OpenWithTable(db, VideoDbPath(productDir, ownUin), u"VideoCall", kCreateVideoCall);
        CSqliteQueryU q = db.ExecQuery(u"select * from VideoCall");
        while (!q.Eof()) {
            ui::Ref<ui::Data> row = ui::Data::Create();
            row->SetU64("YloNum", static_cast<uint64_t>(q.GetInt64Field(u"account", 0)));
            row->SetI64("Start", q.GetInt64Field(u"start", 0));
            row->SetI32("Status", q.GetIntField(u"status", 0));
            row->SetI64("Elapse", q.GetInt64Field(u"elapse", 0));
            out.push_back(row);
            q.NextRow();
        }
        q.Finalize();
        db.Close();
        return true;
    } catch (const CppSQLite3Exception& e) {
        Report(u"ReadCallRecords", e);
        AfterFailure(VideoDbPath(productDir, ownUin), e);
        return false;
    }
}

// ---- the saved credential ----

namespace {

// The sizes AES-256-GCM works with here: a 256-bit key, a 96-bit IV and a 128-bit tag.
constexpr size_t kKeyLen = 32, kIvLen = 12, kTagLen = 16;

// Uses the stored key if it has exactly 32 bytes, otherwise makes a new one and writes it. Values
// encrypted under a replaced key can no longer be decrypted. The key buffer may be filled even on
// false, so the caller wipes it either way.
bool LoadOrMakeKey(uint8_t key[kKeyLen]) {
    std::string path = CredentialKeyPath();
    std::string data;
    if (os::ReadWholeFile(path, data) && data.size() == kKeyLen) {
        std::copy(data.begin(), data.end(), key);
        SecureWipe(data.data(), data.size());
        return true;
    }
    if (RAND_bytes(key, kKeyLen) != 1) return false;
    os::MakeDirs(path.substr(0, path.find_last_of('/')));
    std::string bytes(reinterpret_cast<char*>(key), kKeyLen);
    bool ok = os::WriteFileAtomic(path, bytes);  // owner-only
    SecureWipe(bytes.data(), bytes.size());
    return ok;
}

bool IsPlainHash(const std::u16string& s) {
    if (s.size() != 32) return false;
    for (char16_t c : s)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return false;
    return true;
}

std::string ToHex(const uint8_t* p, size_t n) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += hex[p[i] >> 4];
        out += hex[p[i] & 15];
    }
    return out;
}

// Two digits make a byte: "af" gives 10 << 4 | 15 = 175. An empty string succeeds with empty
// output, and a bad digit fails with out partly filled.
bool FromHex(const std::string& s, std::string& out) {
    if (s.size() % 2) return false;
    auto v = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int a = v(s[i]), b = v(s[i + 1]);
        if (a < 0 || b < 0) return false;
        out += char(a << 4 | b);
    }
    return true;
}

}  // namespace

std::string CredentialKeyPath() { return os::UserConfigDir() + "/Camvale/credential.key"; }

// Returns "v1:" followed by the IV, cipher text and tag in hex. A 32-byte password gives 3 + 24 +
// 64 + 32 = 123 characters. Empty input and every failure give an empty string.
CZRStringW ProtectCredential(const CZRStringW& plain) {
    if (plain.IsEmpty()) return CZRStringW();
    uint8_t key[kKeyLen], iv[kIvLen], tag[kTagLen];
    // The IV is drawn anew for each call because GCM must not reuse one under the same key; equal
    // passwords therefore give different texts.
    if (!LoadOrMakeKey(key) || RAND_bytes(iv, kIvLen) != 1) {
        SecureWipe(key, sizeof(key));
        return CZRStringW();  // never stored in the clear
    }
    std::string text = plain.ToUtf8();
    std::string cipher(text.size() + 16, '\0');
    int len = 0, fin = 0;
    bool ok = false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // No IV length is set, so kIvLen has to stay at OpenSSL's GCM default of 12. The tag can be
    // fetched only after the final step.
    if (ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
        EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(cipher.data()), &len,
                          reinterpret_cast<const uint8_t*>(text.data()), int(text.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(cipher.data()) + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, tag) == 1)
        ok = true;
    EVP_CIPHER_CTX_free(ctx);
    SecureWipe(key, sizeof(key));
    SecureWipe(text.data(), text.size());
    if (!ok) return CZRStringW();
    // GCM does not pad, so len + fin is the length of the text and the spare 16 bytes of the
    // buffer are left out.
    std::string out = "v1:" + ToHex(iv, kIvLen) + ToHex(reinterpret_cast<uint8_t*>(cipher.data()), size_t(len + fin)) +
                      ToHex(tag, kTagLen);
    return CZRStringW::FromUtf8(out);
}

// Reverses ProtectCredential. A value of 32 hex digits is handed back as it stands; it cannot be
// mistaken for an encrypted one, which starts with "v1:". Anything malformed gives an empty
// string.
CZRStringW UnprotectCredential(const CZRStringW& stored) {
    const std::u16string& s = stored.Str();
    if (s.empty()) return CZRStringW();
    if (IsPlainHash(s)) return stored;
    std::string raw;
    if (s.compare(0, 3, u"v1:") != 0 || !FromHex(ZRUtf16ToUtf8(s.substr(3)), raw) || raw.size() < kIvLen + kTagLen)
        return CZRStringW();
    uint8_t key[kKeyLen];
    std::string path = CredentialKeyPath(), data;
    // No key is made here, unlike in ProtectCredential: a new one could not decrypt an existing
    // value.
    if (!os::ReadWholeFile(path, data) || data.size() != kKeyLen) return CZRStringW();
    std::copy(data.begin(), data.end(), key);
    SecureWipe(data.data(), data.size());
    const uint8_t* iv = reinterpret_cast<const uint8_t*>(raw.data());
    const uint8_t* body = iv + kIvLen;
    // The length check above keeps this from wrapping: 60 raw bytes leave 60 - 12 - 16 = 32 for
    // the body, and 28 leave none.
    size_t bodyLen = raw.size() - kIvLen - kTagLen;
    std::string tag = raw.substr(raw.size() - kTagLen);
    std::string plain(bodyLen + 16, '\0');
    int len = 0, fin = 0;
    bool ok = false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The expected tag must be set before the final step, which compares it. Until that succeeds
    // the decrypted bytes are unverified, so they are used only when ok is true.
    if (ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(plain.data()), &len, body, int(bodyLen)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(plain.data()) + len, &fin) == 1)
        ok = true;
    EVP_CIPHER_CTX_free(ctx);
    SecureWipe(key, sizeof(key));
    CZRStringW out = ok ? CZRStringW::FromUtf8(plain.substr(0, size_t(len + fin))) : CZRStringW();
    // Wiped only after out has been made from it, and on failure too, since unverified bytes may
    // be in it.
    SecureWipe(plain.data(), plain.size());
    return out;
}

}  // namespace ShellDb
