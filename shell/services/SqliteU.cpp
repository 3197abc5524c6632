/*
 * Opens SQLite databases, runs UTF-16 SQL on them and turns failing result codes into thrown
 * exceptions that carry SQLite's message. ExecDML steps a statement to its end, while ExecQuery
 * takes the first step itself and returns a cursor that already stands on a row or at the end.
 * Database, statement and cursor share one raw sqlite3 pointer without counting references, so
 * statements and cursors should go before the database closes. A cursor from the database owns its
 * statement; one from CSqliteStatementU borrows it. Error text is copied before the failing
 * statement is reset or finalized, as those calls may replace it.
 */
#include "shell/services/SqliteU.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/baselib/zrstring.h"

namespace {

// The copy ends at the first zero unit. Null, which SQLite returns for a NULL value or when memory
// runs out, becomes an empty string.
std::u16string Utf16(const void* text) { return text ? std::u16string(static_cast<const char16_t*>(text)) : u""; }

std::u16string DbMessage(sqlite3* db) { return db ? Utf16(sqlite3_errmsg16(db)) : u""; }

// Makes the file owner-only before SQLite opens it (whatever the umask; SQLite
// gives its journal the same mode). The in-memory and temporary names are no
// files; a path that cannot be opened here is left to SQLite's own error.
void MakeOwnerOnlyFile(const char16_t* path) {
    if (!path || !*path || path[0] == u':') return;
    const std::string utf8 = ZRUtf16ToUtf8(path);
    const int fd = ::open(utf8.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st;
    // Narrows an existing regular file if group or others have any bit: 0644 & 0700 gives 0600,
    // 0755 gives 0700. A failing fchmod does not stop the open.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077)) ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
}

}  // namespace

// ---- CppSQLite3Exception ----

CppSQLite3Exception::CppSQLite3Exception(int code, const char16_t* message, bool freeMessage) : code_(code) {
    message_ = ZRFormat(u"%S[%d]: %s", ErrorCodeAsString(code), code, message ? message : u"");
    if (freeMessage && message) sqlite3_free(const_cast<char16_t*>(message));
}

CppSQLite3Exception::CppSQLite3Exception(int code, const char* utf8Message)
    : CppSQLite3Exception(code, ZRUtf8ToUtf16(utf8Message ? utf8Message : "").c_str()) {}

// Knows the primary result codes. An extended code such as 2067 (19 + 8 * 256, a unique
// constraint) comes out as UNKNOWN_ERROR; by default SQLite reports the primary code instead.
const char* CppSQLite3Exception::ErrorCodeAsString(int code) {
    switch (code) {
    case SQLITE_OK: return "SQLITE_OK";
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY: return "SQLITE_EMPTY";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_NOLFS: return "SQLITE_NOLFS";
    case SQLITE_AUTH: return "SQLITE_AUTH";
    case SQLITE_FORMAT: return "SQLITE_FORMAT";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_ROW: return "SQLITE_ROW";
    case SQLITE_DONE: return "SQLITE_DONE";
    case CPPSQLITE_ERROR: return "CPPSQLITE_ERROR";
    default: return "UNKNOWN_ERROR";
    }
}

// ---- CSqliteQueryU ----

CSqliteQueryU::CSqliteQueryU(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool owns)
    : db_(db), stmt_(stmt), eof_(eof), cols_(stmt ? sqlite3_column_count(stmt) : 0), owns_(owns) {}

CSqliteQueryU::CSqliteQueryU(CSqliteQueryU&& o) noexcept
    : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), eof_(o.eof_), cols_(o.cols_), owns_(o.owns_) {}

// The old statement is given up first. A noexcept function cannot pass on its error, and
// swallowing it loses no cleanup, as Finalize clears stmt_ before it can throw.
CSqliteQueryU& CSqliteQueryU::operator=(CSqliteQueryU&& o) noexcept {
    if (this != &o) {
        try {
            Finalize();
        } catch (...) {
        }
        db_ = o.db_;
        stmt_ = std::exchange(o.stmt_, nullptr);
        eof_ = o.eof_;
        cols_ = o.cols_;
        owns_ = o.owns_;
    }
    return *this;
}

CSqliteQueryU::~CSqliteQueryU() {
    try {
        Finalize();
    } catch (...) {
    }
}

