#include "users/dlg_user_login.h"

#include "config/app_cfg.h"
#include "data/dm.h"
#include "users/win_rawinput.h"

#include "fake_input_tree.h"
#include "users_test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <vector>

namespace {

class LoginDialog : public TUsersDbTest {
protected:
    void SetUpDatabase() override {
        inputRoot = THookGuard(SetInputDeviceRoot(tree.Root()), &SetInputDeviceRoot);
    }

    template <class T> static T* Child(QWidget& dlg, const char* name) {
        T* w = dlg.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    static QString Text(QWidget& dlg, const char* name) {
        return Child<QLineEdit>(dlg, name)->text();
    }
    static QString Prompt(QWidget& dlg) { return Child<QLabel>(dlg, "lbPrompt")->text(); }
    static QColor PromptColor(QWidget& dlg) {
        return Child<QLabel>(dlg, "lbPrompt")->palette().color(QPalette::WindowText);
    }
    void TypeLogin(QWidget& dlg, const QString& login, const QString& password) {
        Child<QLineEdit>(dlg, "leLoginID")->setText(login);
        Child<QLineEdit>(dlg, "lePasswd")->setText(password);
        QTest::mouseClick(Child<QPushButton>(dlg, "bbtOK"), Qt::LeftButton);
    }

    TFakeInputTree tree;
    THookGuard inputRoot;
};

TEST_F(LoginDialog, FormAndFirstShowing) {
    TdlgUserLogin dlg;
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("登录"));
    EXPECT_EQ(dlg.size(), QSize(406, 318));
    EXPECT_EQ(Child<QLineEdit>(dlg, "lePasswd")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(Child<QLineEdit>(dlg, "leUserName")->isReadOnly());
    EXPECT_TRUE(Child<QLineEdit>(dlg, "leCardID")->isReadOnly());
    EXPECT_TRUE(Child<QPushButton>(dlg, "bbtOK")->isDefault());
    EXPECT_EQ(dlg.CardReader()->DeviceName(), kDefaultCardReaderPath);
    dlg.show();
    EXPECT_FALSE(Child<QLabel>(dlg, "lbPrompt")->isVisible());
    EXPECT_TRUE(Text(dlg, "leLoginID").isEmpty());
    // Meanwhile the empty name field carries the hint.
    EXPECT_EQ(Child<QLineEdit>(dlg, "leLoginID")->placeholderText(),
              QStringLiteral("请刷卡或输入登录名、密码"));
}

TEST_F(LoginDialog, EveryPasswordRefusalIsShownInRedAndAudited) {
    struct Case {
        const char* login;
        const char* password;
        const char* prompt;
        const char* opOperator;
        const char* opDesc;
        const char* name; // shown after the check
    } cases[] = {
        {"nobody", "x", "登录名不存在", "nobody", "用户[nobody]不存在", ""},
        {"zhang", "PW1", "密码错误", "zhang(张三)", "密码错误", "张三"},
        {"zhao", "pw4", "此人已离职，被禁止登录", "zhao(赵六)", "用户已离职，被禁止登录", "赵六"},
        {"qian", "pw5", "用户已被禁止登录", "qian(钱七)", "用户已被禁止登录", "钱七"},
    };
    TdlgUserLogin dlg;
    dlg.show();
    // The fields stay where they are when the prompt line appears.
    QCoreApplication::processEvents();
    std::vector<QPoint> places;
    for (const char* field : {"leLoginID", "leUserName", "leCardID", "lePasswd", "bbtOK"})
        places.push_back(Child<QWidget>(dlg, field)->pos());
    const QString client = fmDM().ClientIdentity();
    ASSERT_FALSE(client.isEmpty());
    int rows = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        TypeLogin(dlg, QString::fromUtf8(c.login), QString::fromUtf8(c.password));
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), 0);
        EXPECT_EQ(Prompt(dlg), QString::fromUtf8(c.prompt));
        EXPECT_EQ(PromptColor(dlg), kPromptRed);
        EXPECT_EQ(Text(dlg, "leUserName"), QString::fromUtf8(c.name));
        QCoreApplication::processEvents();
        size_t i = 0;
        for (const char* field : {"leLoginID", "leUserName", "leCardID", "lePasswd", "bbtOK"})
            EXPECT_EQ(Child<QWidget>(dlg, field)->pos(), places[i++]) << field;
        const QStringList log = OpLogRows();
        ASSERT_EQ(log.size(), ++rows);
        EXPECT_EQ(log.last(),
                  QStringLiteral("登录失败|%1|%2|%3")
                      .arg(QString::fromUtf8(c.opOperator), client, QString::fromUtf8(c.opDesc)));
    }
    // The wrong password is selected so that typing replaces it.
    TypeLogin(dlg, QStringLiteral("zhang"), QStringLiteral("wrong"));
    QLineEdit* pw = Child<QLineEdit>(dlg, "lePasswd");
    EXPECT_EQ(pw->selectedText(), QStringLiteral("wrong"));
    EXPECT_EQ(dlg.focusWidget(), pw) << "the password box takes the keys";
    EXPECT_EQ(Text(dlg, "leCardID"), QStringLiteral("0012345678"));
    EXPECT_FALSE(LogText().contains(QStringLiteral("wrong")));
}

