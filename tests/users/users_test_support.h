// The users suites' fixture: the application schema on a fresh test database, global.cfg
// in a scratch home pointing at it, the database module connected, a few employees, and
// the program's log in the scratch folder.
#pragma once

#include "db_test_support.h"
#include "test_support.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class QDialog;

// Answers the login and password dialogs as an operator would, each time one comes up (they
// are modal: the answer runs inside the dialog's own event loop). The login dialog gets the
// next person of People with the fixture's password (an empty name or no one left: cancel);
// the password dialog is cancelled after noting whose it was.
class TDialogAnswerer : public QObject {
public:
    TDialogAnswerer();
    ~TDialogAnswerer() override;

    QStringList People;
    int LoginDialogsCreated = 0; // distinct dialogs
    int LoginDialogsShown = 0;
    QStringList PasswordDialogsFor; // login ids

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Answer(QPointer<QDialog> dialog);

    QSet<QObject*> seen_;
};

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
    TUsersDbTest();
    void TearDown() override;

    // Rows of op_log in order: "op_type|operator|client|op_desc" (NULL as "<null>").
    QStringList OpLogRows();
    QVariant Scalar(const QString& sql) { return ScalarQuery(Db, sql); }
    void Exec(const QString& sql);
    QString LogText(); // the program's log so far

    TScratchHome Home;
    TRecordingResponder Responder;
    QString LogPath;
    THookGuard SuccessPause; // the login dialog closes at once

private:
    void Prepare();
};