void CSqliteQueryU::CheckStmt() const {
    if (!stmt_) throw CppSQLite3Exception(CPPSQLITE_ERROR, u"Null Virtual Machine pointer");
}

void CSqliteQueryU::CheckIndex(int index) const {
    CheckStmt();
    if (index < 0 || index >= cols_) throw CppSQLite3Exception(CPPSQLITE_ERROR, u"Invalid field index requested");
}

int CSqliteQueryU::NumFields() const {
    CheckStmt();
    return cols_;
}

// Compares names exactly, case included; the lowest index wins when two columns share a name. The
// search is linear and copies names, so a loop over many rows does better to look the index up
// once.
int CSqliteQueryU::FieldIndex(const char16_t* name) const {
    CheckStmt();
    if (name) {
        for (int i = 0; i < cols_; ++i) {
            const void* col = sqlite3_column_name16(stmt_, i);
            if (col && Utf16(col) == name) return i;
        }
    }
    throw CppSQLite3Exception(CPPSQLITE_ERROR, u"Invalid field name requested");
}

const char16_t* CSqliteQueryU::FieldName(int index) const {
    CheckIndex(index);
    return static_cast<const char16_t*>(sqlite3_column_name16(stmt_, index));
}

// Ask for the type before reading the value: once SQLite has converted a value, the type it
// reports is undefined. The getters keep this order through FieldIsNull.
int CSqliteQueryU::FieldDataType(int index) const {
    CheckIndex(index);
    return sqlite3_column_type(stmt_, index);
}

bool CSqliteQueryU::FieldIsNull(int index) const { return FieldDataType(index) == SQLITE_NULL; }

// The default stands in for SQL NULL only; text that is no number reads as 0. An integer beyond 32
// bits keeps its low 32 bits, so 4294967297 reads as 1.
int CSqliteQueryU::GetIntField(int index, int def) const {
    return FieldIsNull(index) ? def : sqlite3_column_int(stmt_, index);
}

int64_t CSqliteQueryU::GetInt64Field(int index, int64_t def) const {
    return FieldIsNull(index) ? def : sqlite3_column_int64(stmt_, index);
}

std::u16string CSqliteQueryU::GetStringField(int index, const char16_t* def) const {
    if (FieldIsNull(index)) return def ? def : u"";
    return Utf16(sqlite3_column_text16(stmt_, index));
}

int CSqliteQueryU::GetIntField(const char16_t* name, int def) const { return GetIntField(FieldIndex(name), def); }

int64_t CSqliteQueryU::GetInt64Field(const char16_t* name, int64_t def) const {
    return GetInt64Field(FieldIndex(name), def);
}

double CSqliteQueryU::GetFloatField(const char16_t* name, double def) const {
    int i = FieldIndex(name);
    return FieldIsNull(i) ? def : sqlite3_column_double(stmt_, i);
}

std::u16string CSqliteQueryU::GetStringField(const char16_t* name, const char16_t* def) const {
    return GetStringField(FieldIndex(name), def);
}

bool CSqliteQueryU::Eof() const {
    CheckStmt();
    return eof_;
}

// Callers must stop at Eof(): stepping a finished statement again makes SQLite run it from the
// start.
void CSqliteQueryU::NextRow() {
    CheckStmt();
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
        eof_ = true;
    } else if (rc == SQLITE_ROW) {
        eof_ = false;
    } else {
        std::u16string msg = DbMessage(db_);
        if (owns_) sqlite3_finalize(stmt_);
        else sqlite3_reset(stmt_);
        // On failure the cursor lets the statement go, owned or borrowed, so the destructor has
        // nothing left to do and later reads throw.
        stmt_ = nullptr;
        eof_ = true;
        throw CppSQLite3Exception(rc, msg.c_str());
    }
}

void CSqliteQueryU::Finalize() {
    if (!stmt_) return;
    sqlite3_stmt* s = std::exchange(stmt_, nullptr);
    // A borrowed statement goes back to its CSqliteStatementU ready for another run. The reset
    // result would only repeat an error that a step already gave.
    if (!owns_) {
        sqlite3_reset(s);
        return;
    }
    int rc = sqlite3_finalize(s);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, DbMessage(db_).c_str());
}

// ---- CSqliteStatementU ----

CSqliteStatementU::CSqliteStatementU(CSqliteStatementU&& o) noexcept
    : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}

