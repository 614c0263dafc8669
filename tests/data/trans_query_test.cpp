#include "data/trans_query.h"

#include "db_test_support.h"

#include <QSqlQuery>

#include <stdexcept>
#include <type_traits>

namespace {

// The query helper on a connection of its own (`Conn`); the fixture's `Db` is the second
// session that looks at committed data and kills connections.
class QueryHelper : public TDbTest {
protected:
    void SetUpDatabase() override {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.exec(QStringLiteral(
            "create table t(id int auto_increment primary key, v varchar(20) unique)")));
        Conn = MakeConnection(ConnectionName + QStringLiteral("-helper"), Server, DatabaseName);
        OpenConnection(Conn);
    }
    void TearDown() override {
        if (Conn.isValid()) {
            QString name = Conn.connectionName();
            CloseConnection(Conn);
            Conn = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
        }
        TDbTest::TearDown();
    }

    int CommittedRows() {
        return ScalarQuery(Db, QStringLiteral("select count(*) from t")).toInt();
    }

    void Insert(TSQLQueryEx& q, const QString& v) {
        q.SetSQL(QStringLiteral("insert into t(v) values(:v)"));
        q.SetParam(QStringLiteral("v"), v);
        q.ExecSQL();
    }

    QSqlDatabase Conn;
};

TEST_F(QueryHelper, OwnTransactionIsCommittedAtRelease) {
    {
        TSQLQueryEx q(Conn);
        EXPECT_TRUE(q.OwnsTrans());
        Insert(q, QStringLiteral("a"));
        Insert(q, QStringLiteral("b"));
        EXPECT_TRUE(q.Trans().Active());
        EXPECT_EQ(CommittedRows(), 0);
    }
    EXPECT_EQ(CommittedRows(), 2);

    // Released while an exception passes: what ran is committed all the same.
    try {
        TSQLQueryEx q(Conn);
        Insert(q, QStringLiteral("c"));
        throw std::runtime_error("caller fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(CommittedRows(), 3);
}

// A commit that fails (the connection died after the last statement) is raised by Commit(),
// where the writer can tell the operator; the release only logs it and never throws.
static_assert(std::is_nothrow_destructible_v<TSQLQueryEx>);
TEST_F(QueryHelper, AFailedCommitIsRaisedByCommitAndOnlyLoggedAtRelease) {
    {
        TSQLQueryEx q(Conn);
        Insert(q, QStringLiteral("a"));
        KillConnection(Db, ConnectionId(Conn));
        EXPECT_THROW(q.Commit(), EDatabaseError);
        EXPECT_FALSE(q.Trans().Active());
    }
    {
        TSQLQueryEx q(Conn);
        Insert(q, QStringLiteral("b"));
        KillConnection(Db, ConnectionId(Conn));
    } // a throw here would end the program
    EXPECT_EQ(CommittedRows(), 0);
    TSQLQueryEx q(Conn);
    Insert(q, QStringLiteral("c"));
    q.Commit();
    EXPECT_FALSE(q.Trans().Active());
    EXPECT_EQ(CommittedRows(), 1);
}

TEST_F(QueryHelper, FailingStatementRollsBackAndRaisesTheSameError) {
    TSQLQueryEx q(Conn);
    Insert(q, QStringLiteral("a"));
    try {
        Insert(q, QStringLiteral("a"));
        FAIL() << "duplicate accepted";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode(), 1062);
        EXPECT_EQ(e.Message(), QStringLiteral("数据重复（错误代码：1062）")) << e.what();
    }
    EXPECT_FALSE(q.Trans().Active());
    EXPECT_EQ(CommittedRows(), 0);
}

TEST_F(QueryHelper, SharedTransactionIsNeverCommittedByItsQueries) {
    TSQLTransaction trans(Conn);
    {
        TSQLQueryEx q1(Conn, &trans);
        EXPECT_FALSE(q1.OwnsTrans());
        Insert(q1, QStringLiteral("a"));
        TSQLQueryEx q2(Conn, &trans);
        Insert(q2, QStringLiteral("b"));
    }
    EXPECT_TRUE(trans.Active());
    EXPECT_EQ(CommittedRows(), 0);
    trans.Commit();
    EXPECT_EQ(CommittedRows(), 2);

    // A syntax error on a shared transaction rolls the whole of it back.
    {
        TSQLQueryEx q1(Conn, &trans);
        Insert(q1, QStringLiteral("c"));
        TSQLQueryEx q2(Conn, &trans);
        q2.SetSQL(QStringLiteral("insert into t(v) valuez('d')"));
        try {
            q2.ExecSQL();
            FAIL() << "syntax error accepted";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.ErrorCode(), 1064);
        }
        EXPECT_FALSE(trans.Active());
    }
    trans.Commit();
    EXPECT_EQ(CommittedRows(), 2);
}

