// The users suites' fixture: the application schema on a fresh test database, global.cfg
// in a scratch home pointing at it, the database module connected, a few employees, and
// the program's log in the scratch folder.
#pragma once

#include "db_test_support.h"
#include "test_support.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// Employees of every fixture (emp_id in insertion order):
//   1 zhang 张三  pw "pw1",  card "0012345678", role 操作工 (module privilege)
//   2 li    李四  no password, card "0023",     role 操作工
//   3 wang  王五  pw "pw3",  card "0033",       no role
//   4 zhao  赵六  pw "pw4",  card "0044",       role 操作工, has left
//   5 qian  钱七  pw "pw5",  card "0055",       role 操作工, login forbidden
//   6 admin 管理员 pw "adm",  no role
//   7 Admin 假管理 pw "x",    no role
//   8 sun   孙八  pw "pw8",  role 纸管登记 (tube register only)
class TUsersDbTest : public TAppSchemaTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Rows of op_log in order: "op_type|operator|client|op_desc" (NULL as "<null>").
    QStringList OpLogRows();
    QVariant Scalar(const QString& sql) { return ScalarQuery(Db, sql); }
    void Exec(const QString& sql);
    QString LogText(); // the program's log so far

    TScratchHome Home;
    TRecordingResponder Responder;
    QString LogPath;
};
