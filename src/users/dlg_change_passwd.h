// A logged-in employee changes the login password.
#pragma once

#include "users/org_employees.h"

#include <QDialog>

#include <memory>

class QLineEdit;

namespace Ui {
class TdlgChangePasswd;
}

class TdlgChangePasswd : public QDialog {
    Q_OBJECT
public:
    explicit TdlgChangePasswd(TOrgEmployee& employee); // not owned
    ~TdlgChangePasswd() override;

private:
    void bbtOKClick();
    void ShowInputError(const QString& text, QLineEdit* box);

    std::unique_ptr<Ui::TdlgChangePasswd> ui;
    TOrgEmployee& Employee;
};

// Runs the dialog; on OK confirms with "密码修改成功". True when the password was changed.
bool ChangePassword(TOrgEmployee& employee);
