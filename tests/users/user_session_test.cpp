/*
 * Drives EnsureLogin and TUserSession through whole logins, with the launcher, the command line
 * and the dialogs answered by the test. A test picks the source through launcher,
 * SetSessionArguments or UseDialog, calls EnsureLogin, and then looks at CurrentSession, the
 * op_log rows, the message boxes and the log. The session and the notifier are shared by the whole
 * process, so a test that logs in twice stops the first session in between, and posted
 * notifications arrive only when events are processed.
 */
#include "users/user_session.h"

#include "config/utils.h"
#include "data/dm.h"
#include "users/dlg_user_login.h"

#include "users_test_support.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <memory>

namespace {

// A scripted launcher: active and answers choose its behaviour, and asked counts the questions, so
// a test can prove that it was left alone.
class FakeLauncher : public TLauncherLink {
public:
    bool IsActive() const override { return active; }
    bool GetLoginID(QString& loginId) override {
        ++asked;
        // The reply is handed over even when answers is false, so the caller has to go by the
        // return value and not by the text.
        loginId = reply;
        return answers;
    }
    bool active = true;
    bool answers = true;
    QString reply;
    int asked = 0;
};

// launcher is a member because the installed hook keeps its address until TearDown puts the
// previous link back.
class Session : public TUsersDbTest {
protected:
    // Each test starts with nothing but a program name on the command line and an inactive
    // launcher, so a login can come only from what the test sets up.
    void SetUpDatabase() override {
        arguments =
            THookGuard(SetSessionArguments({QStringLiteral("shahengtong")}), &SetSessionArguments);
        launcherHook = THookGuard(SetLauncherLink(&launcher), &SetLauncherLink);
        launcher.active = false;
        // The notifier outlives a test, so a notification still in the queue would be counted by
        // the next test's signal spy.
        QCoreApplication::processEvents(); // notifications posted by earlier tests
    }
    void TearDown() override {
        TUsersDbTest::TearDown(); // ends a session while the hooks are still in place
        launcherHook.Restore();
        arguments.Restore();
    }
    void UseDialog(const QStringList& people) { dialogs.People = people; }

    FakeLauncher launcher;
    TDialogAnswerer dialogs;
    THookGuard arguments, launcherHook;
    // These refer to members of dialogs, which has to stay declared above them so that it exists
    // when they are bound.
    const int& dialogsCreated = dialogs.LoginDialogsCreated;
    const int& dialogsShown = dialogs.LoginDialogsShown;
    const QStringList& changedFor = dialogs.PasswordDialogsFor;
};

// Both ways of ending a session are covered: zhang is pushed out by the next start, li is stopped
// with a reason.
TEST_F(Session, StartAndStopWriteTheTwoAuditRowsAndTheLastLogin) {
    TUserSession::startSession(fmDM().AppDB(), QStringLiteral("zhang"));
    TUserSession* s = CurrentSession();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Client, QStringLiteral("%1(%2)").arg(ComputerName(), Server.Host));
    EXPECT_EQ(s->Client, fmDM().ClientIdentity());
    EXPECT_TRUE(s->LoginTime.isValid());
    // The join finds a row only if the employee's last login has exactly the time and client of an
    // op_log row, so both must be written from the same values.
    EXPECT_EQ(Scalar(QStringLiteral("select count(*) from org_employees e join op_log l "
                                    "on l.op_time=e.last_login_time and "
                                    "l.client=e.last_login_client where e.emp_id=1"))
                  .toInt(),
              1);
    // Copied now, because the next start ends the session s points to.
    const QString client = s->Client;

    // A new session ends the running one first.
    TUserSession::startSession(fmDM().AppDB(), QStringLiteral("li"));
    TUserSession::stopSession(kLogoutUserLogout);
    EXPECT_EQ(CurrentSession(), nullptr);
    TUserSession::stopSession(kLogoutUserExit); // nobody: nothing
    // zhang's logout row has no description, as no reason was given for it, while li's carries the
    // text passed to stopSession. The call without a session adds no fifth row.
    EXPECT_EQ(OpLogRows(),
              (QStringList{QStringLiteral("登录成功|zhang(张三)|%1|<null>").arg(client),
                           QStringLiteral("登录注销|zhang(张三)|%1|<null>").arg(client),
                           QStringLiteral("登录成功|li(李四)|%1|<null>").arg(client),
                           QStringLiteral("登录注销|li(李四)|%1|用户注销登录").arg(client)}));
}

