// The login dialog: a swipe of the ID card, or login name and password. It decides whether
// the person may log in at all and writes every refusal to the audit trail; the module
// privilege is checked by EnsureLogin, the flow that asks for a login when a screen needs one.
#pragma once

#include "users/user_session.h"

#include <QColor>
#include <QDialog>

#include <memory>
#include <optional>

class TRawInputKeyboard;

namespace Ui {
class TdlgUserLogin;
}

inline const QColor kPromptGreen(0, 128, 0);
inline const QColor kPromptRed(255, 0, 0);
inline const QColor kPromptBlue(0, 0, 255);

class TdlgUserLogin : public QDialog {
    Q_OBJECT
public:
    explicit TdlgUserLogin(QWidget* parent = nullptr);
    ~TdlgUserLogin() override;

    bool Execute() { return exec() == QDialog::Accepted; } // modal; true on OK
    TOrgEmployee& Employee() { return *employee_; }        // the person the dialog accepted
    TRawInputKeyboard* CardReader() const { return cardReader_.get(); }

    bool CheckPasswordLogin();
    bool CheckCardLogin();
    void CardNoRead(const QString& cardNo);
    void ShowPrompt(const QString& text, const QColor& color);
    void LoadLastLogin();
    void SaveLastLogin();

    // How long "登录成功" stays before the dialog closes; returns the old value.
    static int SetSuccessPauseMs(int ms);

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void leLoginIDEditingDone();
    void leLoginIDEdited(const QString& text);
    void bbtOKClick();
    void FinishLogin(bool (TdlgUserLogin::*check)());
    bool RefuseIfBarred();
    QString TrimmedLoginID();
    void RefuseLogin(const QString& opOperator, const QString& opDesc);
    void ShowSuccess();

    std::unique_ptr<Ui::TdlgUserLogin> ui;
    std::unique_ptr<TRawInputKeyboard> cardReader_;
    std::unique_ptr<TOrgEmployee> employee_;
    bool closing_ = false; // "登录成功" is on screen: the dialog takes no more input
    std::optional<QString> refusedName_; // the prompt shows the refusal of this login name
};

// True when a session exists at the end and its user may use the module. Sources in order:
// the launcher, the command line (--user= / --password=), the login dialog; with
// interactiveOnly only the dialog.
bool EnsureLogin(bool interactiveOnly);
