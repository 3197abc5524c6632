#pragma once
// CDbAgent: the engine's one door to SQLite. It holds the connections to
// global.db, info.db and msg.db, a registry of table handles built from static
// column tables, and runs every statement of the stores through the record
// mapper. A failure inside a transaction rolls the transaction back: a save
// lands whole or leaves the previous data whole.
//
// A database found corrupt (SQLITE_CORRUPT or SQLITE_NOTADB from any statement,
// or a failed check at open) is closed, moved aside with its journal under a
// dated name, made anew and opened again, with every row that still reads in
// the old file carried into the new one (what could not be read is logged):
// the operation that hit it fails, the next one runs on the new file. A transaction open at that moment
// stays failed until it is committed (which reports the failure). The pages
// are checked at open (PRAGMA quick_check) when the last run did not close the
// file (its "-inuse" mark is still there), a journal was left behind, the
// version text does not read, or the size is not the page count's.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/records.h"
#include "engine/storage/mapper.h"

constexpr int kDbCount = 3;
constexpr uint64_t kNoAccountUin = ~uint64_t(0);

// One registered table.
struct tagTABLE_INFO {
    int nDbIndex = 0;
    std::string strName;
    std::string strSelect;
    std::string strCreate;
    std::string strUpdate;
    std::string strInsert;
    std::string strDelete;
    std::string strDrop;
    int nPriKeyIndex = 0;
    const tagCOLUMN_INFO* pColumns = nullptr;
    const tagCOLUMN_INFO* pProperties = nullptr;
};

// A value bound to a positional parameter (copied by SQLite when bound).
struct DbBindValue {
    enum Kind { kNull, kInt64, kText, kText16, kBlob };
    Kind kind = kNull;
    int64_t i = 0;
    const void* p = nullptr;
    int n = 0;  // bytes (units for kText16); -1 up to the terminator for texts

    static DbBindValue Int(int64_t v) { return {kInt64, v, nullptr, 0}; }
    static DbBindValue Text(const char* s, int n = -1) { return {kText, 0, s, n}; }
    static DbBindValue Text16(const char16_t* s, int units) { return {kText16, 0, s, units}; }
    static DbBindValue Blob(const void* b, int n) { return {kBlob, 0, b, n}; }
};

// SQL type of a column's type code.
const char* GetColumnTypeName(int32_t type);

class CDbAgent {
public:
    CDbAgent();
    CDbAgent(const CDbAgent&) = delete;
    CDbAgent& operator=(const CDbAgent&) = delete;
    virtual ~CDbAgent();

    // Opens and keys global.db and creates its missing tables. A database
    // whose header, key or first page does not read is moved aside under a
    // dated name and made anew (empty), here and in OpenUserDbs.
    bool OpenGlobalDb();
    // Closes info.db and msg.db, then opens both for the uin with msg.db's key;
    // kNoAccountUin only closes. A new msg.db keeps the old header's key material.
    bool OpenUserDbs(const void* msgKey, int keyLen, uint64_t uin);
    // Row 2 of "ulist" of the signed-in account's info.db, over a connection of its own.
    bool LoadGuid(tag_st_buf& out);

    tagTABLE_INFO* CreateTableHandle(const tagCOLUMN_INFO* cols, const char* name, int dbIndex, int priKeyIndex,
                                     const tagCOLUMN_INFO* props);
    tagTABLE_INFO* GetTableHandle(int dbIndex, const char* name);
    // Adds a statement (an index, say) to what makes the handle's table, so
    // that a table made when its file opens, or made again, gets it in the
    // same transaction. A table made already is left as it is.
    bool AddCreateText(tagTABLE_INFO* h, const char* sql);

