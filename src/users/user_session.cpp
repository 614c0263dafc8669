/*
 * Keeps the login state of the process in file-level variables: the current session, the launcher
 * link, a substitute argument list and the handed-over password. Starting a session first closes
 * and logs the old one, then builds the new one, whose constructor reads client and time from the
 * server before it writes the login row that uses them. Stopping stores the reason before logging,
 * because the logout row takes it from the session. None of these variables is locked.
 */
#include "users/user_session.h"

#include "config/log_writer.h"
#include "config/utils.h"
#include "data/trans_query.h"

#include <QCoreApplication>

#include <cstring>
#include <utility>

namespace {

std::unique_ptr<TUserSession> gSession;
TLauncherLink* gLauncher = nullptr;
QStringList gArguments;
QString gHandedPassword;

} // namespace

void SetHandedPassword(const QString& password) {
    gHandedPassword = password;
}

QString HandedPassword() {
    return gHandedPassword;
}

void TakePasswordArgument(int argc, char* argv[]) {
    // kPrefixLength leaves out the terminating zero, so it is 11 here: "--password=abc" gives the
    // value "abc" and leaves "--password=xxx" in argv.
    static constexpr char kPrefix[] = "--password=";
    constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    bool taken = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kPrefix, kPrefixLength) != 0)
            continue;
        char* value = argv[i] + kPrefixLength;
        // The first one counts, as for every other option of the command line.
        if (!taken)
            SetHandedPassword(QString::fromLocal8Bit(value));
        taken = true;
        // Must follow the conversion above, which copies the bytes. Repeated options are
        // overwritten too, although only the first is kept.
        std::memset(value, 'x', std::strlen(value));
    }
}

TUserSession::TUserSession(const QSqlDatabase& connection, const QString& loginId)
    : Connection(connection), Employee(std::make_unique<TOrgEmployee>(connection, loginId)) {
    {
        TSQLQueryEx q(Connection);
        // The SQL text holds a literal ':' that must not be taken for the start of a parameter.
        // For a host of "pc7:51234" POSITION gives 4, so Left keeps the 3 characters "pc7".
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
    // The log row and the employee's last login are committed together. The update copies time and
    // client from the op_log row itself, so both tables show the same values.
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
        // The slot is emptied before the logout is logged, so if logging or the new constructor
        // throws, CurrentSession() is nullptr rather than the old session.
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

// The pointer is borrowed: it dangles after the next startSession or stopSession, so ask again
// instead of keeping it.
TUserSession* CurrentSession() {
    return gSession.get();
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

TLauncherLink* SetLauncherLink(TLauncherLink* link) {
    return std::exchange(gLauncher, link);
}

TLauncherLink* LauncherLink() {
    return gLauncher;
}

QStringList SetSessionArguments(const QStringList& arguments) {
    return std::exchange(gArguments, arguments);
}

QStringList SessionArguments() {
    return gArguments.isEmpty() ? QCoreApplication::arguments() : gArguments;
}

bool SessionOption(const QString& name, QString& value) {
    // The '=' belongs to the prefix, so "--username=x" does not answer for "user". The first match
    // wins, "--user=" returns true with an empty value, and a miss leaves `value` untouched.
    const QString prefix = QStringLiteral("--") + name + QLatin1Char('=');
    for (const QString& arg : SessionArguments())
        if (arg.startsWith(prefix)) {
            value = arg.mid(prefix.size());
            return true;
        }
    return false;
}
