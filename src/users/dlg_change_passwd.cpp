#include "users/dlg_change_passwd.h"

#include "ui_dlg_change_passwd.h"

#include "config/msg_dlg.h"
#include "data/trans_query.h"

TdlgChangePasswd::TdlgChangePasswd(TOrgEmployee& employee)
    : QDialog(nullptr), ui(new Ui::TdlgChangePasswd), Employee(employee) {
    ui->setupUi(this);
    setFixedSize(317, 219);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    connect(ui->bbtOK, &QPushButton::clicked, this, &TdlgChangePasswd::bbtOKClick);
    connect(ui->bbtCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TdlgChangePasswd::~TdlgChangePasswd() = default;

void TdlgChangePasswd::bbtOKClick() {
    if (ui->leOldPasswd->text() != Employee.login_passwd) {
        ShowInputError(QStringLiteral("原密码输入错误"), ui->leOldPasswd);
        return;
    }
    if (ui->leNewPasswd->text() != ui->leNewPasswd2->text()) {
        ShowInputError(QStringLiteral("两次输入的新密码不一致"), ui->leNewPasswd);
        return;
    }
    try {
        Employee.SetPassword(ui->leNewPasswd->text());
    } catch (const EDatabaseError& e) {
        MsgError(e.Message(), kErrorCaption);
        return;
    }
    accept();
}

void TdlgChangePasswd::ShowInputError(const QString& text, QLineEdit* box) {
    MsgError(text, kErrorCaption);
    box->selectAll();
    box->setFocus();
}

bool ChangePassword(TOrgEmployee& employee) {
    TdlgChangePasswd dlg(employee);
    const bool ok = dlg.exec() == QDialog::Accepted;
    if (ok) {
        TMsgBox box;
        box.Kind = TMsgKind::Information;
        box.Text = QStringLiteral("密码修改成功");
        box.Caption = QStringLiteral("提示");
        MessageBox(box);
    }
    return ok;
}