    // Starts a query (the handle's select text when sql is null); its rows are
    // fetched with FetchRow. Another query on the same database ends it.
    bool Query(tagTABLE_INFO* h, const char* sql = nullptr, const DbBindValue* values = nullptr, int count = 0);
    // Reads the pending row into the record (of the type the column table
    // describes) and steps; false once the rows have ended.
    bool FetchRow(tagTABLE_INFO* h, void* record, const tagCOLUMN_INFO* cols = nullptr);
    bool InsertOrReplace(tagTABLE_INFO* h, void* record, const tagCOLUMN_INFO* cols = nullptr,
                         const char* sql = nullptr);
    bool BeginTransaction(tagTABLE_INFO* h);
    // False when the transaction failed on the way (it was rolled back then).
    bool CommitTransaction(tagTABLE_INFO* h);
    bool ReCreateTable(tagTABLE_INFO* h);
    // Runs a statement without rows on the handle's database.
    bool ExecOnTable(tagTABLE_INFO* h, const char* sql, const DbBindValue* values = nullptr, int count = 0);

    // Connection-level steps.
    sqlite3_stmt* Prepare(sqlite3* db, const char* sql);
    // Prepares, binds and steps once; the statement when it gave a row or ended, else null.
    sqlite3_stmt* RunQuery(sqlite3* db, const char* sql, const DbBindValue* values = nullptr, int count = 0);
    // sqlite3_exec without a row callback; the result code.
    int Exec(sqlite3* db, const char* sql);
    // Prepares, binds and runs a statement to its end.
    bool ExecSql(sqlite3* db, const char* sql, const DbBindValue* values = nullptr, int count = 0);
    bool IsTableExist(sqlite3* db, const char* name);

    uint64_t GetCurrentUin() const { return m_u64Uin; }
    sqlite3* GetConnection(int dbIndex) const;
    bool HasPendingQuery(int dbIndex) const;
    bool InTransaction(int dbIndex) const;

private:
    enum TxnState { kTxnNone, kTxnOpen, kTxnFailed };
    struct DbSlot {
        sqlite3* db = nullptr;
        sqlite3_stmt* pending = nullptr;
        TxnState txn = kTxnNone;
        // A statement found the file corrupt: it is replaced before the
        // agent's next step on it (at the latest).
        bool corrupt = false;
        // msg.db's key, to open a new file after a replacement.
        std::vector<uint8_t> key;
    };
    class RecoverGuard;

    enum OpenResult { kOpened, kOpenFailed, kOpenUnreadable };

    DbSlot* SlotOf(const tagTABLE_INFO* h);
    // kOpenUnreadable: the key or the first page does not read (not a passing
    // error such as a lock or an I/O failure).
    OpenResult OpenKeyed(int type, const void* key, int n, sqlite3*& db);
    OpenResult OpenWithHeaderKeyOnce(int type, const char* fail_text, sqlite3*& db);
    bool OpenWithHeaderKey(int type, const char* fail_text);
    // Opens the file of an open slot again after a replacement.
    OpenResult OpenSlotFile(int type, sqlite3*& db);
    // Moves the file aside and makes a new one (msg.db keeps its sealed key),
    // then carries every row that still reads in the old file into the new
    // one and logs what could not be read. msg.db's pages are read with its
    // key (msgKey); the others' with the key made from their header.
    bool ReplaceFile(int type, const char* why, const void* msgKey = nullptr, int msgKeyLen = 0);
    void SalvageInto(int type, const std::string& aside, const uint8_t* digest, const void* msgKey, int msgKeyLen);
    // Replaces a slot's corrupt file and opens the new one with its tables.
    bool Recover(int type);
    // Marks the slot of db corrupt when rc says the file is.
    void NoteResult(sqlite3* db, int rc);
    bool OpenInfoDb();
    bool OpenMsgDb(const void* key, int n);
    bool CreateMissingTables(int dbIndex);
    void CloseDb(int dbIndex);
    void FinalizePending(DbSlot& s);
    // A statement inside a transaction failed: roll it back and refuse the rest.
    void FailTransaction(DbSlot& s);
    // False when the slot's transaction has failed (or SQLite ended it).
    bool TransactionUsable(DbSlot& s);

    std::map<std::pair<int, std::string>, std::unique_ptr<tagTABLE_INFO>> m_tables;
    DbSlot m_slots[kDbCount];
    uint64_t m_u64Uin = kNoAccountUin;
};
