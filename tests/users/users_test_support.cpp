/*
 * Fills the test database with roles and employees, connects the database module to it, and plays
 * the operator in front of the login dialogs. TUsersDbTest passes Prepare to OnServer and undoes
 * its work in TearDown, ending the session while the module is still connected. TDialogAnswerer
 * watches the whole application: a dialog's Show event starts a zero timer, and the timer calls
 * Answer, which types a login or cancels.
 */
#include "users_test_support.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "data/dm.h"
#include "users/dlg_change_passwd.h"
#include "users/dlg_user_login.h"
#include "users/user_session.h"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>

TUsersDbTest::TUsersDbTest() {
    OnServer([this] { Prepare(); });
}

// The ids are written out because tests name them directly, such as emp_id 3 for wang. It is a
// function of its own because the ASSERT macros return from a void function and cannot stand in a
// constructor.
void TUsersDbTest::Prepare() {
    Exec(QStringLiteral("insert into sys_roles(role_id, role_name, all_privileges) values"
                        "(1, '操作工', 0), (2, '纸管登记', 0)"));
    Exec(QStringLiteral("insert into sys_role_privileges(role_id, priv_id) values"
                        "(1, 100000), (2, 100001)"));
    // The passwords are repeated in kPasswords below, so a change here is needed there too. admin
    // and Admin differ only in case, which tests the exact match of login names.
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

    // Whatever an earlier test left of the module and the configuration is dropped first, so that
    // connecting works from the global.cfg written below.
    FinalizeDM();
    FinalizeConfigs();
    SuccessPause =
        THookGuard(TdlgUserLogin::SetSuccessPauseMs(0), &TdlgUserLogin::SetSuccessPauseMs);
    WriteTestGlobalCfg(Server, DatabaseName);
    LogPath = Home.Path() + QStringLiteral("/shahengtong.log");
    ASSERT_TRUE(OpenLogFile(LogPath));
    ASSERT_TRUE(fmDM().ConnectDatabases(false, true)) << "cannot connect the database module";
}

void TUsersDbTest::TearDown() {
    // Stopping a session writes an op_log row, so it comes before the module is finalized. An
    // exception becomes a test failure here, and the rest of the cleanup still runs.
    if (CurrentSession()) {
        try {
            TUserSession::stopSession(QString());
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    SuccessPause.Restore();
    FinalizeDM();
    FinalizeConfigs();
    CloseLog();
    TAppSchemaTest::TearDown();
}

void TUsersDbTest::Exec(const QString& sql) {
    QSqlQuery q(Db);
    // A failure is reported here but returns only from Exec; the calling test goes on.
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
    // NULL is tested for separately because toString() makes it look like an empty text. The texts
    // go in through one arg() call, so a '%1' inside a value is not taken for a place to fill.
    while (q.next())
        rows << QStringLiteral("%1|%2|%3|%4")
                    .arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                         q.value(3).isNull() ? QStringLiteral("<null>") : q.value(3).toString());
    return rows;
}

QString TUsersDbTest::LogText() {
    return ReadTextFile(LogPath);
}

namespace {

// The passwords of the fixture's employees.
const QHash<QString, QString> kPasswords = {{QStringLiteral("zhang"), QStringLiteral("pw1")},
                                            {QStringLiteral("li"), QString()},
                                            {QStringLiteral("wang"), QStringLiteral("pw3")},
                                            {QStringLiteral("zhao"), QStringLiteral("pw4")},
                                            {QStringLiteral("qian"), QStringLiteral("pw5")},
                                            {QStringLiteral("admin"), QStringLiteral("adm")},
                                            {QStringLiteral("Admin"), QStringLiteral("x")},
                                            {QStringLiteral("sun"), QStringLiteral("pw8")}};

} // namespace

TDialogAnswerer::TDialogAnswerer() {
    qApp->installEventFilter(this);
}

TDialogAnswerer::~TDialogAnswerer() {
    qApp->removeEventFilter(this);
}

// The event is only watched and goes on to the dialog. A dialog shown a second time sends Show
// again and so gets a second answer.
bool TDialogAnswerer::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show &&
        (qobject_cast<TdlgUserLogin*>(watched) || qobject_cast<TdlgChangePasswd*>(watched))) {
        // Held through a QPointer from here on, because the dialog may be deleted before the timer
        // fires.
        auto* dialog = static_cast<QDialog*>(watched);
        // Posted: it runs once the dialog's own event loop has started.
        QTimer::singleShot(0, this, [this, dialog = QPointer<QDialog>(dialog)] { Answer(dialog); });
    }
    return QObject::eventFilter(watched, event);
}

void TDialogAnswerer::Answer(QPointer<QDialog> dialog) {
    if (!dialog || !dialog->isVisible())
        return;
    if (auto* login = qobject_cast<TdlgUserLogin*>(dialog.data())) {
        if (!seen_.contains(login)) {
            seen_.insert(login);
            // A later dialog may get the same address, and if the old one stayed in the set it
            // would not be counted as a new one.
            connect(login, &QObject::destroyed, this, [this, login] { seen_.remove(login); });
            ++LoginDialogsCreated;
        }
        ++LoginDialogsShown;
        // Each showing uses up one person. An empty list is treated like an empty name, as
        // takeFirst needs an element.
        const QString person = People.isEmpty() ? QString() : People.takeFirst();
        if (person.isEmpty()) {
            login->reject();
            return;
        }
        // The widgets are looked up by object name without a null check, so these names must match
        // the dialog's. Clicking the button runs the dialog's own login check instead of going
        // round it.
        login->findChild<QLineEdit*>(QStringLiteral("leLoginID"))->setText(person);
        login->findChild<QLineEdit*>(QStringLiteral("lePasswd"))->setText(kPasswords.value(person));
        login->findChild<QPushButton*>(QStringLiteral("bbtOK"))->click();
        return;
    }
    // The login id comes from the running session, not from the dialog; without a session nothing
    // is noted.
    if (TUserSession* session = CurrentSession())
        PasswordDialogsFor << session->Employee->login_id;
    dialog->reject();
}