CSqliteStatementU& CSqliteStatementU::operator=(CSqliteStatementU&& o) noexcept {
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = o.db_;
        stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
}

CSqliteStatementU::~CSqliteStatementU() {
    if (stmt_) sqlite3_finalize(stmt_);
}

void CSqliteStatementU::CheckStmt() const {
    if (!stmt_) throw CppSQLite3Exception(CPPSQLITE_ERROR, u"Null Virtual Machine pointer");
}

// The statement stays compiled and owned here; the reset lets it be bound and run again after the
// exception.
void CSqliteStatementU::Fail(int rc) {
    std::u16string msg = DbMessage(db_);
    sqlite3_reset(stmt_);
    throw CppSQLite3Exception(rc, msg.c_str());
}

// A null pointer binds SQL NULL. SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's
// buffer may go after the call. A statement that was stepped but not yet reset refuses new values
// with SQLITE_MISUSE, here and in the other Bind calls.
void CSqliteStatementU::Bind(int param, const char16_t* value) {
    CheckStmt();
    int rc = value ? sqlite3_bind_text16(stmt_, param, value, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(stmt_, param);
    if (rc != SQLITE_OK) Fail(rc);
}

void CSqliteStatementU::Bind(int param, int value) {
    CheckStmt();
    int rc = sqlite3_bind_int(stmt_, param, value);
    if (rc != SQLITE_OK) Fail(rc);
}

void CSqliteStatementU::Bind(int param, int64_t value) {
    CheckStmt();
    int rc = sqlite3_bind_int64(stmt_, param, value);
    if (rc != SQLITE_OK) Fail(rc);
}

void CSqliteStatementU::BindNull(int param) {
    CheckStmt();
    int rc = sqlite3_bind_null(stmt_, param);
    if (rc != SQLITE_OK) Fail(rc);
}

int CSqliteStatementU::ExecDML() {
    CheckStmt();
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) Fail(rc);
    // Counts the latest insert, update or delete on the connection, so after something like create
    // table it still holds the earlier number.
    int changes = sqlite3_changes(db_);
    sqlite3_reset(stmt_);
    return changes;
}

// The step goes on from wherever the statement stands: an earlier cursor must be finished, or
// Reset called, for the query to start at its first row.
CSqliteQueryU CSqliteStatementU::ExecQuery() {
    CheckStmt();
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return CSqliteQueryU(db_, stmt_, true, false);
    if (rc == SQLITE_ROW) return CSqliteQueryU(db_, stmt_, false, false);
    Fail(rc);
}

void CSqliteStatementU::Reset() {
    if (stmt_) sqlite3_reset(stmt_);
}

void CSqliteStatementU::Finalize() {
    if (!stmt_) return;
    int rc = sqlite3_finalize(std::exchange(stmt_, nullptr));
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, DbMessage(db_).c_str());
}

// ---- CSqliteDatabaseU ----

CSqliteDatabaseU::~CSqliteDatabaseU() {
    // close_v2 never fails for open statements: the connection closes once they are finalized.
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

// An open database is closed first; if that throws, the new path is not touched. db_ is set only
// after success, so a failed open leaves the object closed.
void CSqliteDatabaseU::Open(const char16_t* path) {
    if (db_) Close();
    MakeOwnerOnlyFile(path);
    sqlite3* db = nullptr;
    int rc = sqlite3_open16(path ? path : u"", &db);
    if (rc != SQLITE_OK) {
        std::u16string msg = DbMessage(db);
        // SQLite usually gives a handle even when the open fails; it carries the message and still
        // has to be closed.
        if (db) sqlite3_close(db);
        throw CppSQLite3Exception(rc, msg.c_str());
    }
    db_ = db;
    // A new connection starts without a busy timeout, so the stored one, 60000 ms unless changed,
    // is set again.
    SetBusyTimeout(busyTimeoutMs_);
}

// sqlite3_close refuses with SQLITE_BUSY while statements are open. The exception reports that,
// but db_ is null either way, so a second call does nothing.
void CSqliteDatabaseU::Close() {
    if (!db_) return;
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        std::u16string msg = DbMessage(db_);
        sqlite3_close_v2(db_);  // closes when the open statements go
        db_ = nullptr;
        throw CppSQLite3Exception(rc, msg.c_str());
    }
    db_ = nullptr;
}