TEST_F(LoginDialog, EveryCardRefusalIsShownInRedAndAudited) {
    struct Case {
        const char* card;
        const char* prompt;
        const char* opOperator;
        const char* opDesc;
        const char* login;
    } cases[] = {
        {"9999", "此卡号没有被授权使用本软件", "9999", "未授权的卡号", ""},
        {"0044", "此人已离职，被禁止登录", "zhao(赵六)", "用户已离职，被禁止登录", "zhao"},
        {"0055", "用户已被禁止登录", "qian(钱七)", "用户已被禁止登录", "qian"},
    };
    TdlgUserLogin dlg;
    dlg.show();
    // The fields stay where they are when the prompt line appears.
    QCoreApplication::processEvents();
    std::vector<QPoint> places;
    for (const char* field : {"leLoginID", "leUserName", "leCardID", "lePasswd", "bbtOK"})
        places.push_back(Child<QWidget>(dlg, field)->pos());
    const QString client = fmDM().ClientIdentity();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        Child<QLineEdit>(dlg, "leLoginID")->setText(QStringLiteral("zhang"));
        dlg.CardNoRead(QString::fromUtf8(c.card));
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(Prompt(dlg), QString::fromUtf8(c.prompt));
        EXPECT_EQ(PromptColor(dlg), kPromptRed);
        EXPECT_EQ(Text(dlg, "leCardID"), QString::fromUtf8(c.card));
        EXPECT_EQ(Text(dlg, "leLoginID"), QString::fromUtf8(c.login));
        EXPECT_EQ(OpLogRows().last(),
                  QStringLiteral("登录失败|%1|%2|%3")
                      .arg(QString::fromUtf8(c.opOperator), client, QString::fromUtf8(c.opDesc)));
    }
    EXPECT_TRUE(Text(dlg, "lePasswd").isEmpty() ||
                Text(dlg, "lePasswd") == QStringLiteral("**********"));
    EXPECT_EQ(OpLogRows().size(), 3);
}

