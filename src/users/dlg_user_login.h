// The login dialog: a swipe of the ID card, or login name and password. It decides whether
// the person may log in at all and writes every refusal to the audit trail; the module
// privilege is checked by the caller (EnsureLogin).
#pragma once

#include "users/user_session.h"

#include <QColor>
#include <QDialog>

#include <memory>

class TRawInputKeyboard;

namespace Ui {
class TdlgUserLogin;
}

inline const QColor kPromptGreen(0, 128, 0);
inline const QColor kPromptRed(255, 0, 0);
inline const QColor kPromptBlue(0, 0, 255);

class TdlgUserLogin : public QDialog, public TLoginDialog {
    Q_OBJECT
public:
    explicit TdlgUserLogin(QWidget* parent = nullptr);
    ~TdlgUserLogin() override;

    bool Execute() override { return exec() == QDialog::Accepted; }
    TOrgEmployee& Employee() override { return *employee_; }
    TRawInputKeyboard* CardReader() const { return cardReader_.get(); }

    bool CheckPasswordLogin();
    bool CheckCardLogin();
    void CardNoRead(const QString& cardNo);
    void ShowPrompt(const QString& text, const QColor& color);
    void LoadLastLogin();
    void SaveLastLogin();

    // How long "登录成功" stays before the dialog closes.
    static void SetSuccessPauseMs(int ms);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void leLoginIDEditingDone();
    void bbtOKClick();
    void FinishLogin(bool (TdlgUserLogin::*check)());
    bool RefuseIfBarred();
    QString TrimmedLoginID();
    void RefuseLogin(const QString& opOperator, const QString& opDesc);
    void PauseOnSuccess();

    Ui::TdlgUserLogin* ui;
    std::unique_ptr<TRawInputKeyboard> cardReader_;
    std::unique_ptr<TOrgEmployee> employee_;
};

// Makes EnsureLogin use this dialog and the password change dialog.
void InstallUserDialogs();
