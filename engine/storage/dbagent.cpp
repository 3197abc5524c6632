/*
 * Runs a fixed set of keyed SQLite files, one slot each in m_slots, and keeps table definitions in
 * m_tables whose SQL is built from column arrays. Control starts with OpenGlobalDb, which
 * OpenUserDbs demands before it opens the information and message files; opening also creates the
 * registered tables a file lacks. Statement methods take a table handle, find its slot and go
 * through the connection-level steps, which only flag a slot as corrupt. A RecoverGuard in those
 * methods then replaces the flagged file and carries over what rows it can, so handles stay good
 * while the connection under them changes. A failed statement rolls back the slot's open
 * transaction, and the failure is remembered until the commit or the next begin.
 */
#include "engine/storage/dbagent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/md5.h"
#include "engine/core/identity.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/dbsalvage.h"
#include "engine/storage/dbvfs.h"

namespace {

constexpr const char* kLog = "CDbAgent";

// Backticks inside the name are doubled so that it stays one identifier: a`b becomes `a``b`. The
// name must not be null.
std::string QuoteName(const char* name) {
    std::string out = "`";
    for (const char* p = name; *p; ++p) {
        if (*p == '`') out += '`';
        out += *p;
    }
    return out + "`";
}

// Binds values[0] to the first ? and so on, since SQLite numbers parameters from 1.
// SQLITE_TRANSIENT makes SQLite copy text and blobs, so the caller's buffers need not outlive this
// call. Stops at the first value that fails; a count of 0 binds nothing and succeeds.
bool BindValues(sqlite3_stmt* st, const DbBindValue* values, int count) {
    for (int i = 0; i < count; ++i) {
        const DbBindValue& v = values[i];
        int rc;
        switch (v.kind) {
            case DbBindValue::kInt64: rc = sqlite3_bind_int64(st, i + 1, v.i); break;
            case DbBindValue::kText:
                rc = sqlite3_bind_text(st, i + 1, static_cast<const char*>(v.p), v.n, SQLITE_TRANSIENT);
                break;
            case DbBindValue::kText16:
                // v.n counts 16-bit units while SQLite wants bytes, so 5 units are passed as 10; a
                // negative count means the text runs to its terminator.
                rc = sqlite3_bind_text16(st, i + 1, v.p, v.n < 0 ? -1 : v.n * 2, SQLITE_TRANSIENT);
                break;
            case DbBindValue::kBlob: rc = sqlite3_bind_blob(st, i + 1, v.p, v.n, SQLITE_TRANSIENT); break;
            default: rc = sqlite3_bind_null(st, i + 1); break;
        }
        if (rc != SQLITE_OK) return false;
    }
    return true;
}

// An empty path counts as failure too, so callers never build a mark or journal name from nothing.
bool PathOf(int type, std::string& out) {
    tag_st_stru16 path;
    if (!DBVerHelper::GetDbFilePath(type, path)) return false;
    out = tag_st_str(path).c_str();
    return !out.empty();
}

// Extended result codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267
// & 0xFF gives 11, SQLITE_CORRUPT. Without the mask such codes would pass for ordinary errors.
bool IsCorruptResult(int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Most errors the open-time check reports (it stops at the first).
constexpr int kCheckErrors = 1;

// Beside each open database while it is open: left behind, it tells the next
// start that the file was not closed.
std::string InUseMark(const std::string& path) { return path + "-inuse"; }

// Must run after OpenKeyed, which takes an existing mark as the sign of an unclean end. An
// existing mark is simply reopened, and a symbolic link in its place is refused by O_NOFOLLOW.
// Failure is ignored: the database still works, but the next start lacks this sign.
void SetInUseMark(int type) {
    std::string path;
    if (!PathOf(type, path)) return;
    const int fd = ::open(InUseMark(path).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

void ClearInUseMark(int type) {
    std::string path;
    if (PathOf(type, path)) ::unlink(InUseMark(path).c_str());
}

// lstat does not follow links, so even a dangling symbolic link under this name counts as
// existing.
bool FileExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// An empty journal holds nothing to play back, so only one with bytes in it counts as a sign of an
// interrupted write.
bool NonEmptyFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// The file's pages as SQLite counts them against its size on disk.
bool SizeMatchesPages(sqlite3* db, const std::string& path) {
    struct stat st;
    // When the size or the page count can't be had, the answer is true: lack of evidence must not
    // send a file to the full check.
    if (::stat(path.c_str(), &st) != 0) return true;
    sqlite3_stmt* q = nullptr;
    int64_t pages = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA page_count;", -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
        pages = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    // The file is a head of kDbFileHeadSize bytes followed by whole pages, so 3 pages call for
    // exactly kDbFileHeadSize + 3 * kDbPageSize bytes. A truncated file or one with extra bytes at
    // its end differs.
    return pages < 0 || int64_t(st.st_size) - kDbFileHeadSize == pages * kDbPageSize;
}

// SQLITE_OK when the check passes, SQLITE_CORRUPT when it finds damage, else
// the error that stopped it. The first finding goes to finding.
int CheckPages(sqlite3* db, std::string& finding) {
    sqlite3_stmt* q = nullptr;
    const std::string sql = "PRAGMA quick_check(" + std::to_string(kCheckErrors) + ");";
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(q);
        // quick_check answers with rows: a single "ok", or descriptions of damage. One step is
        // enough, as the first row already settles which it is.
        if (rc == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(q, 0);
            finding = t ? reinterpret_cast<const char*>(t) : "";
            rc = finding == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
        } else {
            finding = DbErrorText(db);
            // A check that ends without any row has proved nothing, so it is turned into an error
            // rather than read as a pass.
            if (rc == SQLITE_DONE) rc = SQLITE_ERROR;
        }
    } else {
        finding = DbErrorText(db);
    }
    sqlite3_finalize(q);
    return IsCorruptResult(rc) ? SQLITE_CORRUPT : rc;
}

}  // namespace

// The name goes straight into CREATE TABLE. With "INTEGER" a primary key column becomes SQLite's
// alias for the rowid, which holds for types 1 to 8.
const char* GetColumnTypeName(int32_t type) {
    if (type >= 1 && type <= 8) return "INTEGER";
    if (type == kMapStr || type == kMapStrU16) return "CHAR";
    return "BLOD";
}

// Replaces a slot's file found corrupt, at the start of a step (a statement
// run through the connection-level steps found it) and at its end (the step
// itself found it), so that the step after the failing one works.
class CDbAgent::RecoverGuard {
public:
    // slot may be null when the handle was bad; Check then does nothing, so the guard can be set
    // up before the arguments are tested. Replacement can leave the slot without a connection,
    // which is why callers test db after building the guard.
    RecoverGuard(CDbAgent* agent, DbSlot* slot) : agent_(agent), slot_(slot) { Check(); }
    // Runs after the return value is computed, so a step that found the damage still reports its
    // own failure even if the new file opens well.
    ~RecoverGuard() { Check(); }
    RecoverGuard(const RecoverGuard&) = delete;
    RecoverGuard& operator=(const RecoverGuard&) = delete;

private:
    void Check() {
        if (slot_ && slot_->corrupt) agent_->Recover(int(slot_ - agent_->m_slots));
    }
    CDbAgent* agent_;
    DbSlot* slot_;
};

CDbAgent::CDbAgent() { DbVfsRegister(); }

// m_tables owns the handles that CreateTableHandle gave out, so they end here; nothing may use
// them afterwards.
CDbAgent::~CDbAgent() {
    m_tables.clear();
    for (int i = 0; i < kDbCount; ++i) CloseDb(i);
}

// The connection stays the agent's. CloseDb and Recover close it, so a caller must ask again
// rather than keep the pointer across calls that can reach them.
sqlite3* CDbAgent::GetConnection(int dbIndex) const {
    return dbIndex >= 0 && dbIndex < kDbCount ? m_slots[dbIndex].db : nullptr;
}

// Tells a reading loop whether FetchRow has another row to give: FetchRow returns true for the
// last row as well, and by then the pending statement is gone.
bool CDbAgent::HasPendingQuery(int dbIndex) const {
    return dbIndex >= 0 && dbIndex < kDbCount && m_slots[dbIndex].pending != nullptr;
}

// Also true for a transaction that has failed and been rolled back, until CommitTransaction or
// BeginTransaction resets its state.
bool CDbAgent::InTransaction(int dbIndex) const {
    return dbIndex >= 0 && dbIndex < kDbCount && m_slots[dbIndex].txn != kTxnNone;
}

CDbAgent::DbSlot* CDbAgent::SlotOf(const tagTABLE_INFO* h) {
    if (!h || h->nDbIndex < 0 || h->nDbIndex >= kDbCount) return nullptr;
    return &m_slots[h->nDbIndex];
}

// Clearing the pointer makes a second call harmless and is what makes HasPendingQuery turn false.
void CDbAgent::FinalizePending(DbSlot& s) {
    if (s.pending) sqlite3_finalize(s.pending);
    s.pending = nullptr;
}

void CDbAgent::CloseDb(int dbIndex) {
    DbSlot& s = m_slots[dbIndex];
    FinalizePending(s);
    // Closing rolls back a transaction that never committed; a statement
    // someone still holds keeps the connection until it is finalized.
    if (s.db) {
        sqlite3_close_v2(s.db);
        // The mark goes only if a connection was open here, so closing an idle slot does not wipe
        // the sign that an earlier run left behind.
        ClearInUseMark(dbIndex);
    }
    // The key bytes are zeroed before the slot is reset, because freeing the vector alone would
    // leave them in memory. The reset also drops the transaction state and the corrupt flag.
    std::fill(s.key.begin(), s.key.end(), uint8_t(0));
    s = DbSlot{};
}

// Only flags the slot. The caller is still holding a statement on this connection, so the
// replacement waits for a RecoverGuard or an explicit Recover. A temporary connection that sits in
// no slot matches nothing here.
void CDbAgent::NoteResult(sqlite3* db, int rc) {
    if (!db || !IsCorruptResult(rc)) return;
    for (DbSlot& s : m_slots) {
        if (s.db == db && !s.corrupt) {
            IMLog(1, kLog, "db[%d] is corrupt: %s", int(&s - m_slots), DbErrorText(db));
            s.corrupt = true;
        }
    }
}

// Moves the bad file aside, makes a new one and copies across what can be read. Any slot
// connection to the file must be closed first, as Recover does. The result says only whether a new
// file exists: carrying no rows at all still returns true. msgKey matters for the message file
// alone; the other types take their key from the header.
bool CDbAgent::ReplaceFile(int type, const char* why, const void* msgKey, int msgKeyLen) {
    tag_st_buf material;
    if (type == kDbFileMsg) {
        // The new file keeps the header's sealed key, which still stands for
        // the key; a field that cannot be one is left empty (sealed anew next time).
        if (!DBVerHelper::ReadDbFileKey(kDbFileMsg, material) || material.dwLen > kDbMaxKeyMaterial) material.Clear();
    }
    // The digest the old pages are enciphered under, taken before the header
    // of the new file replaces the old one's key material.
    uint8_t digest[16];
    bool keyed = false;
    if (type == kDbFileMsg) {
        if (msgKey && msgKeyLen > 0) {
            MD5Digest(digest, msgKey, uint32_t(msgKeyLen));
            keyed = true;
        }
    } else {
        tag_st_buf old;
        uint8_t key[kDbKeyLen];
        if (DBVerHelper::ReadDbFileKey(type, old) && DBVerHelper::MakeDbKey(old, key)) {
            MD5Digest(digest, key, kDbKeyLen);
            keyed = true;
        }
        std::memset(key, 0, sizeof key);
    }
    std::string aside;
    bool made = DBVerHelper::MoveAsideDbFile(type, why, &aside);
    if (made) {
        // The mark spoke of the old file. Left in place, it would make the next OpenKeyed run a
        // page check on the new one.
        ClearInUseMark(type);
        made = type == kDbFileMsg ? DBVerHelper::CreateDbFileWithKey(type, material) : DBVerHelper::CreateDbFile(type);
    }
    // A null digest tells SalvageInto that the old pages can't be read, which it logs. An empty
    // aside name means there is nothing to copy from.
    if (made && !aside.empty()) SalvageInto(type, aside, keyed ? digest : nullptr, msgKey, msgKeyLen);
    std::memset(digest, 0, sizeof digest);
    return made;
}

// Opens the new file on a connection of its own and closes it before returning, so the caller
// opens the file again for its slot. A failure here is logged and not reported back.
void CDbAgent::SalvageInto(int type, const std::string& aside, const uint8_t* digest, const void* msgKey,
                           int msgKeyLen) {
    if (!digest) {
        IMLog(1, kLog, "db[%d]: nothing carried from [%s]: the key of its pages is not known", type, aside.c_str());
        return;
    }
    sqlite3* db = nullptr;
    // Neither of these openers replaces a file by itself, so an unreadable new file ends the
    // salvage instead of starting another replacement.
    const OpenResult r = type == kDbFileMsg ? OpenKeyed(type, msgKey, msgKeyLen, db)
                                            : OpenWithHeaderKeyOnce(type, "Get db key error!", db);
    if (r != kOpened) {
        IMLog(1, kLog, "db[%d]: nothing carried from [%s]: the new file does not open", type, aside.c_str());
        return;
    }
    DbSalvageReport report;
    const bool ok = DbSalvageFile(aside, digest, db, report);
    sqlite3_close_v2(db);
    std::string unread;
    // Joins the parts with "; " so that two entries a and b are logged as "a; b".
    for (const std::string& u : report.unread) unread += (unread.empty() ? "" : "; ") + u;
    if (!ok) {
        IMLog(1, kLog, "db[%d]: nothing carried from [%s]; could not be read: %s", type, aside.c_str(),
              unread.c_str());
    } else if (unread.empty()) {
        IMLog(1, kLog, "db[%d]: %lld rows carried from [%s] into the new file; every page read", type,
              (long long)report.rows, aside.c_str());
    } else {
        IMLog(1, kLog, "db[%d]: %lld rows carried from [%s] into the new file; could not be read: %s", type,
              (long long)report.rows, aside.c_str(), unread.c_str());
    }
}

// Opens without touching the slot's db and without replacing the file. The message key comes from
// the slot, so OpenMsgDb must have stored it there before a recovery can work.
CDbAgent::OpenResult CDbAgent::OpenSlotFile(int type, sqlite3*& db) {
    if (type != kDbFileMsg)
        return OpenWithHeaderKeyOnce(type, type == kDbFileGlobal ? "Set Global Db Key Fail!!!" : "Get info.db key error!",
                                     db);
    const std::vector<uint8_t>& key = m_slots[type].key;
    return OpenKeyed(type, key.data(), int(key.size()), db);
}

// Swaps the slot's connection for one to a freshly made file, keeping the slot's key. If the new
// file can't be made or opened, db stays null and later calls report a database that is not open.
// If only its tables fail, the result is false but the new connection stays in the slot.
bool CDbAgent::Recover(int type) {
    DbSlot& s = m_slots[type];
    if (!s.db) return false;
    FinalizePending(s);
    // A transaction open on the old file did not land; its commit says so.
    const TxnState txn = s.txn == kTxnNone ? kTxnNone : kTxnFailed;
    if (!sqlite3_get_autocommit(s.db)) sqlite3_exec(s.db, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
    // The old connection must be let go before ReplaceFile moves the file. The pending query was
    // finalized above; a statement held elsewhere merely delays the end of the old connection.
    sqlite3_close_v2(s.db);
    s.db = nullptr;
    s.corrupt = false;
    s.txn = txn;
    sqlite3* db = nullptr;
    if (!ReplaceFile(type, "a statement found it corrupt", s.key.data(), int(s.key.size())) ||
        OpenSlotFile(type, db) != kOpened) {
        IMLog(1, kLog, "db[%d] could not be made anew after it was found corrupt", type);
        return false;
    }
    // The slot gets the connection before the tables are made, because CreateMissingTables takes
    // it from there and NoteResult finds the slot by it.
    s.db = db;
    SetInUseMark(type);
    if (!CreateMissingTables(type)) {
        IMLog(1, kLog, "db[%d] made anew but its tables could not be made", type);
        return false;
    }
    IMLog(1, kLog, "db[%d] was corrupt: a new one is open", type);
    return true;
}

// Does nothing unless a transaction is open, so failure paths can call it without asking. The
// state becomes kTxnFailed rather than kTxnNone, so the statements that follow are refused instead
// of being committed one by one outside the lost transaction.
void CDbAgent::FailTransaction(DbSlot& s) {
    if (s.txn != kTxnOpen) return;
    FinalizePending(s);
    // If SQLite has already ended the transaction, autocommit is back on and a ROLLBACK would only
    // produce an error of its own.
    if (s.db && !sqlite3_get_autocommit(s.db)) Exec(s.db, "ROLLBACK TRANSACTION");
    s.txn = kTxnFailed;
    IMLog(1, kLog, "TRANSACTION rolled back");
}

// Asked before writes and commits; db must not be null while a transaction is open. With no
// transaction the answer is yes. A failed one gives no until BeginTransaction or CommitTransaction
// resets the state.
bool CDbAgent::TransactionUsable(DbSlot& s) {
    // Autocommit is off for as long as a transaction lasts, so finding it on while the slot says
    // kTxnOpen shows the two have parted.
    if (s.txn == kTxnOpen && sqlite3_get_autocommit(s.db)) {
        // SQLite ended the transaction itself (an I/O error, a full disk).
        FailTransaction(s);
    }
    if (s.txn == kTxnFailed) {
        IMLog(3, kLog, "TRANSACTION has failed, statement not run");
        return false;
    }
    return true;
}

// ---- connection-level steps ----

sqlite3_stmt* CDbAgent::Prepare(sqlite3* db, const char* sql) {
    if (!db || !sql) {
        IMLog(0, kLog, "invalid_argument");
        return nullptr;
    }
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        // The error text belongs to the connection's latest call, so it is read before the
        // finalize can change it.
        IMLog(3, kLog, "illegal query string!, error info[%s]", DbErrorText(db));
        NoteResult(db, rc);
        sqlite3_finalize(st);
        return nullptr;
    }
    return st;
}

// Takes the first step right away, so errors show here and a statement without rows has fully run.
// On success the caller owns the statement, which is either waiting on its first row or finished.
sqlite3_stmt* CDbAgent::RunQuery(sqlite3* db, const char* sql, const DbBindValue* values, int count) {
    sqlite3_stmt* st = Prepare(db, sql);
    if (!st) return nullptr;
    if (!BindValues(st, values, count)) {
        IMLog(3, kLog, "%s", DbErrorText(db));
        sqlite3_finalize(st);
        return nullptr;
    }
    int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        IMLog(3, kLog, "%s", DbErrorText(db));
        NoteResult(db, rc);
        sqlite3_finalize(st);
        return nullptr;
    }
    // Callers tell the two cases apart with sqlite3_stmt_busy: true while a row is waiting, false
    // after this reset.
    if (rc == SQLITE_DONE) sqlite3_reset(st);
    return st;
}

// sqlite3_exec runs every statement in the text, unlike Prepare. Creation text extended through
// AddCreateText depends on that.
int CDbAgent::Exec(sqlite3* db, const char* sql) {
    if (!db || !sql) {
        IMLog(0, kLog, "invalid_argument");
        return SQLITE_ERROR;
    }
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        IMLog(3, kLog, "%s", DbErrorText(db));
        NoteResult(db, rc);
    }
    return rc;
}

