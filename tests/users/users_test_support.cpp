#include "users_test_support.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "data/dm.h"
#include "users/user_session.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>

void TUsersDbTest::SetUp() {
    TAppSchemaTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
        return;
    Exec(QStringLiteral("insert into sys_roles(role_id, role_name, all_privileges) values"
                        "(1, '操作工', 0), (2, '纸管登记', 0)"));
    Exec(QStringLiteral("insert into sys_role_privileges(role_id, priv_id) values"
                        "(1, 100000), (2, 100001)"));
    Exec(QStringLiteral(
        "insert into org_employees(emp_id, disp_ord, emp_name, card_no, login_id, login_passwd, "
        "left_flag, login_forbidden) values"
        "(1, 10, '张三', '0012345678', 'zhang', 'pw1', 0, 0),"
        "(2, 20, '李四', '0023', 'li', '', 0, 0),"
        "(3, 30, '王五', '0033', 'wang', 'pw3', 0, 0),"
        "(4, 40, '赵六', '0044', 'zhao', 'pw4', 1, 0),"
        "(5, 50, '钱七', '0055', 'qian', 'pw5', 0, 1),"
        "(6, 60, '管理员', NULL, 'admin', 'adm', 0, 0),"
        "(7, 70, '假管理', NULL, 'Admin', 'x', 0, 0),"
        "(8, 80, '孙八', NULL, 'sun', 'pw8', 0, 0)"));
    Exec(QStringLiteral("insert into org_employee_role_map(emp_id, role_id) values"
                        "(1, 1), (2, 1), (4, 1), (5, 1), (8, 2)"));

    FinalizeDM();
    FinalizeConfigs();
    WriteTestGlobalCfg(Server, DatabaseName);
    LogPath = Home.Path() + QStringLiteral("/shahengtong.log");
    ASSERT_TRUE(OpenLogFile(LogPath));
    ASSERT_TRUE(fmDM().ConnectDatabases(false, true)) << "cannot connect the database module";
}

void TUsersDbTest::TearDown() {
    if (CurrentSession()) {
        try {
            TUserSession::stopSession(QString());
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    SetLauncherLink(nullptr);
    SetLoginDialogFactory({});
    SetChangePasswordRoutine({});
    SetSessionArguments({});
    FinalizeDM();
    FinalizeConfigs();
    CloseLog();
    TAppSchemaTest::TearDown();
}

void TUsersDbTest::Exec(const QString& sql) {
    QSqlQuery q(Db);
    ASSERT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
}

QStringList TUsersDbTest::OpLogRows() {
    QStringList rows;
    QSqlQuery q(Db);
    if (!q.exec(QStringLiteral(
            "select op_type, operator, client, op_desc from op_log order by log_id"))) {
        ADD_FAILURE() << q.lastError().text().toStdString();
        return rows;
    }
    while (q.next())
        rows << QStringLiteral("%1|%2|%3|%4")
                    .arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                         q.value(3).isNull() ? QStringLiteral("<null>") : q.value(3).toString());
    return rows;
}

QString TUsersDbTest::LogText() {
    QFile f(LogPath);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}