// All roles are deleted after the start, so a new privilege check would fail. True for both kinds
// of call, with no question to launcher or user, shows that there is none.
TEST_F(Session, ARunningSessionAnswersAtOnceEvenWhenRevoked) {
    TUserSession::startSession(fmDM().AppDB(), QStringLiteral("zhang"));
    Exec(QStringLiteral("delete from org_employee_role_map"));
    launcher.active = true;
    EXPECT_TRUE(EnsureLogin(false));
    EXPECT_TRUE(EnsureLogin(true));
    EXPECT_EQ(launcher.asked, 0);
    EXPECT_EQ(dialogsCreated, 0);
    EXPECT_TRUE(Responder.Boxes.empty());
}

TEST_F(Session, TheLauncherAnswerLogsInWithoutTheDialogAndPostsTheNotification) {
    launcher.active = true;
    launcher.reply = QStringLiteral("zhang");
    // The spy must be connected before the login, or it could not show that nothing was emitted
    // during the call.
    QSignalSpy loggedIn(&UserNotifier(), &TUserNotifier::UserLoggedIn);
    ASSERT_TRUE(EnsureLogin(false));
    EXPECT_EQ(loggedIn.count(), 0); // posted, not sent
    QCoreApplication::processEvents();
    EXPECT_EQ(loggedIn.count(), 1);
    EXPECT_EQ(launcher.asked, 1);
    EXPECT_EQ(dialogsCreated, 0);
    ASSERT_NE(CurrentSession(), nullptr);
    EXPECT_EQ(CurrentSession()->Employee->login_id, QStringLiteral("zhang"));
    EXPECT_TRUE(LogText().contains(QStringLiteral("从QZPLT获取登录信息结果：成功")));

    QSignalSpy logout(&UserNotifier(), &TUserNotifier::UserLogout);
    UserNotifier().PostLogout();
    EXPECT_EQ(logout.count(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(logout.count(), 1);
}

TEST_F(Session, SourcesInOrderLauncherCommandLineDialog) {
    launcher.active = true;
    // Active but without an answer: the launcher is asked once and the search moves on to the
    // command line.
    launcher.answers = false;
    SetSessionArguments({QStringLiteral("shahengtong"), QStringLiteral("--user=zhang"),
                         QStringLiteral("--password=pw1")});
    ASSERT_TRUE(EnsureLogin(false));
    EXPECT_EQ(launcher.asked, 1);
    EXPECT_EQ(dialogsCreated, 0);
    EXPECT_EQ(CurrentSession()->Employee->login_id, QStringLiteral("zhang"));
    EXPECT_TRUE(LogText().contains(QStringLiteral("从QZPLT获取登录信息结果：失败")));
    TUserSession::stopSession(kLogoutUserLogout);

    // Interactive only: neither the launcher nor the command line is asked.
    UseDialog({QStringLiteral("li")});
    // This needs the stop above, as a running session would answer at once. zhang's options are
    // still on the command line, so getting li proves that they were passed over.
    ASSERT_TRUE(EnsureLogin(true));
    EXPECT_EQ(launcher.asked, 1);
    EXPECT_EQ(dialogsShown, 1);
    EXPECT_EQ(CurrentSession()->Employee->login_id, QStringLiteral("li"));
}

TEST_F(Session, AWrongCommandLinePasswordIsLoggedWithoutThePassword) {
    const QString secret = QStringLiteral("S3cret-密码");
    SetSessionArguments({QStringLiteral("shahengtong"), QStringLiteral("--user=zhang"),
                         QStringLiteral("--password=") + secret});
    UseDialog({QString()}); // the user cancels the dialog
    EXPECT_FALSE(EnsureLogin(false));
    EXPECT_EQ(dialogsShown, 1);
    EXPECT_EQ(CurrentSession(), nullptr);
    // The failed attempt goes to the log file only; no session was started, so op_log stays empty.
    EXPECT_TRUE(OpLogRows().isEmpty());
    const QString log = LogText();
    EXPECT_TRUE(log.contains(QStringLiteral("命令行的登录参数错误：login_id=\"zhang\"")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(secret));

    // Only both options together count.
    SetSessionArguments({QStringLiteral("shahengtong"), QStringLiteral("--user=li")});
    // No person is left for the dialog, so it is cancelled again. The counter runs on through the
    // test, hence 2.
    EXPECT_FALSE(EnsureLogin(false));
    EXPECT_EQ(dialogsShown, 2);
}

// The session is started before the privilege is checked. A refusal therefore leaves a login row
// and a logout row with the reason, and the notification is already in the queue.
TEST_F(Session, AnUnauthorizedUserGetsBothAuditRowsAndTheReason) {
    launcher.active = true;
    launcher.reply = QStringLiteral("wang");
    QSignalSpy loggedIn(&UserNotifier(), &TUserNotifier::UserLoggedIn);
    EXPECT_FALSE(EnsureLogin(false));
    EXPECT_EQ(CurrentSession(), nullptr);
    ASSERT_EQ(Responder.Boxes.size(), 1u);
    EXPECT_EQ(Responder.Boxes[0].Kind, TMsgKind::Information);
    EXPECT_EQ(Responder.Boxes[0].Text, QStringLiteral("对不起，您未被授权使用本模块。"));
    const QString client = fmDM().ClientIdentity();
    EXPECT_EQ(
        OpLogRows(),
        (QStringList{QStringLiteral("登录成功|wang(王五)|%1|<null>").arg(client),
                     QStringLiteral("登录注销|wang(王五)|%1|用户[3(王五)]没被授权使用模块：纱衡通")
                         .arg(client)}));
    QCoreApplication::processEvents();
    EXPECT_EQ(loggedIn.count(), 1); // posted before the check

    // A launcher name that matches nobody still starts (and ends) a session.
    launcher.reply = QStringLiteral("ghost");
    // Nobody is loaded for this name, so the id stays 0 and the display name is "()", which gives
    // "[0()]" in the reason. The first two rows are still wang's.
    EXPECT_FALSE(EnsureLogin(false));
    const QStringList rows = OpLogRows();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[2], QStringLiteral("登录成功|()|%1|<null>").arg(client));
    EXPECT_EQ(rows[3],
              QStringLiteral("登录注销|()|%1|用户[0()]没被授权使用模块：纱衡通").arg(client));
}

// admin has a password in the fixture and so sees no box; li has none and is asked on each login.
TEST_F(Session, AdminPassesAndAnEmployeeWithoutPasswordIsOfferedToSetOne) {
    launcher.active = true;
    launcher.reply = QStringLiteral("admin");
    ASSERT_TRUE(EnsureLogin(false));
    EXPECT_TRUE(Responder.Boxes.empty());
    TUserSession::stopSession(kLogoutUserLogout);

    const QString offer =
        QStringLiteral("您还没有设置登录密码，这样很不安全。\r\n现在设置密码吗？");
    launcher.reply = QStringLiteral("li");
    Responder.Answers = {TMsgResult::Cancel};
    ASSERT_TRUE(EnsureLogin(false));
    ASSERT_EQ(Responder.Boxes.size(), 1u);
    EXPECT_EQ(Responder.Boxes[0].Text, offer);
    EXPECT_EQ(Responder.Boxes[0].Buttons, TMsgButtons::OkCancel);
    EXPECT_TRUE(changedFor.isEmpty());
    // Declining the offer does not undo the login.
    EXPECT_NE(CurrentSession(), nullptr);
    TUserSession::stopSession(kLogoutUserLogout);

    Responder.Answers = {TMsgResult::Ok};
    ASSERT_TRUE(EnsureLogin(false));
    // Boxes are collected over the whole test: one from the declined offer and one from this
    // login.
    EXPECT_EQ(Responder.Boxes.size(), 2u);
    // The name is taken from the current session while the password dialog is up, so the session
    // already exists then. That dialog is cancelled, and the login succeeds all the same.
    EXPECT_EQ(changedFor, QStringList{QStringLiteral("li")});
}

// wang's password is right but he lacks the privilege; the box then decides whether the dialog
// comes up again.
TEST_F(Session, TheDialogIsShownAgainForSomeoneWithoutTheModulePrivilege) {
    const QString again = QStringLiteral("对不起，您未被授权使用本模块。\r\n需要重新登录吗？");
    UseDialog({QStringLiteral("wang"), QStringLiteral("zhang")});
    Responder.Answers = {TMsgResult::Ok};
    ASSERT_TRUE(EnsureLogin(true));
    EXPECT_EQ(dialogsCreated, 1); // the same dialog, shown twice
    EXPECT_EQ(dialogsShown, 2);
    ASSERT_EQ(Responder.Boxes.size(), 1u);
    EXPECT_EQ(Responder.Boxes[0].Text, again);
    EXPECT_EQ(CurrentSession()->Employee->login_id, QStringLiteral("zhang"));
    TUserSession::stopSession(kLogoutUserLogout);

    // zhang is queued here too and would get in, so the failure shows that Cancel ends the attempt
    // before he is tried.
    UseDialog({QStringLiteral("wang"), QStringLiteral("zhang")});
    Responder.Answers = {TMsgResult::Cancel};
    EXPECT_FALSE(EnsureLogin(true));
    EXPECT_EQ(CurrentSession(), nullptr);
}

} // namespace