// Runs one statement to its end and discards any rows it returns.
bool CDbAgent::ExecSql(sqlite3* db, const char* sql, const DbBindValue* values, int count) {
    sqlite3_stmt* st = Prepare(db, sql);
    if (!st) return false;
    bool ok = BindValues(st, values, count);
    // Starting from an error sends a failed binding down the same path as a failed step;
    // NoteResult ignores this code because it is not a corrupt one.
    int rc = SQLITE_ERROR;
    if (ok) {
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
    }
    if (rc != SQLITE_DONE) {
        IMLog(3, kLog, "%s", DbErrorText(db));
        NoteResult(db, rc);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

// A failed query also answers false. CreateMissingTables then tries to create the table, and the
// real error comes up there.
bool CDbAgent::IsTableExist(sqlite3* db, const char* name) {
    if (!db || !name) return false;
    DbBindValue v = DbBindValue::Text(name);
    sqlite3_stmt* st = RunQuery(db, "select count(*) from sqlite_master where type='table' and name=?;", &v, 1);
    if (!st) return false;
    bool exists = false;
    // count(*) yields one row, so the statement should be waiting on it; the text is parsed before
    // the finalize, which frees it.
    if (sqlite3_stmt_busy(st)) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        exists = t && std::strtoll(reinterpret_cast<const char*>(t), nullptr, 10) != 0;
    }
    sqlite3_finalize(st);
    return exists;
}

// ---- tables ----

tagTABLE_INFO* CDbAgent::CreateTableHandle(const tagCOLUMN_INFO* cols, const char* name, int dbIndex,
                                           int priKeyIndex, const tagCOLUMN_INFO* props) {
    if (!cols || !name || !*name || dbIndex < 0 || dbIndex >= kDbCount) {
        IMLog(0, kLog, "invalid_argument");
        return nullptr;
    }
    // A name is unique within one database only; the same name may be registered under another
    // index. A repeat returns null, and the existing handle is had from GetTableHandle.
    const auto key = std::make_pair(dbIndex, std::string(name));
    if (m_tables.count(key)) {
        IMLog(1, kLog, "Table '%s' is existed", name);
        return nullptr;
    }
    auto h = std::make_unique<tagTABLE_INFO>();
    const std::string table = QuoteName(name);
    h->strSelect = "select * from " + table + ";";
    h->strDrop = "DROP TABLE " + table + ";";

    int n = 0;
    while (cols[n].type != kMapEnd) ++n;
    bool ok = n > 0;
    if (ok && priKeyIndex >= 0) {
        // An index past the last column gives type 0 and is refused by the same range test as a
        // type that can't be a key. A negative index means the table has no primary key.
        int32_t t = priKeyIndex < n ? cols[priKeyIndex].type : 0;
        if (t < 1 || t > 10) {
            IMLog(1, kLog, "use string or intx to define your prikey.[%s]", name);
            ok = false;
        }
    }
    if (ok) {
        // For table t with columns a (type 1, the key) and b (type 2) this builds CREATE TABLE
        // `t`(`a` INTEGER PRIMARY KEY,`b` INTEGER); then INSERT OR REPLACE INTO `t`(`a`,`b`)
        // VALUES(?,?); and UPDATE `t` SET `a`=?,`b`=? WHERE `a`=?; so the update takes one value
        // more than there are columns.
        std::string create = "CREATE TABLE " + table + "(";
        std::string insert = "INSERT OR REPLACE INTO " + table + "(";
        std::string marks;
        std::string update = "UPDATE " + table + " SET ";
        for (int i = 0; i < n; ++i) {
            const std::string col = QuoteName(cols[i].name ? cols[i].name : "");
            const char* sep = i + 1 < n ? "," : "";
            create += col + " " + GetColumnTypeName(cols[i].type) + (i == priKeyIndex ? " PRIMARY KEY" : "") + sep;
            insert += col + sep;
            marks += std::string("?") + sep;
            update += col + "=?" + sep;
        }
        h->strCreate = create + ");";
        h->strInsert = insert + ") VALUES(" + marks + ");";
        // Without a primary key, strUpdate and strDelete stay empty.
        if (priKeyIndex >= 0 && priKeyIndex < n) {
            const std::string pk = QuoteName(cols[priKeyIndex].name);
            h->strUpdate = update + " WHERE " + pk + "=?;";
            h->strDelete = "DELETE FROM " + table + " WHERE " + pk + "=?;";
        }
        sqlite3* db = m_slots[dbIndex].db;
        // The table is made at once only if its own database and the global one are open.
        // Otherwise CreateMissingTables makes it when the file is opened.
        if (m_slots[kDbFileGlobal].db && db && !IsTableExist(db, name) && Exec(db, h->strCreate.c_str()) != SQLITE_OK)
            ok = false;
    }
    if (!ok) {
        IMLog(1, kLog, "something wrong with table define [%s]", name);
        return nullptr;
    }
    h->nDbIndex = dbIndex;
    // Only the pointers to the column and property arrays are stored, so both must live as long as
    // the handle.
    h->pColumns = cols;
    h->nPriKeyIndex = priKeyIndex;
    h->strName = name;
    h->pProperties = props;
    // Taken before the move empties h. The object itself stays where it is, so the pointer holds
    // until m_tables lets it go.
    tagTABLE_INFO* out = h.get();
    m_tables.emplace(key, std::move(h));
    return out;
}

tagTABLE_INFO* CDbAgent::GetTableHandle(int dbIndex, const char* name) {
    if (!name) {
        IMLog(0, kLog, "invalid_argument");
        return nullptr;
    }
    auto it = m_tables.find(std::make_pair(dbIndex, std::string(name)));
    return it == m_tables.end() ? nullptr : it->second.get();
}

// The text lands after the closing semicolon of CREATE TABLE, so it must be complete SQL of its
// own, for example an index. It runs only when strCreate does: a table already in the file is not
// touched until it is created again.
bool CDbAgent::AddCreateText(tagTABLE_INFO* h, const char* sql) {
    if (!h || !sql || !*sql) {
        IMLog(0, kLog, "invalid_argument");
        return false;
    }
    h->strCreate += std::string(" ") + sql;
    return true;
}

// The slot must hold an open connection. On failure the callers look at the slot's corrupt flag,
// which Exec may have set, to decide whether a recovery is worth trying.
bool CDbAgent::CreateMissingTables(int dbIndex) {
    sqlite3* db = m_slots[dbIndex].db;
    std::vector<const tagTABLE_INFO*> missing;
    for (auto& [key, h] : m_tables)
        if (key.first == dbIndex && !IsTableExist(db, h->strName.c_str())) missing.push_back(h.get());
    if (missing.empty()) return true;
    // A new file gets all its tables in one transaction: one commit and its
    // syncs, however many tables there are.
    const bool txn = sqlite3_get_autocommit(db) && Exec(db, "BEGIN TRANSACTION") == SQLITE_OK;
    const tagTABLE_INFO* failed = nullptr;
    for (const tagTABLE_INFO* h : missing) {
        if (Exec(db, h->strCreate.c_str()) != SQLITE_OK) {
            failed = h;
            break;
        }
    }
    // No single table is to blame for a failed commit; the last one is taken so that failed is set
    // and the log has a name.
    if (txn && !failed && Exec(db, "COMMIT TRANSACTION") != SQLITE_OK) failed = missing.back();
    if (!failed) return true;
    if (txn && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
    if (dbIndex == kDbFileGlobal) {
        IMLog(1, kLog, "something wrong with table define, open fail,global table name[%s]", failed->strName.c_str());
    } else {
        IMLog(1, kLog, "something wrong with table define");
    }
    return false;
}

// ---- opening ----

CDbAgent::OpenResult CDbAgent::OpenKeyed(int type, const void* key, int n, sqlite3*& db) {
    db = nullptr;
    std::string path;
    if (!PathOf(type, path)) return kOpenFailed;
    // Signs that the pages may not be whole, read before SQLite plays a
    // journal back and removes it.
    const char* doubt = nullptr;
    const DBVerHelper::DbVerText text = DBVerHelper::ReadDbVerText(type, nullptr);
    if (FileExists(InUseMark(path))) {
        doubt = "the last run did not close it";
    } else if (NonEmptyFile(path + "-journal")) {
        doubt = "a journal was left behind";
    } else if (text == DBVerHelper::DbVerText::kMalformed) {
        doubt = "its version text does not read";
    }
    if (DbOpen(path.c_str(), &db) != SQLITE_OK) {
        IMLog(1, kLog, "can't open database '%s'!", path.c_str());
        // SQLite can hand back a connection even when opening fails, and it must be closed;
        // closing a null one does nothing.
        sqlite3_close(db);
        db = nullptr;
        return kOpenFailed;
    }
    OpenResult result = kOpened;
    // The key has to be in place before the first page is read. Setting it does not prove it
    // right: a wrong one shows in the query below as SQLITE_NOTADB.
    if (sqlite3_key(db, key, n) != SQLITE_OK || DbApplyPragmas(db) != SQLITE_OK) {
        result = kOpenFailed;
    } else {
        // Page 1 is read (and a hot journal played back) here, not at the first
        // statement of a store.
        const int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
        const int primary = rc & 0xFF;
        if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
            IMLog(1, kLog, "database '%s' does not read: %s", path.c_str(), DbErrorText(db));
            result = kOpenUnreadable;
        } else if (rc != SQLITE_OK) {
            IMLog(1, kLog, "database '%s': %s", path.c_str(), DbErrorText(db));
            result = kOpenFailed;
        } else if (!doubt && !SizeMatchesPages(db, path)) {
            doubt = "its size is not its page count";
        }
    }
    // The page check reads through the whole file, so it is run only when there is a sign of
    // trouble, not at every start.
    if (result == kOpened && doubt) {
        std::string finding;
        const int check = CheckPages(db, finding);
        if (check == SQLITE_CORRUPT) {
            IMLog(1, kLog, "database '%s' fails its check (%s): %s", path.c_str(), doubt, finding.c_str());
            result = kOpenUnreadable;
        } else if (check != SQLITE_OK) {
            IMLog(1, kLog, "database '%s' cannot be checked (%s): %s", path.c_str(), doubt, finding.c_str());
            // A check that couldn't finish has not shown damage, so the file is not offered for
            // replacement.
            result = kOpenFailed;
        } else {
            IMLog(2, kLog, "database '%s' checked (%s): ok", path.c_str(), doubt);
            // Its pages read under the key made from this version's text: the
            // damage is in the header's text only.
            if (text == DBVerHelper::DbVerText::kMalformed && DBVerHelper::WriteDbVerText(type))
                IMLog(1, kLog, "db[%d] version text did not read: written anew", type);
        }
    }
    if (result != kOpened) {
        IMLog(1, kLog, type == kDbFileGlobal ? "Set Global Db Key Fail!!!" : "DeEncrpty fail!");
        sqlite3_close(db);
        db = nullptr;
    }
    return result;
}

// One attempt with no replacement, which lets SalvageInto and OpenSlotFile use it on a file just
// made. A header without a usable key counts as unreadable, the same as bad pages.
CDbAgent::OpenResult CDbAgent::OpenWithHeaderKeyOnce(int type, const char* fail_text, sqlite3*& db) {
    db = nullptr;
    tag_st_buf material;
    uint8_t key[kDbKeyLen];
    if (!DBVerHelper::ReadDbFileKey(type, material) || !DBVerHelper::MakeDbKey(material, key)) {
        IMLog(1, kLog, "%s", fail_text);
        return kOpenUnreadable;
    }
    OpenResult r = OpenKeyed(type, key, int(kDbKeyLen), db);
    std::memset(key, 0, sizeof key);
    return r;
}

// Opens a global or information file with the key derived from its header. A
// file whose header or first page does not read is moved aside and made anew.
bool CDbAgent::OpenWithHeaderKey(int type, const char* fail_text) {
    if (!DBVerHelper::IsDbFileExist(type)) {
        IMLog(1, kLog, "%s", fail_text);
        return false;
    }
    sqlite3* db = nullptr;
    OpenResult r = OpenWithHeaderKeyOnce(type, fail_text, db);
    if (r == kOpenUnreadable) {
        if (!ReplaceFile(type, "bad header, key or first page")) return false;
        // One retry on the new file; if that fails too, the call gives up rather than replacing
        // files in a loop.
        r = OpenWithHeaderKeyOnce(type, fail_text, db);
    }
    if (r != kOpened) return false;
    m_slots[type].db = db;
    SetInUseMark(type);
    return true;
}

// Must succeed before OpenUserDbs. A second call returns false and leaves the open connection as
// it is.
bool CDbAgent::OpenGlobalDb() {
    if (m_slots[kDbFileGlobal].db) {
        IMLog(3, kLog, "aready opened;");
        return false;
    }
    if (!OpenWithHeaderKey(kDbFileGlobal, "Set Global Db Key Fail!!!")) return false;
    // Recover creates the tables itself, so its success makes up for the failure. If the tables
    // failed for a reason other than damage, such as a bad definition, the database is closed
    // again.
    if (!CreateMissingTables(kDbFileGlobal) && !(m_slots[kDbFileGlobal].corrupt && Recover(kDbFileGlobal))) {
        CloseDb(kDbFileGlobal);
        return false;
    }
    return true;
}

bool CDbAgent::OpenInfoDb() {
    if (!DBVerHelper::IsDbFileExist(kDbFileInfo)) {
        IMLog(1, kLog, "info.db is not exist,may be path is exist, create first!");
        return false;
    }
    return OpenWithHeaderKey(kDbFileInfo, "Get info.db key error!");
}

// This key is handed in by the caller rather than derived from the header. A key that does not fit
// the file makes it unreadable, and the file is then moved aside and replaced.
bool CDbAgent::OpenMsgDb(const void* key, int n) {
    if (!DBVerHelper::IsDbFileExist(kDbFileMsg)) {
        IMLog(1, kLog, "msg.db is not exist,may be path is exist, create first!");
        return false;
    }
    // Without a key the messages would lie in the clear.
    if (!key || n <= 0) {
        IMLog(1, kLog, "msg.db key is empty");
        return false;
    }
    sqlite3* db = nullptr;
    OpenResult r = OpenKeyed(kDbFileMsg, key, n, db);
    if (r == kOpenUnreadable) {
        if (!ReplaceFile(kDbFileMsg, "the key does not read its first page", key, n)) return false;
        r = OpenKeyed(kDbFileMsg, key, n, db);
    }
    if (r != kOpened) return false;
    DbSlot& s = m_slots[kDbFileMsg];
    s.db = db;
    const uint8_t* bytes = static_cast<const uint8_t*>(key);
    // Kept because a later Recover has to read the old pages and open the new file without the
    // caller's help; CloseDb wipes it.
    s.key.assign(bytes, bytes + n);
    SetInUseMark(kDbFileMsg);
    return true;
}

// Switches the account's files: the old ones are closed first whatever comes next. kNoAccountUin
// stops there and succeeds, leaving only the global file open. After a failure, a file that did
// open stays in its slot until the next call closes it.
bool CDbAgent::OpenUserDbs(const void* msgKey, int keyLen, uint64_t uin) {
    if (!m_slots[kDbFileGlobal].db) {
        IMLog(1, kLog, "call open first!");
        return false;
    }
    CloseDb(kDbFileInfo);
    CloseDb(kDbFileMsg);
    m_u64Uin = kNoAccountUin;
    if (uin == kNoAccountUin) return true;
    bool info = OpenInfoDb();
    // The message file is tried even when the information file has failed. With g_bMsgDbEnabled
    // off its slot stays closed, and that counts as success.
    bool msg = !g_bMsgDbEnabled || OpenMsgDb(msgKey, keyLen);
    if (!info || !msg) return false;
    for (int type : {int(kDbFileInfo), int(kDbFileMsg)}) {
        if (type == kDbFileMsg && !g_bMsgDbEnabled) continue;
        if (!CreateMissingTables(type) && !(m_slots[type].corrupt && Recover(type))) return false;
    }
    // Set last, so m_u64Uin names an account only once its files are open and their tables exist.
    m_u64Uin = uin;
    return true;
}

// Reads through a short-lived connection of its own, so it works before OpenGlobalDb or
// OpenUserDbs. A missing row is no error: the result is true and out is empty.
bool CDbAgent::LoadGuid(tag_st_buf& out) {
    if (!DBVerHelper::IsDbFileExist(kDbFileInfo)) {
        IMLog(1, kLog, "info.db is not exist,may be path is exist, create first!");
        return false;
    }
    std::string path;
    if (!PathOf(kDbFileInfo, path)) return false;
    sqlite3* db = nullptr;
    if (DbOpen(path.c_str(), &db) != SQLITE_OK) {
        IMLog(1, kLog, "read guid error! open db fail!");
        sqlite3_close(db);
        return false;
    }
    tag_st_buf material;
    uint8_t key[kDbKeyLen];
    if (!DBVerHelper::ReadDbFileKey(kDbFileInfo, material) || !DBVerHelper::MakeDbKey(material, key)) {
        IMLog(1, kLog, "Get info.db key error!");
        sqlite3_close(db);
        return false;
    }
    int rc = sqlite3_key(db, key, int(kDbKeyLen));
    std::memset(key, 0, sizeof key);
    if (rc != SQLITE_OK || DbApplyPragmas(db) != SQLITE_OK) {
        IMLog(1, kLog, "DeEncrpty fail!");
        sqlite3_close(db);
        return false;
    }
    out.Clear();
    bool ok = true;
    sqlite3_stmt* st = nullptr;
    int failed = sqlite3_prepare_v2(db, "select * from `ulist` where ID=?;", -1, &st, nullptr);
    if (failed == SQLITE_OK) failed = sqlite3_bind_int(st, 1, 2);
    if (failed != SQLITE_OK) {
        IMLog(1, kLog, "Load Guid error! sqlite error msg: %s", DbErrorText(db));
        ok = false;
    } else {
        int step = sqlite3_step(st);
        if (step == SQLITE_ROW) {
            // The second column of the row with ID 2. SQLite's blob pointer dies with the
            // statement, so the value is taken before the finalize.
            ok = SetStBuf(out, sqlite3_column_blob(st, 1), uint32_t(sqlite3_column_bytes(st, 1)));
        } else if (step != SQLITE_DONE) {
            IMLog(1, kLog, "Load Guid error! sqlite error msg: %s", DbErrorText(db));
            failed = step;
            ok = false;
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (IsCorruptResult(failed)) {
        // The same file the agent opens at sign-in: replaced now, so that the
        // next reading and the account's statements find a working one.
        IMLog(1, kLog, "db[%d] is corrupt: found reading the guid", int(kDbFileInfo));
        DbSlot& info = m_slots[kDbFileInfo];
        // If the agent has this file open too, its connection must be closed before the file is
        // moved, which Recover does. Either way this call still returns false; the new file serves
        // the next one.
        if (info.db) {
            info.corrupt = true;
            Recover(kDbFileInfo);
        } else {
            ReplaceFile(kDbFileInfo, "a statement found it corrupt");
        }
    }
    return ok;
}

// ---- statements on tables ----

bool CDbAgent::Query(tagTABLE_INFO* h, const char* sql, const DbBindValue* values, int count) {
    DbSlot* s = SlotOf(h);
    RecoverGuard recover(this, s);
    if (!s) {
        IMLog(0, kLog, "invalid_argument");
        return false;
    }
    if (!s->db) {
        IMLog(1, kLog, "database has not been opened yet");
        return false;
    }
    // A slot has room for one open query. Two handles on the same database share it, so a query on
    // the second ends an unfinished one on the first.
    if (s->pending) {
        IMLog(3, kLog, "last query is pending, force close");
        FinalizePending(*s);
    }
    sqlite3_stmt* st = RunQuery(s->db, sql ? sql : h->strSelect.c_str(), values, count);
    if (!st) {
        IMLog(3, kLog, "query failed");
        FailTransaction(*s);
        return false;
    }
    if (sqlite3_stmt_busy(st)) {
        s->pending = st;
    } else {
        sqlite3_finalize(st);
    }
    return true;
}

// Converts the row already waiting, then steps ahead. With two rows, the first two calls return
// true, the second also ends the query, and a third returns false. An error met while stepping
// ahead returns false although record has been filled by then.
bool CDbAgent::FetchRow(tagTABLE_INFO* h, void* record, const tagCOLUMN_INFO* cols) {
    DbSlot* s = SlotOf(h);
    RecoverGuard recover(this, s);
    if (!s || !record) {
        IMLog(0, kLog, "invalid_argument");
        return false;
    }
    if (!s->db) {
        IMLog(1, kLog, "database has not been opened yet [%s]", h->strName.c_str());
        return false;
    }
    if (!s->pending) return false;
    if (!MapperRc2St(cols ? cols : h->pColumns, h->pProperties, s->pending, record)) {
        IMLog(3, kLog, "something wrong with the converting table your indicated");
        // A row that can't be converted ends the whole query, but it leaves an open transaction
        // alone.
        FinalizePending(*s);
        return false;
    }
    int rc = sqlite3_step(s->pending);
    if (rc == SQLITE_ROW) return true;
    FinalizePending(*s);
    if (rc == SQLITE_DONE) return true;
    IMLog(3, kLog, "%s", DbErrorText(s->db));
    NoteResult(s->db, rc);
    FailTransaction(*s);
    return false;
}

// cols and sql go together: values are bound in the order of the columns, so a custom statement
// needs its parameters in that same order.
bool CDbAgent::InsertOrReplace(tagTABLE_INFO* h, void* record, const tagCOLUMN_INFO* cols, const char* sql) {
    DbSlot* s = SlotOf(h);
    RecoverGuard recover(this, s);
    if (!s || !record) {
        IMLog(0, kLog, "invalid_argument");
        return false;
    }
    if (!s->db) {
        IMLog(1, kLog, "database has not been opened yet");
        return false;
    }
    if (!TransactionUsable(*s)) return false;
    sqlite3_stmt* st = Prepare(s->db, sql ? sql : h->strInsert.c_str());
    if (!st) {
        IMLog(3, kLog, "illegal query string!");
        IMLog(3, kLog, "query failed");
        FailTransaction(*s);
        return false;
    }
    MapperBlockList blocks;
    bool ok = MapperSt2Rc(cols ? cols : h->pColumns, h->pProperties, st, record, blocks);
    if (!ok) {
        IMLog(3, kLog, "something wrong with the converting table your indicated");
    } else if (const int rc = sqlite3_step(st); rc != SQLITE_DONE) {
        IMLog(3, kLog, "%s", DbErrorText(s->db));
        NoteResult(s->db, rc);
        ok = false;
    }
    sqlite3_finalize(st);
    // The blocks are freed only after the statement is finalized, so bindings that point into them
    // stay valid through the step.
    MapperFreeBlocks(blocks);
    if (!ok) FailTransaction(*s);
    return ok;
}

bool CDbAgent::BeginTransaction(tagTABLE_INFO* h) {
    DbSlot* s = SlotOf(h);
    RecoverGuard recover(this, s);
    if (!s) {
        IMLog(0, kLog, "invalid_argument");
        return false;
    }
    if (!s->db) {
        IMLog(1, kLog, "database has not been opened yet");
        return false;
    }
    if (s->txn == kTxnOpen) {
        // The last one was never committed: it does not land.
        IMLog(1, kLog, "last TRANSACTION was not closed");
        FailTransaction(*s);
    }
    // Clears a failure left by an earlier transaction, and leaves the slot with none if the BEGIN
    // below is refused.
    s->txn = kTxnNone;
    if (Exec(s->db, "BEGIN TRANSACTION") != SQLITE_OK) {
        IMLog(1, kLog, "can't open TRANSACTION!");
        return false;
    }
    s->txn = kTxnOpen;
    return true;
}

// The place where a failure inside the transaction reaches the caller: false means nothing of it
// landed. The state returns to kTxnNone either way, so the next statement runs normally. With no
// transaction begun, SQLite refuses the COMMIT and the result is false.
bool CDbAgent::CommitTransaction(tagTABLE_INFO* h) {
    DbSlot* s = SlotOf(h);
    RecoverGuard recover(this, s);
    if (!s) {
        IMLog(0, kLog, "invalid_argument");
        return false;
    }
    if (!s->db) {
        IMLog(1, kLog, "database has not been opened yet");
        return false;
    }
    if (!TransactionUsable(*s)) {
        IMLog(1, kLog, "can't close TRANSACTION!");
        s->txn = kTxnNone;
        return false;
    }
    bool ok = Exec(s->db, "COMMIT TRANSACTION") == SQLITE_OK;
    if (!ok) {
        IMLog(1, kLog, "can't close TRANSACTION!");
        // A commit can fail and leave the transaction open, for example when the file is busy; the
        // rollback keeps later statements from joining it.
        FailTransaction(*s);
    }
    // Set before the guard's destructor runs, so a recovery started there does not pass a failed
    // state on to the new file.
    s->txn = kTxnNone;
    return ok;
}

// Empties a table by dropping it and running its creation text, including anything AddCreateText
// added. Both steps belong to the caller's transaction if there is one; otherwise each commits by
// itself.
bool CDbAgent::ReCreateTable(tagTABLE_INFO* h) {
    DbSlot* s = SlotOf(h);
    RecoverGuard recover(this, s);
    if (!s) {
        IMLog(0, kLog, "ReCreateTable invalid_argument");
        return false;
    }
    if (!s->db) {
        IMLog(1, kLog, "database has not been opened yet");
        return false;
    }
    // SQLite refuses to drop a table while a query on the connection is still being read.
    if (s->pending) {
        IMLog(3, kLog, "last query is pending, force close");
        FinalizePending(*s);
    }
    if (!TransactionUsable(*s)) return false;
    if (Exec(s->db, h->strDrop.c_str()) != SQLITE_OK) {
        IMLog(3, kLog, "drop table fail ");
        // A table that was not there is no failure; anything else is.
        if (!TransactionUsable(*s) || IsTableExist(s->db, h->strName.c_str())) {
            FailTransaction(*s);
            return false;
        }
    }
    if (Exec(s->db, h->strCreate.c_str()) != SQLITE_OK) {
        FailTransaction(*s);
        return false;
    }
    return true;
}

// The handle only picks the database; sql may name any table in it.
bool CDbAgent::ExecOnTable(tagTABLE_INFO* h, const char* sql, const DbBindValue* values, int count) {
    DbSlot* s = SlotOf(h);
    RecoverGuard recover(this, s);
    if (!s || !sql) {
        IMLog(0, kLog, "invalid_argument");
        return false;
    }
    if (!s->db) {
        IMLog(1, kLog, "database has not been opened yet");
        return false;
    }
    if (!TransactionUsable(*s)) return false;
    bool ok = ExecSql(s->db, sql, values, count);
    if (!ok) FailTransaction(*s);
    return ok;
}