TEST_F(QueryHelper, LastInsertID) {
    {
        TSQLQueryEx q(Conn);
        EXPECT_EQ(q.LastInsertID(), 0); // nothing inserted on this connection yet
    }
    {
        TSQLQueryEx q(Conn);
        Insert(q, QStringLiteral("a"));
        Insert(q, QStringLiteral("b"));
        EXPECT_EQ(q.LastInsertID(), 2);
    }
    TSQLQueryEx q(Conn);
    q.SetSQL(QStringLiteral("select v from t where id=:id"));
    q.SetParam(QStringLiteral("id"), 2);
    q.Open();
    ASSERT_TRUE(q.Next());
    EXPECT_EQ(q.Value(QStringLiteral("v")).toString(), QStringLiteral("b"));
}

TEST_F(QueryHelper, KilledConnectionIsReopenedTransparently) {
    {
        TSQLQueryEx q(Conn);
        Insert(q, QStringLiteral("a"));
    }
    const qint64 before = ConnectionId(Conn);
    KillConnection(Db, before);
    {
        TSQLQueryEx q(Conn); // execute after the kill
        Insert(q, QStringLiteral("b"));
    }
    EXPECT_NE(ConnectionId(Conn), before);
    KillConnection(Db, ConnectionId(Conn));
    {
        TSQLQueryEx q(Conn); // open after the kill, with parameter parsing off
        q.SetParamCheck(false);
        q.SetSQL(QStringLiteral("select count(*), ':x' from t"));
        q.Open();
        ASSERT_TRUE(q.Next());
        EXPECT_EQ(q.Value(0).toInt(), 2);
        EXPECT_EQ(q.Value(1).toString(), QStringLiteral(":x"));
    }
    // The reopened session is prepared like the first one.
    EXPECT_FALSE(ScalarQuery(Conn, QStringLiteral("select @@session.sql_mode"))
                     .toString()
                     .contains(QStringLiteral("NO_BACKSLASH_ESCAPES")));
    EXPECT_EQ(CommittedRows(), 2);
}

// A save of several statements in one transaction (delete the old rows, insert the new
// ones) stays all-or-nothing when the connection dies in the middle.
TEST_F(QueryHelper, SaveLosingItsConnectionMidwayStoresNothing) {
    {
        TSQLQueryEx q(Conn);
        Insert(q, QStringLiteral("old1"));
        Insert(q, QStringLiteral("old2"));
    }
    {
        TSQLQueryEx q(Conn);
        q.SetSQL(QStringLiteral("delete from t"));
        q.ExecSQL();
        Insert(q, QStringLiteral("new1"));
        KillConnection(Db, ConnectionId(Conn));
        try {
            Insert(q, QStringLiteral("new2"));
            FAIL() << "the save went on after losing its earlier statements";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(IsConnectionLost(e.ErrorCode())) << e.ErrorCode() << " " << e.what();
        }
        EXPECT_FALSE(q.Trans().Active());
    }
    QSqlQuery check(Db);
    ASSERT_TRUE(check.exec(QStringLiteral("select v from t order by id")));
    QStringList rows;
    while (check.next())
        rows << check.value(0).toString();
    EXPECT_EQ(rows, (QStringList{QStringLiteral("old1"), QStringLiteral("old2")}));

    // The connection serves the next query.
    TSQLQueryEx q(Conn);
    Insert(q, QStringLiteral("later"));
}

} // namespace
