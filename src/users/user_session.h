// The logged-in user (at most one at a time), the sources a login may come from without
// asking the operator, and the notifications the main window follows.
#pragma once

#include "users/org_employees.h"

#include <QDateTime>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <memory>

class TUserSession {
public:
    // Loads the employee (a session exists even when no row matches; authorization then
    // refuses it), asks the server for the client address and its time, and writes the
    // "登录成功" row with the employee's last login. Database errors throw.
    TUserSession(const QSqlDatabase& connection, const QString& loginId);
    TUserSession(const TUserSession&) = delete;
    TUserSession& operator=(const TUserSession&) = delete;
    virtual ~TUserSession() = default;

    // Writes the "登录注销" row with LogoutReason (NULL when empty). stopSession and
    // startSession call it before the session is released; database errors throw.
    void LogLogout();

    static void startSession(const QSqlDatabase& connection, const QString& loginId);
    static void stopSession(const QString& reason);

    QSqlDatabase Connection;
    std::unique_ptr<TOrgEmployee> Employee;
    QString Client; // "computer(client IP as the server sees it)"
    QDateTime LoginTime;
    QString LogoutReason;

private:
    void LogLogin();
};

TUserSession* CurrentSession(); // nullptr: nobody is logged in

inline const QString kLogoutUserExit = QStringLiteral("用户退出模块");
inline const QString kLogoutUserLogout = QStringLiteral("用户注销登录");

// The application notifications of the session: posted, so the main window handles them
// from its event loop after the current operation.
class TUserNotifier : public QObject {
    Q_OBJECT
public:
    void PostLoggedIn();
    void PostLogout();

signals:
    void UserLoggedIn();
    void UserLogout();
};
TUserNotifier& UserNotifier();

// The launcher's answer to "who is logged in", served by the shell's pipe link; tests
// install their own.
class TLauncherLink {
public:
    virtual ~TLauncherLink() = default;
    virtual bool IsActive() const = 0;
    virtual bool GetLoginID(QString& loginId) = 0; // waits up to 1 s for the answer
};
TLauncherLink* SetLauncherLink(TLauncherLink* link); // not owned; nullptr: none; returns the old
TLauncherLink* LauncherLink();

// The password the program that restarted this one handed over beside the command line
// (never on it); the command-line login takes it, before "--password=", for "--user=".
void SetHandedPassword(const QString& password);
QString HandedPassword();
// Takes the value of "--password=" from main's arguments as the handed password and
// overwrites it there at once, so that the process list no longer shows it.
void TakePasswordArgument(int argc, char* argv[]);

// The command line the login looks at; the process's own unless a test sets one (empty
// list: the process's again).
QStringList SetSessionArguments(const QStringList& arguments); // returns the old
QStringList SessionArguments();

// "--name=value" of the session's command line; false when the option is absent.
bool SessionOption(const QString& name, QString& value);
