/*
 * Drives the SQLite wrapper with real SQLite and checks its error reports, the lifetime of its
 * statements and its transactions. A query already stands on its first row when ExecQuery returns,
 * so the order of use is Eof, then the fields, then NextRow. Errors arrive as exceptions with a
 * code and a prefixed text, which the tests turn into UTF-8 to compare. Leftover statements are
 * looked for through SQLite itself, because one that stays open makes Close throw.
 */
#include "shell/services/SqliteU.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "platform/baselib/zrstring.h"
#include "tests/support/platform.h"

namespace {

std::string Text(const CppSQLite3Exception& e) { return ZRUtf16ToUtf8(e.ErrorMessage()); }

class ShellSvcSqliteU : public ::testing::Test {
protected:
    void SetUp() override {
        db_.Open(ZRUtf8ToUtf16(dir_ / "t.db").c_str());
        db_.ExecDML(u"create table t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER, x REAL)");
    }
    // No statement of the connection is left unfinalized.
    bool NoOpenStatements() { return sqlite3_next_stmt(db_.Handle(), nullptr) == nullptr; }

    // Declared before db_ so that it is destroyed after it: the connection is let go while its
    // folder still exists.
    testsupport::TempDir dir_;
    CSqliteDatabaseU db_;
};

TEST(ShellSvcSqliteUOpen, MissingFolderThrowsCantOpen) {
    CSqliteDatabaseU db;
    try {
        db.Open(u"/no/such/folder/x.db");
        FAIL() << "opened";
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(e.ErrorCode(), SQLITE_CANTOPEN);
        EXPECT_EQ(Text(e).rfind("SQLITE_CANTOPEN[14]: ", 0), 0u) << Text(e);
        EXPECT_GT(Text(e).size(), std::string("SQLITE_CANTOPEN[14]: ").size());
    }
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(db.BusyTimeout(), 60000);
}

TEST(ShellSvcSqliteUOpen, EveryCallOnAClosedDatabaseThrows1000) {
    CSqliteDatabaseU db;
    const std::function<void()> calls[] = {
        [&] { db.ExecDML(u"select 1"); },
        [&] { db.ExecQuery(u"select 1"); },
        [&] { db.ExecScalar(u"select 1"); },
        [&] { db.TableExists(u"t"); },
        [&] { db.CompileStatement(u"select 1"); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const CppSQLite3Exception& e) {
            EXPECT_EQ(e.ErrorCode(), 1000);
            EXPECT_EQ(Text(e), "CPPSQLITE_ERROR[1000]: Database not open");
        }
    }
}

TEST(ShellSvcSqliteUException, CodeNames) {
    EXPECT_STREQ(CppSQLite3Exception::ErrorCodeAsString(19), "SQLITE_CONSTRAINT");
    EXPECT_STREQ(CppSQLite3Exception::ErrorCodeAsString(101), "SQLITE_DONE");
    EXPECT_STREQ(CppSQLite3Exception::ErrorCodeAsString(1000), "CPPSQLITE_ERROR");
    EXPECT_STREQ(CppSQLite3Exception::ErrorCodeAsString(77), "UNKNOWN_ERROR");
    CppSQLite3Exception a(5, u"busy");
    // Both objects are destroyed when the test ends, so copying must not leave them freeing the
    // same message.
    CppSQLite3Exception b = a;
    EXPECT_EQ(Text(b), "SQLITE_BUSY[5]: busy");
    CppSQLite3Exception none(1, static_cast<const char16_t*>(nullptr));
    EXPECT_EQ(Text(none), "SQLITE_ERROR[1]: ");
}

// Each failing statement throws and leaves no statement behind: the
// connection then closes cleanly.
TEST_F(ShellSvcSqliteU, FailingStatementsAreFinalizedBeforeTheExceptionLeaves) {
    db_.ExecDML(u"insert into t (id, name) values (1, 'a')");
    // The smallest 64-bit integer: its absolute value, 9223372036854775808, does not fit, so
    // SQLite's abs() raises an overflow error on this row.
    db_.ExecDML(u"insert into t (id, n) values (2, -9223372036854775807 - 1)");
    struct Case {
        const char* what;
        std::function<void()> run;
    } cases[] = {
        {"constraint in ExecDML", [&] { db_.ExecDML(u"insert into t (id, name) values (1, 'b')"); }},
        {"step error in ExecQuery", [&] { db_.ExecQuery(u"select abs(-9223372036854775807 - 1)"); }},
        {"syntax error", [&] { db_.ExecDML(u"insert into nowhere values (1)"); }},
        {"error on a later row", [&] {
             // Row 1 has a null n, so it gives abs(0) and succeeds. Row 2 overflows, but only when
             // NextRow reaches it, since ordering by the integer primary key needs no sort that
             // would compute the rows ahead.
             CSqliteQueryU q = db_.ExecQuery(u"select abs(coalesce(n, 0)) from t order by id");
             ASSERT_FALSE(q.Eof());
             q.NextRow();
         }},
        {"bound statement", [&] {
             CSqliteStatementU st = db_.CompileStatement(u"insert into t (id) values (?)");
             st.Bind(1, 1);
             st.ExecDML();
         }},
    };
    for (const Case& c : cases) {
        bool thrown = false;
        try {
            c.run();
        } catch (const CppSQLite3Exception& e) {
            thrown = true;
            EXPECT_NE(e.ErrorCode(), 0) << c.what;
        }
        EXPECT_TRUE(thrown) << c.what;
        // Checked after the handler, when unwinding has already destroyed the query or statement
        // object local to the case.
        EXPECT_TRUE(NoOpenStatements()) << c.what;
    }
    EXPECT_NO_THROW(db_.Close());
}

TEST_F(ShellSvcSqliteU, QueryAfterAFailedRowHasNoStatement) {
    db_.ExecDML(u"insert into t (id, n) values (1, 1)");
    db_.ExecDML(u"insert into t (id, n) values (2, -9223372036854775807 - 1)");
    CSqliteQueryU q = db_.ExecQuery(u"select abs(n) from t order by id");
    EXPECT_THROW(q.NextRow(), CppSQLite3Exception);
    try {
        // The failed step has already given up the statement, so even asking for the end throws
        // instead of looking like an ordinary empty result.
        q.Eof();
        FAIL();
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(Text(e), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
    }
}

TEST_F(ShellSvcSqliteU, FieldsDefaultsAndScalar) {
    {
        CSqliteStatementU ins = db_.CompileStatement(u"insert into t (id, name, n, x) values (?, ?, ?, ?)");
        ins.Bind(1, 7);
        ins.Bind(2, u"O'Brien \u00e9");
        // More than 32 bits can hold, so narrowing on the way in or out would change it.
        ins.Bind(3, int64_t(5000000000));
        ins.Bind(4, 2);
        EXPECT_EQ(ins.ExecDML(), 1);
    }
    db_.ExecDML(u"insert into t (id) values (8)");

    CSqliteQueryU q = db_.ExecQuery(u"select * from t order by id");
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.GetStringField(u"name"), u"O'Brien \u00e9");
    EXPECT_EQ(q.GetInt64Field(u"n"), 5000000000);
    EXPECT_EQ(q.GetIntField(u"id"), 7);
    EXPECT_DOUBLE_EQ(q.GetFloatField(u"x"), 2.0);
    q.NextRow();
    ASSERT_FALSE(q.Eof());
    // Columns count from 0 in table order (id, name, n, x), so 2 is n and the 4 below is one past
    // the last. Bind counts from 1.
    EXPECT_EQ(q.FieldDataType(2), SQLITE_NULL);
    EXPECT_EQ(q.GetIntField(u"n", -7), -7);  // the default, not 0
    EXPECT_EQ(q.GetStringField(u"name", u"none"), u"none");
    EXPECT_THROW(q.GetIntField(u"nope"), CppSQLite3Exception);
    EXPECT_THROW(q.FieldDataType(4), CppSQLite3Exception);
    q.NextRow();
    EXPECT_TRUE(q.Eof());
    q.Finalize();

    EXPECT_EQ(db_.ExecScalar(u"select count(*) from t"), 2);
    try {
        // No row is an error here, so a caller cannot mistake it for a stored 0.
        db_.ExecScalar(u"select id from t where id = 99");
        FAIL();
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(Text(e), "CPPSQLITE_ERROR[1000]: Invalid scalar query");
    }
    EXPECT_TRUE(NoOpenStatements());
}

TEST_F(ShellSvcSqliteU, TableExistsBindsTheName) {
    EXPECT_TRUE(db_.TableExists(u"t"));
    EXPECT_FALSE(db_.TableExists(u"u"));
    // Pasted into the SQL text, this name would close the quote and make the condition true for
    // every row; bound as a value, it is only a name that no table has.
    EXPECT_FALSE(db_.TableExists(u"x' or '1'='1"));
}

TEST_F(ShellSvcSqliteU, TransactionRollsBackUnlessCommitted) {
    {
        // Leaving the block without Commit runs the destructor, which undoes the insert, so the
        // count afterwards is 0.
        CSqliteTransactionU tx(db_);
        db_.ExecDML(u"insert into t (id) values (1)");
    }
    EXPECT_EQ(db_.ExecScalar(u"select count(*) from t"), 0);
    {
        CSqliteTransactionU tx(db_);
        db_.ExecDML(u"insert into t (id) values (1)");
        tx.Commit();
    }
    EXPECT_EQ(db_.ExecScalar(u"select count(*) from t"), 1);
}

// Closing with a query still open throws, and nothing leaks or throws later.
TEST_F(ShellSvcSqliteU, CloseWithAnOpenQueryAndDestructorsNeverThrow) {
    db_.ExecDML(u"insert into t (id) values (1)");
    CSqliteQueryU q = db_.ExecQuery(u"select * from t");
    try {
        db_.Close();
        FAIL() << "closed with an open statement";
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(e.ErrorCode(), SQLITE_BUSY);
    }
    // Although Close threw, the object has let go of its connection, so later calls fail as on a
    // database never opened.
    EXPECT_FALSE(db_.IsOpen());
    EXPECT_THROW(db_.ExecDML(u"select 1"), CppSQLite3Exception);
    // q finalizes after the connection was let go; the connection closes then.
}

TEST(ShellSvcSqliteUDestructor, OpenQueryOutlivesItsDatabase) {
    testsupport::TempDir dir;
    CSqliteQueryU q;
    {
        CSqliteDatabaseU db;
        db.Open(ZRUtf8ToUtf16(dir / "d.db").c_str());
        // The statement passes from the temporary to q, so the end of the temporary must not
        // finalize it.
        q = db.ExecQuery(u"select 1");
        EXPECT_FALSE(q.Eof());
    }
    // The row fetched before the database object went is still readable, which needs the
    // underlying connection to last until q is finalized.
    EXPECT_EQ(q.GetIntField(0), 1);
    EXPECT_NO_THROW(q.Finalize());
}

}  // namespace
