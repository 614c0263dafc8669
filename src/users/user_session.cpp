#include "users/user_session.h"

#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "config/utils.h"
#include "data/dm.h"
#include "data/trans_query.h"

#include <QCoreApplication>

namespace {

std::unique_ptr<TUserSession> gSession;
TLauncherLink* gLauncher = nullptr;
TLoginDialogFactory gDialogFactory;
TChangePasswordRoutine gChangePassword;
QStringList gArguments;
QString gHandedPassword;

const QString kModuleName = QStringLiteral("纱衡通");

QStringList Arguments() {
    return gArguments.isEmpty() ? QCoreApplication::arguments() : gArguments;
}

// The value of "--name=value" on the command line; false when the option is absent.
bool OptionValue(const QString& name, QString& value) {
    const QString prefix = QStringLiteral("--") + name + QLatin1Char('=');
    for (const QString& arg : Arguments())
        if (arg.startsWith(prefix)) {
            value = arg.mid(prefix.size());
            return true;
        }
    return false;
}

bool LoginFromLauncher(QString& loginId) {
    LogInfo(QStringLiteral("从QZPLT获取登录信息"));
    QString reply;
    const bool got = gLauncher->GetLoginID(reply);
    LogInfo(QStringLiteral("从QZPLT获取登录信息结果：%1")
                .arg(got ? QStringLiteral("成功") : QStringLiteral("失败")));
    if (got)
        loginId = reply;
    return got;
}

bool LoginFromCommandLine(QString& loginId) {
    QString user, password = gHandedPassword;
    if (!OptionValue(QStringLiteral("user"), user) ||
        (password.isEmpty() && !OptionValue(QStringLiteral("password"), password)))
        return false;
    if (TOrgEmployee::CanLogin(fmDM().AppDB(), user, password, mpModule)) {
        loginId = user;
        return true;
    }
    LogError(QStringLiteral("命令行的登录参数错误：login_id=\"%1\"").arg(user));
    return false;
}

bool LoginByDialog(QString& loginId) {
    if (!fmDM().AppConnected() && !fmDM().ConnectDatabases(false, true))
        return false;
    if (!gDialogFactory)
        return false;
    std::unique_ptr<TLoginDialog> dlg = gDialogFactory();
    for (;;) {
        if (!dlg->Execute())
            return false;
        if (dlg->Employee().HasPrivilege(mpModule)) {
            loginId = dlg->Employee().login_id;
            return true;
        }
        if (!MsgInfoOkCancel(QStringLiteral("对不起，您未被授权使用本模块。\r\n需要重新登录吗？")))
            return false;
    }
}

} // namespace

void SetHandedPassword(const QString& password) {
    gHandedPassword = password;
}

QString HandedPassword() {
    return gHandedPassword;
}

TUserSession::TUserSession(const QSqlDatabase& connection, const QString& loginId)
    : Connection(connection), Employee(std::make_unique<TOrgEmployee>(connection, loginId)) {
    {
        TSQLQueryEx q(Connection);
        q.SetParamCheck(false);
        q.SetSQL(QStringLiteral("select Left(host, POSITION(':' IN host) - 1) as host_ip, NOW() "
                                "from INFORMATION_SCHEMA.PROCESSLIST where ID=connection_id()"));
        q.Open();
        if (q.Next()) {
            Client = QStringLiteral("%1(%2)").arg(ComputerName(), q.Value(0).toString());
            LoginTime = q.Value(1).toDateTime();
        }
    }
    LogLogin();
}

void TUserSession::LogLogin() {
    TSQLTransaction trans(Connection);
    trans.StartTransaction();
    const int64_t logId =
        WriteOpLog(&trans, Employee->DisplayName(), Client, QStringLiteral("登录成功"), QString());
    {
        TSQLQueryEx q(Connection, &trans);
        q.SetSQL(QStringLiteral("update org_employees E, op_log L set "
                                "E.last_login_time=L.op_time, E.last_login_client=L.client "
                                "where E.emp_id=:emp_id and L.log_id=:log_id"));
        q.SetParam(QStringLiteral("emp_id"), Employee->emp_id);
        q.SetParam(QStringLiteral("log_id"), qint64(logId));
        q.ExecSQL();
    }
    trans.Commit();
}

void TUserSession::LogLogout() {
    WriteOpLog(nullptr, Employee->DisplayName(), Client, QStringLiteral("登录注销"), LogoutReason);
}

void TUserSession::startSession(const QSqlDatabase& connection, const QString& loginId) {
    if (gSession) {
        std::unique_ptr<TUserSession> old = std::move(gSession);
        old->LogLogout();
    }
    gSession = std::make_unique<TUserSession>(connection, loginId);
}

void TUserSession::stopSession(const QString& reason) {
    if (!gSession)
        return;
    std::unique_ptr<TUserSession> old = std::move(gSession);
    old->LogoutReason = reason;
    old->LogLogout();
}

TUserSession* CurrentSession() {
    return gSession.get();
}

bool EnsureLogin(bool interactiveOnly) {
    if (gSession)
        return true;
    QString loginId;
    bool found = false;
    if (!interactiveOnly) {
        if (gLauncher && gLauncher->IsActive())
            found = LoginFromLauncher(loginId);
        if (!found)
            found = LoginFromCommandLine(loginId);
    }
    if (!found)
        found = LoginByDialog(loginId);
    if (!found)
        return false;

    if (!fmDM().AppConnected() && !fmDM().ConnectDatabases(false, true))
        return false;
    LogInfo(QStringLiteral("TUserSession.startSession"));
    TUserSession::startSession(fmDM().AppDB(), loginId);
    UserNotifier().PostLoggedIn();

    TOrgEmployee& emp = *gSession->Employee;
    if (!emp.HasPrivilege(mpModule)) {
        MsgInfo(QStringLiteral("对不起，您未被授权使用本模块。"));
        TUserSession::stopSession(QStringLiteral("用户[%1(%2)]没被授权使用模块：%3")
                                      .arg(QString::number(emp.emp_id), emp.emp_name, kModuleName));
        return false;
    }
    if (emp.login_passwd.isEmpty() &&
        MsgInfoOkCancel(
            QStringLiteral("您还没有设置登录密码，这样很不安全。\r\n现在设置密码吗？")) &&
        gChangePassword)
        gChangePassword(emp);
    return true;
}

void TUserNotifier::PostLoggedIn() {
    QMetaObject::invokeMethod(this, &TUserNotifier::UserLoggedIn, Qt::QueuedConnection);
}

void TUserNotifier::PostLogout() {
    QMetaObject::invokeMethod(this, &TUserNotifier::UserLogout, Qt::QueuedConnection);
}

TUserNotifier& UserNotifier() {
    static TUserNotifier notifier;
    return notifier;
}

void SetLauncherLink(TLauncherLink* link) {
    gLauncher = link;
}

void SetLoginDialogFactory(TLoginDialogFactory factory) {
    gDialogFactory = std::move(factory);
}

void SetChangePasswordRoutine(TChangePasswordRoutine routine) {
    gChangePassword = std::move(routine);
}

void SetSessionArguments(const QStringList& arguments) {
    gArguments = arguments;
}
