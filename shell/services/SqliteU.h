#pragma once
// A thin UTF-16 wrapper over SQLite 3 for the shell's own small databases.
// Every failure throws CppSQLite3Exception; a statement that fails is
// finalized before the exception leaves, and no destructor throws.
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

constexpr int CPPSQLITE_ERROR = 1000;

class CppSQLite3Exception {
public:
    // The text is "<code name>[<code>]: <message>". With freeMessage the
    // message (allocated by SQLite) is freed after it is copied.
    CppSQLite3Exception(int code, const char16_t* message, bool freeMessage = false);
    CppSQLite3Exception(int code, const char* utf8Message);
    CppSQLite3Exception(const CppSQLite3Exception&) = default;
    CppSQLite3Exception& operator=(const CppSQLite3Exception&) = default;
    ~CppSQLite3Exception() = default;

    int ErrorCode() const { return code_; }
    const char16_t* ErrorMessage() const { return message_.c_str(); }
    // The name of a result code ("SQLITE_CANTOPEN", "CPPSQLITE_ERROR", "UNKNOWN_ERROR").
    static const char* ErrorCodeAsString(int code);

private:
    int code_ = 0;
    std::u16string message_;
};

class CSqliteDatabaseU;

// A cursor over the rows of a query. Movable, not copyable.
class CSqliteQueryU {
public:
    CSqliteQueryU() = default;
    CSqliteQueryU(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool owns = true);
    CSqliteQueryU(CSqliteQueryU&& o) noexcept;
    CSqliteQueryU& operator=(CSqliteQueryU&& o) noexcept;
    CSqliteQueryU(const CSqliteQueryU&) = delete;
    CSqliteQueryU& operator=(const CSqliteQueryU&) = delete;
    ~CSqliteQueryU();

    int NumFields() const;
    int FieldIndex(const char16_t* name) const;
    const char16_t* FieldName(int index) const;
    int FieldDataType(int index) const;
    bool FieldIsNull(int index) const;

    int GetIntField(const char16_t* name, int def = 0) const;
    int64_t GetInt64Field(const char16_t* name, int64_t def = 0) const;
    double GetFloatField(const char16_t* name, double def = 0.0) const;
    std::u16string GetStringField(const char16_t* name, const char16_t* def = u"") const;
    int GetIntField(int index, int def = 0) const;
    int64_t GetInt64Field(int index, int64_t def = 0) const;
    std::u16string GetStringField(int index, const char16_t* def = u"") const;

    bool Eof() const;
    void NextRow();
    // Finalizes the statement when owned; throws when that fails (the
    // statement is gone either way).
    void Finalize();

private:
    void CheckStmt() const;
    void CheckIndex(int index) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool eof_ = true;
    int cols_ = 0;
    bool owns_ = false;
};

// A prepared statement with bound parameters (1-based, as SQLite numbers
// them). Values never go into SQL text.
class CSqliteStatementU {
public:
    CSqliteStatementU() = default;
    CSqliteStatementU(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    CSqliteStatementU(CSqliteStatementU&& o) noexcept;
    CSqliteStatementU& operator=(CSqliteStatementU&& o) noexcept;
    CSqliteStatementU(const CSqliteStatementU&) = delete;
    CSqliteStatementU& operator=(const CSqliteStatementU&) = delete;
    ~CSqliteStatementU();

    void Bind(int param, const char16_t* value);
    void Bind(int param, const std::u16string& value) { Bind(param, value.c_str()); }
    void Bind(int param, int value);
    void Bind(int param, int64_t value);
    void Bind(int param, uint64_t value) { Bind(param, static_cast<int64_t>(value)); }
    void BindNull(int param);

    // Runs the statement to its end; the rows changed. The statement is
    // reset for another run (bindings kept). Throws on failure.
    int ExecDML();
    // Runs the statement as a query; the cursor borrows the statement, which
    // must outlive it.
    CSqliteQueryU ExecQuery();
    void Reset();
    void Finalize();

private:
    void CheckStmt() const;
    [[noreturn]] void Fail(int rc);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class CSqliteDatabaseU {
public:
    CSqliteDatabaseU() = default;
    CSqliteDatabaseU(const CSqliteDatabaseU&) = delete;
    CSqliteDatabaseU& operator=(const CSqliteDatabaseU&) = delete;
    // Closes; never throws.
    ~CSqliteDatabaseU();

    // Opens (and makes when missing) the file; the file is made owner-only
    // (0600) first, an existing one is narrowed to that.
    void Open(const char16_t* path);
    void Close();
    bool IsOpen() const { return db_ != nullptr; }

    // Runs a statement without rows; returns SQLITE_OK (0).
    int ExecDML(const char16_t* sql);
    CSqliteQueryU ExecQuery(const char16_t* sql);
    int ExecScalar(const char16_t* sql);
    bool TableExists(const char16_t* name);
    CSqliteStatementU CompileStatement(const char16_t* sql);

    void SetBusyTimeout(int ms);
    int BusyTimeout() const { return busyTimeoutMs_; }
    // The rows changed by the last statement.
    int Changes() const;
    // For tests.
    sqlite3* Handle() const { return db_; }

private:
    void CheckDB() const;
    sqlite3_stmt* Compile(const char16_t* sql);

    sqlite3* db_ = nullptr;
    int busyTimeoutMs_ = 60000;
};

// A transaction: "begin immediate" at construction, rolled back at
// destruction unless committed. The destructor never throws.
class CSqliteTransactionU {
public:
    explicit CSqliteTransactionU(CSqliteDatabaseU& db);
    CSqliteTransactionU(const CSqliteTransactionU&) = delete;
    CSqliteTransactionU& operator=(const CSqliteTransactionU&) = delete;
    ~CSqliteTransactionU();
    void Commit();

private:
    CSqliteDatabaseU& db_;
    bool done_ = false;
};