// A refusal stands beside the name it was given for, and only there: another name typed (and
// Tab filling in its person) brings the greeting back; a password typed again leaves it.
TEST_F(LoginDialog, ARefusalGoesWhenTheNameIsChanged) {
    struct Case {
        const char* login; // typed, with the password, then 确定
        const char* password;
        const char* card; // or this card swiped
        const char* refusal;
    } cases[] = {
        {"nobody", "x", nullptr, "登录名不存在"},
        {"zhang", "PW1", nullptr, "密码错误"},
        {"zhao", "pw4", nullptr, "此人已离职，被禁止登录"},
        {"qian", "pw5", nullptr, "用户已被禁止登录"},
        {nullptr, nullptr, "9999", "此卡号没有被授权使用本软件"},
    };
    TdlgUserLogin dlg;
    dlg.show();
    QApplication::setActiveWindow(&dlg);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    QLineEdit* login = Child<QLineEdit>(dlg, "leLoginID");
    QLineEdit* pw = Child<QLineEdit>(dlg, "lePasswd");
    auto retype = [](QLineEdit* edit, const char* text) {
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(edit, QString::fromLatin1(text));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        if (c.card) {
            dlg.CardNoRead(QString::fromLatin1(c.card));
        } else {
            retype(login, c.login);
            retype(pw, c.password);
            QTest::mouseClick(Child<QPushButton>(dlg, "bbtOK"), Qt::LeftButton);
        }
        ASSERT_EQ(Prompt(dlg), QString::fromUtf8(c.refusal));
        ASSERT_EQ(PromptColor(dlg), kPromptRed);

        retype(pw, "pw");
        login->setFocus();
        QTest::keyClick(login, Qt::Key_Tab);
        EXPECT_EQ(Prompt(dlg), QString::fromUtf8(c.refusal)) << "the name did not change";
        EXPECT_EQ(PromptColor(dlg), kPromptRed);

        retype(login, "li");
        QTest::keyClick(login, Qt::Key_Tab);
        EXPECT_EQ(Text(dlg, "leUserName"), QStringLiteral("李四"));
        EXPECT_EQ(Text(dlg, "leCardID"), QStringLiteral("0023"));
        EXPECT_EQ(dlg.focusWidget(), pw);
        EXPECT_TRUE(Child<QLabel>(dlg, "lbPrompt")->isVisible());
        EXPECT_EQ(Prompt(dlg), QStringLiteral("请刷卡或输入登录名、密码"));
        EXPECT_EQ(PromptColor(dlg), kPromptGreen);
    }
    EXPECT_EQ(OpLogRows().size(), 5); // one row a refusal, none for the names typed after
}

TEST_F(LoginDialog, PasswordLoginSavesTheLastLoginWhichTheNextDialogPreloads) {
    {
        TdlgUserLogin dlg;
        dlg.show();
        TypeLogin(dlg, QStringLiteral("  zhang\t"), QStringLiteral("pw1"));
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(Text(dlg, "leLoginID"), QStringLiteral("zhang"));
        EXPECT_EQ(Prompt(dlg), QStringLiteral("登录成功"));
        EXPECT_EQ(PromptColor(dlg), kPromptGreen);
        EXPECT_EQ(dlg.Employee().login_id, QStringLiteral("zhang"));
    }
    EXPECT_TRUE(OpLogRows().isEmpty()); // the session writes the login row
    EXPECT_EQ(GlobalConfig().ReadString(QStringLiteral("LOGIN.LAST_LOGIN_ID")),
              QStringLiteral("zhang"));
    FinalizeConfigs(); // written with global.cfg at program end, read back at the next start

    TdlgUserLogin dlg;
    dlg.show();
    QApplication::setActiveWindow(&dlg);
    EXPECT_EQ(Text(dlg, "leLoginID"), QStringLiteral("zhang"));
    EXPECT_EQ(Text(dlg, "leUserName"), QStringLiteral("张三"));
    EXPECT_TRUE(Text(dlg, "leCardID").isEmpty());
    EXPECT_EQ(dlg.focusWidget(), Child<QLineEdit>(dlg, "lePasswd"));
    EXPECT_FALSE(Child<QLabel>(dlg, "lbPrompt")->isVisible());

    // The second showing keeps the name and greets in green.
    dlg.hide();
    dlg.show();
    EXPECT_EQ(Text(dlg, "leLoginID"), QStringLiteral("zhang"));
    EXPECT_TRUE(Child<QLabel>(dlg, "lbPrompt")->isVisible());
    EXPECT_EQ(Prompt(dlg), QStringLiteral("请刷卡或输入登录名、密码"));
    EXPECT_EQ(PromptColor(dlg), kPromptGreen);
    EXPECT_EQ(dlg.focusWidget(), Child<QLineEdit>(dlg, "leLoginID"));
}

