#include "users/dlg_change_passwd.h"

#include "data/dm.h"

#include "users_test_support.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

class ChangePasswd : public TUsersDbTest {
protected:
    // Runs ChangePassword; `act` gets the modal dialog once it is up.
    bool Run(TOrgEmployee& employee, std::function<void(QWidget&)> act) {
        bool acted = false;
        QTimer::singleShot(0, [&] {
            QWidget* dlg = QApplication::activeModalWidget();
            if (!dlg) {
                ADD_FAILURE() << "no modal dialog";
                return;
            }
            acted = true;
            act(*dlg);
        });
        const bool result = ChangePassword(employee);
        EXPECT_TRUE(acted);
        return result;
    }
    static void Fill(QWidget& dlg, const QString& oldPw, const QString& pw1, const QString& pw2) {
        dlg.findChild<QLineEdit*>(QStringLiteral("leOldPasswd"))->setText(oldPw);
        dlg.findChild<QLineEdit*>(QStringLiteral("leNewPasswd"))->setText(pw1);
        dlg.findChild<QLineEdit*>(QStringLiteral("leNewPasswd2"))->setText(pw2);
    }
    static void Click(QWidget& dlg, const char* button) {
        QTest::mouseClick(dlg.findChild<QPushButton*>(QString::fromLatin1(button)), Qt::LeftButton);
    }
    QString StoredPassword(int empId) {
        return Scalar(QStringLiteral("select login_passwd from org_employees where emp_id=%1")
                          .arg(empId))
            .toString();
    }
};

TEST_F(ChangePasswd, RefusalsChangeNothingAndSelectTheBox) {
    TOrgEmployee zhang(fmDM().AppDB(), QStringLiteral("zhang"));
    struct Case {
        const char* oldPw;
        const char* pw1;
        const char* pw2;
        const char* text;
        const char* box;
    } cases[] = {
        {"PW1", "n", "n", "原密码输入错误", "leOldPasswd"},
        {"pw1 ", "n", "n", "原密码输入错误", "leOldPasswd"},
        {"pw1", "new1", "new2", "两次输入的新密码不一致", "leNewPasswd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Responder.Boxes.clear();
        const bool changed = Run(zhang, [&](QWidget& dlg) {
            Fill(dlg, QString::fromUtf8(c.oldPw), QString::fromUtf8(c.pw1),
                 QString::fromUtf8(c.pw2));
            Click(dlg, "bbtOK");
            EXPECT_TRUE(dlg.isVisible());
            QLineEdit* box = dlg.findChild<QLineEdit*>(QString::fromLatin1(c.box));
            EXPECT_EQ(box->selectedText(), box->text());
            EXPECT_EQ(dlg.focusWidget(), box);
            Click(dlg, "bbtCancel");
        });
        EXPECT_FALSE(changed);
        ASSERT_EQ(Responder.Boxes.size(), 1u);
        EXPECT_EQ(Responder.Boxes[0].Kind, TMsgKind::Error);
        EXPECT_EQ(Responder.Boxes[0].Caption, QStringLiteral("错误"));
        EXPECT_EQ(Responder.Boxes[0].Text, QString::fromUtf8(c.text));
    }
    EXPECT_EQ(StoredPassword(1), QStringLiteral("pw1"));
    EXPECT_EQ(zhang.login_passwd, QStringLiteral("pw1"));
}

TEST_F(ChangePasswd, ANewPasswordIsStoredAsTypedAndConfirmed) {
    TOrgEmployee zhang(fmDM().AppDB(), QStringLiteral("zhang"));
    const QString secret = QStringLiteral(" 新密码 9 ");
    EXPECT_TRUE(Run(zhang, [&](QWidget& dlg) {
        EXPECT_EQ(dlg.windowTitle(), QStringLiteral("修改密码"));
        Fill(dlg, QStringLiteral("pw1"), secret, secret);
        Click(dlg, "bbtOK");
    }));
    EXPECT_EQ(StoredPassword(1), secret);
    EXPECT_EQ(zhang.login_passwd, secret);
    ASSERT_EQ(Responder.Boxes.size(), 1u);
    EXPECT_EQ(Responder.Boxes[0].Kind, TMsgKind::Information);
    EXPECT_EQ(Responder.Boxes[0].Caption, QStringLiteral("提示"));
    EXPECT_EQ(Responder.Boxes[0].Text, QStringLiteral("密码修改成功"));
    EXPECT_FALSE(LogText().contains(secret));

    // Someone without a password passes with an empty old box; empty new ones keep it empty.
    TOrgEmployee li(fmDM().AppDB(), QStringLiteral("li"));
    EXPECT_TRUE(Run(li, [&](QWidget& dlg) {
        Fill(dlg, QString(), QString(), QString());
        Click(dlg, "bbtOK");
    }));
    EXPECT_EQ(StoredPassword(2), QString());

    // Cancel and closing the window change nothing and confirm nothing.
    Responder.Boxes.clear();
    EXPECT_FALSE(Run(zhang, [&](QWidget& dlg) {
        Fill(dlg, secret, QStringLiteral("a"), QStringLiteral("a"));
        Click(dlg, "bbtCancel");
    }));
    EXPECT_FALSE(Run(zhang, [&](QWidget& dlg) {
        Fill(dlg, secret, QStringLiteral("a"), QStringLiteral("a"));
        dlg.close();
    }));
    EXPECT_TRUE(Responder.Boxes.empty());
    EXPECT_EQ(StoredPassword(1), secret);
}

} // namespace