void CSqliteDatabaseU::SetBusyTimeout(int ms) {
    busyTimeoutMs_ = ms;
    if (db_) sqlite3_busy_timeout(db_, ms);
}

int CSqliteDatabaseU::Changes() const {
    CheckDB();
    return sqlite3_changes(db_);
}

void CSqliteDatabaseU::CheckDB() const {
    if (!db_) throw CppSQLite3Exception(CPPSQLITE_ERROR, u"Database not open");
}

// Compiles the first statement in sql and ignores text after it. The caller owns the result and
// must finalize it.
sqlite3_stmt* CSqliteDatabaseU::Compile(const char16_t* sql) {
    CheckDB();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare16_v2(db_, sql ? sql : u"", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        std::u16string msg = DbMessage(db_);
        if (stmt) sqlite3_finalize(stmt);
        throw CppSQLite3Exception(rc, msg.c_str());
    }
    // SQLite reports success with a null statement for text that holds just spaces or comments.
    if (!stmt) throw CppSQLite3Exception(CPPSQLITE_ERROR, u"Empty statement");
    return stmt;
}

CSqliteStatementU CSqliteDatabaseU::CompileStatement(const char16_t* sql) { return CSqliteStatementU(db_, Compile(sql)); }

int CSqliteDatabaseU::ExecDML(const char16_t* sql) {
    CheckDB();
    for (;;) {
        sqlite3_stmt* stmt = Compile(sql);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc == SQLITE_DONE) {
            rc = sqlite3_finalize(stmt);
            if (rc == SQLITE_OK) return SQLITE_OK;
            if (rc == SQLITE_SCHEMA) continue;
            throw CppSQLite3Exception(rc, DbMessage(db_).c_str());
        }
        // The failing statement goes before the exception does.
        std::u16string msg = DbMessage(db_);
        sqlite3_finalize(stmt);
        // The schema changed under the compiled statement, which is gone by now, so the loop
        // compiles the text afresh.
        if (rc == SQLITE_SCHEMA) continue;
        throw CppSQLite3Exception(rc, msg.c_str());
    }
}

CSqliteQueryU CSqliteDatabaseU::ExecQuery(const char16_t* sql) {
    CheckDB();
    for (;;) {
        sqlite3_stmt* stmt = Compile(sql);
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return CSqliteQueryU(db_, stmt, true);
        if (rc == SQLITE_ROW) return CSqliteQueryU(db_, stmt, false);
        std::u16string msg = DbMessage(db_);
        sqlite3_finalize(stmt);
        if (rc == SQLITE_SCHEMA) continue;
        throw CppSQLite3Exception(rc, msg.c_str());
    }
}

// Reads the first column of the first row. A NULL there gives 0, while a query without rows
// throws; further rows are ignored.
int CSqliteDatabaseU::ExecScalar(const char16_t* sql) {
    CSqliteQueryU q = ExecQuery(sql);
    if (q.Eof() || q.NumFields() < 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, u"Invalid scalar query");
    int v = q.GetIntField(0, 0);
    q.Finalize();
    return v;
}

// Matches the name with its case, unlike SQL itself, and does not count views. q is declared after
// st and so is destroyed first, as a borrowing cursor must be.
bool CSqliteDatabaseU::TableExists(const char16_t* name) {
    CSqliteStatementU st = CompileStatement(u"select count(*) from sqlite_master where type='table' and name=?");
    st.Bind(1, name ? name : u"");
    CSqliteQueryU q = st.ExecQuery();
    bool found = !q.Eof() && q.GetIntField(0, 0) > 0;
    q.Finalize();
    return found;
}

// ---- CSqliteTransactionU ----

CSqliteTransactionU::CSqliteTransactionU(CSqliteDatabaseU& db) : db_(db) { db_.ExecDML(u"begin immediate"); }

// An exception between construction and Commit ends in a rollback here. A database closed in the
// meantime has no handle left to roll back on.
CSqliteTransactionU::~CSqliteTransactionU() {
    if (done_ || !db_.Handle()) return;
    // Rolling back a transaction SQLite already ended is harmless.
    sqlite3_exec(db_.Handle(), "rollback", nullptr, nullptr, nullptr);
}

// A commit that throws, for instance with SQLITE_BUSY, leaves done_ false: Commit may be called
// again, otherwise the destructor rolls back.
void CSqliteTransactionU::Commit() {
    db_.ExecDML(u"commit");
    done_ = true;
}