TEST_F(LoginDialog, LeavingTheLoginNameFillsNameAndCard) {
    TdlgUserLogin dlg;
    dlg.show();
    QLineEdit* login = Child<QLineEdit>(dlg, "leLoginID");
    login->setText(QStringLiteral(" li "));
    emit login->editingFinished();
    EXPECT_EQ(login->text(), QStringLiteral("li"));
    EXPECT_EQ(Text(dlg, "leUserName"), QStringLiteral("李四"));
    EXPECT_EQ(Text(dlg, "leCardID"), QStringLiteral("0023"));
    login->setText(QStringLiteral("nobody"));
    emit login->editingFinished();
    EXPECT_TRUE(Text(dlg, "leUserName").isEmpty());
    EXPECT_TRUE(Text(dlg, "leCardID").isEmpty());
    EXPECT_TRUE(OpLogRows().isEmpty());

    // A name that failed and is typed again is looked up again.
    login->setText(QStringLiteral("li"));
    Child<QLineEdit>(dlg, "lePasswd")->clear();
    QTest::mouseClick(Child<QPushButton>(dlg, "bbtOK"), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST_F(LoginDialog, ACardSwipedOnTheReaderLogsIn) {
    tree.AddDevice(2, QStringLiteral("Logitech USB Keyboard"), 0x046d, 0xc31c);
    tree.AddDevice(6, QStringLiteral("HID Card Reader"), 0xffff, 0x0035);
    TdlgUserLogin dlg;
    ASSERT_EQ(dlg.CardReader()->OpenedDevices(), 1);
    dlg.show();
    const int fd = tree.OpenWriter(6);
    TFakeInputTree::TypeKeys(fd, "0012345678");
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.result() == QDialog::Accepted; }, 3000));
    EXPECT_EQ(Text(dlg, "leCardID"), QStringLiteral("0012345678"));
    EXPECT_EQ(Text(dlg, "leLoginID"), QStringLiteral("zhang"));
    EXPECT_EQ(Text(dlg, "leUserName"), QStringLiteral("张三"));
    EXPECT_EQ(Text(dlg, "lePasswd"), QStringLiteral("刷卡验证通过"));
    EXPECT_EQ(Child<QLineEdit>(dlg, "lePasswd")->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(Prompt(dlg), QStringLiteral("登录成功"));
    EXPECT_EQ(GlobalConfig().ReadString(QStringLiteral("LOGIN.LAST_LOGIN_ID")),
              QStringLiteral("zhang"));
    EXPECT_TRUE(OpLogRows().isEmpty());
    close(fd);
}

TEST_F(LoginDialog, WithoutAReaderDeviceTheNameAndPasswordStillWork) {
    tree.AddDevice(6, QStringLiteral("HID Card Reader"), 0xffff, 0x0035, true, /*node*/ false);
    TdlgUserLogin dlg;
    EXPECT_EQ(dlg.CardReader()->OpenedDevices(), 0);
    dlg.show();
    TypeLogin(dlg, QStringLiteral("zhang"), QStringLiteral("pw1"));
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(LogText().count(QStringLiteral("读卡器设备无法打开")), 1);
}

TEST_F(LoginDialog, TheSuccessPauseKeepsTheEventLoopGoingAndTakesNoMoreInput) {
    THookGuard pause(TdlgUserLogin::SetSuccessPauseMs(300), &TdlgUserLogin::SetSuccessPauseMs);
    TdlgUserLogin dlg;
    dlg.show();
    bool served = false;
    QTimer::singleShot(0, &dlg, [&] { served = true; });
    TypeLogin(dlg, QStringLiteral("zhang"), QStringLiteral("pw1"));
    // "登录成功" is on screen and the dialog still open; what was posted meanwhile runs.
    EXPECT_EQ(Prompt(dlg), QStringLiteral("登录成功"));
    EXPECT_EQ(dlg.result(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return served; }, 1000));
    EXPECT_TRUE(dlg.isVisible());
    // A card, OK or Esc during the pause changes nothing.
    dlg.CardNoRead(QStringLiteral("9999"));
    QTest::mouseClick(Child<QPushButton>(dlg, "bbtOK"), Qt::LeftButton);
    dlg.reject();
    EXPECT_EQ(Prompt(dlg), QStringLiteral("登录成功"));
    EXPECT_TRUE(OpLogRows().isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.result() == QDialog::Accepted; }, 3000));
    EXPECT_EQ(GlobalConfig().ReadString(QStringLiteral("LOGIN.LAST_LOGIN_ID")),
              QStringLiteral("zhang"));
}

} // namespace
