// The throwaway server answers, and Chinese text survives the trip through a table.
#include "test_support.h"

#include <QSqlError>
#include <QSqlQuery>

namespace {

class DbHarnessTest : public TDbTest {};

TEST_F(DbHarnessTest, ChineseTextRoundTrips) {
    QSqlQuery q(Db);
    ASSERT_TRUE(q.exec(QStringLiteral("select version()"))) << q.lastError().text().toStdString();
    ASSERT_TRUE(q.next());
    EXPECT_TRUE(q.value(0).toString().contains(QStringLiteral("MariaDB")));

    ASSERT_TRUE(q.exec(QStringLiteral("create table t (id int primary key, name varchar(40))")));
    const QString name = QStringLiteral("岚峪.七车间 包覆纱 \U0001F9F5");
    ASSERT_TRUE(q.prepare(QStringLiteral("insert into t values (1, :name)")));
    q.bindValue(QStringLiteral(":name"), name);
    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    ASSERT_TRUE(q.exec(QStringLiteral("select name, char_length(name) from t where id = 1")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), name);
    EXPECT_EQ(q.value(1).toInt(), 12);
}

} // namespace
