#include "users/dlg_user_login.h"

#include "ui_dlg_user_login.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "data/dm.h"
#include "data/trans_query.h"
#include "users/dlg_change_passwd.h"
#include "users/win_rawinput.h"

#include <QTimer>

#include <utility>

namespace {

int gSuccessPauseMs = 500;

const QString kLastLoginKey = QStringLiteral("LOGIN.LAST_LOGIN_ID");
const QString kGreeting = QStringLiteral("请刷卡或输入登录名、密码");
const QString kLoginFailed = QStringLiteral("登录失败");

// Blanks and control characters at either end, as a scanner or a paste may leave them.
QString TrimLoginText(const QString& text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && text.at(begin).unicode() <= 0x20)
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

const QString kModuleName = QStringLiteral("纱衡通");

bool LoginFromLauncher(QString& loginId) {
    LogInfo(QStringLiteral("从QZPLT获取登录信息"));
    QString reply;
    const bool got = LauncherLink()->GetLoginID(reply);
    LogInfo(QStringLiteral("从QZPLT获取登录信息结果：%1")
                .arg(got ? QStringLiteral("成功") : QStringLiteral("失败")));
    if (got)
        loginId = reply;
    return got;
}

bool LoginFromCommandLine(QString& loginId) {
    QString user, password = HandedPassword();
    if (!SessionOption(QStringLiteral("user"), user) ||
        (password.isEmpty() && !SessionOption(QStringLiteral("password"), password)))
        return false;
    if (TOrgEmployee::CanLogin(fmDM().AppDB(), user, password, mpModule)) {
        loginId = user;
        return true;
    }
    LogError(QStringLiteral("命令行的登录参数错误：login_id=\"%1\"").arg(user));
    return false;
}

bool LoginByDialog(QString& loginId) {
    if (!fmDM().ConnectDatabasesOnNeed(false, true))
        return false;
    TdlgUserLogin dlg;
    for (;;) {
        if (!dlg.Execute())
            return false;
        if (dlg.Employee().HasPrivilege(mpModule)) {
            loginId = dlg.Employee().login_id;
            return true;
        }
        if (!MsgInfoOkCancel(QStringLiteral("对不起，您未被授权使用本模块。\r\n需要重新登录吗？")))
            return false;
    }
}

} // namespace

int TdlgUserLogin::SetSuccessPauseMs(int ms) {
    return std::exchange(gSuccessPauseMs, ms);
}

TdlgUserLogin::TdlgUserLogin(QWidget* parent) : QDialog(parent), ui(new Ui::TdlgUserLogin) {
    ui->setupUi(this);
    setFixedSize(406, 318);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowOpacity(235 / 255.0);
    // The prompt line keeps its room while hidden: the fields must not jump when it shows.
    QSizePolicy promptPolicy = ui->lbPrompt->sizePolicy();
    promptPolicy.setRetainSizeWhenHidden(true);
    ui->lbPrompt->setSizePolicy(promptPolicy);
    ui->lbPrompt->setVisible(false);
    // Until the prompt line first shows, the empty name field carries its hint.
    ui->leLoginID->setPlaceholderText(ui->lbPrompt->text());
    QPalette pal = ui->lbPrompt->palette();
    pal.setColor(QPalette::WindowText, kPromptGreen);
    ui->lbPrompt->setPalette(pal);

    connect(ui->leLoginID, &QLineEdit::editingFinished, this, &TdlgUserLogin::leLoginIDEditingDone);
    connect(ui->leLoginID, &QLineEdit::textEdited, this, &TdlgUserLogin::leLoginIDEdited);
    connect(ui->bbtOK, &QPushButton::clicked, this, &TdlgUserLogin::bbtOKClick);
    connect(ui->bbtCancel, &QPushButton::clicked, this, &QDialog::reject);

    cardReader_ = std::make_unique<TRawInputKeyboard>(
        GlobalConfig().CardReaderPath(), [this](const QString& cardNo) { CardNoRead(cardNo); });
    employee_ = std::make_unique<TOrgEmployee>(fmDM().AppDB());
}

TdlgUserLogin::~TdlgUserLogin() {
    // The window still closes after this body: the focus leaving the name field then must
    // not look the name up with the employee gone.
    disconnect(ui->leLoginID, nullptr, this, nullptr);
    cardReader_.reset(); // stops its thread before the dialog it reports to goes
    employee_.reset();
}

void TdlgUserLogin::reject() {
    if (!closing_)
        QDialog::reject();
}

void TdlgUserLogin::showEvent(QShowEvent* event) {
    closing_ = false;
    refusedName_.reset();
    QDialog::showEvent(event);
    if (ui->leLoginID->text().isEmpty()) {
        try {
            LoadLastLogin();
        } catch (const EDatabaseError& e) {
            MsgError(e.Message(), kErrorCaption);
        }
    } else {
        ui->leLoginID->setFocus();
        ShowPrompt(kGreeting, kPromptGreen);
    }
}

QString TdlgUserLogin::TrimmedLoginID() {
    const QString text = TrimLoginText(ui->leLoginID->text());
    if (text != ui->leLoginID->text())
        ui->leLoginID->setText(text);
    return text;
}

void TdlgUserLogin::leLoginIDEditingDone() {
    const QString text = TrimmedLoginID();
    if (text.isEmpty())
        return;
    if (employee_->Exists && text == employee_->login_id)
        return;
    try {
        if (employee_->LoadByLoginID(text)) {
            ui->leUserName->setText(employee_->emp_name);
            ui->leCardID->setText(employee_->card_no);
        } else {
            ui->leUserName->clear();
            ui->leCardID->clear();
        }
    } catch (const EDatabaseError& e) {
        MsgError(e.Message(), kErrorCaption);
    }
}

// A refusal read beside another name would pass for that name's: it goes once the operator
// changes the name it was given for.
void TdlgUserLogin::leLoginIDEdited(const QString& text) {
    if (!refusedName_ || closing_ || TrimLoginText(text) == *refusedName_)
        return;
    refusedName_.reset();
    ShowPrompt(kGreeting, kPromptGreen);
}

void TdlgUserLogin::bbtOKClick() {
    if (!closing_)
        FinishLogin(&TdlgUserLogin::CheckPasswordLogin);
}

void TdlgUserLogin::CardNoRead(const QString& cardNo) {
    if (closing_)
        return;
    ui->leCardID->setText(cardNo);
    ui->lePasswd->setText(QStringLiteral("**********"));
    ShowPrompt(QStringLiteral("正在验证卡号"), kPromptBlue);
    FinishLogin(&TdlgUserLogin::CheckCardLogin);
}

// A database failure during a check is shown rather than left to the event loop.
void TdlgUserLogin::FinishLogin(bool (TdlgUserLogin::*check)()) {
    bool ok = false;
    try {
        ok = (this->*check)();
    } catch (const EDatabaseError& e) {
        MsgError(e.Message(), kErrorCaption);
    }
    refusedName_.reset();
    if (!ok) {
        refusedName_ = TrimLoginText(ui->leLoginID->text());
        return;
    }
    // "登录成功" stays a moment; the event loop goes on meanwhile (scale, card reader).
    closing_ = true;
    auto finish = [this] {
        SaveLastLogin();
        closing_ = false;
        accept();
    };
    if (gSuccessPauseMs > 0)
        QTimer::singleShot(gSuccessPauseMs, this, finish);
    else
        finish();
}

void TdlgUserLogin::ShowPrompt(const QString& text, const QColor& color) {
    QPalette pal = ui->lbPrompt->palette();
    pal.setColor(QPalette::WindowText, color);
    ui->lbPrompt->setPalette(pal);
    ui->lbPrompt->setText(text);
    ui->lbPrompt->setVisible(true);
    if (isVisible())
        repaint();
}

void TdlgUserLogin::RefuseLogin(const QString& opOperator, const QString& opDesc) {
    WriteOpLog(nullptr, opOperator, fmDM().ClientIdentity(), kLoginFailed, opDesc);
}

void TdlgUserLogin::ShowSuccess() {
    ShowPrompt(QStringLiteral("登录成功"), kPromptGreen);
}

bool TdlgUserLogin::CheckPasswordLogin() {
    const QString loginId = TrimmedLoginID();
    if (loginId != employee_->login_id || !employee_->Exists)
        employee_->LoadByLoginID(loginId);
    if (!employee_->Exists) {
        ui->leUserName->clear();
        ui->leCardID->clear();
        ShowPrompt(QStringLiteral("登录名不存在"), kPromptRed);
        RefuseLogin(loginId, QStringLiteral("用户[%1]不存在").arg(loginId));
        return false;
    }
    ui->leUserName->setText(employee_->emp_name);
    ui->leCardID->setText(employee_->card_no);
    if (ui->lePasswd->text() != employee_->login_passwd) {
        ShowPrompt(QStringLiteral("密码错误"), kPromptRed);
        ui->lePasswd->selectAll();
        ui->lePasswd->setFocus();
        RefuseLogin(employee_->DisplayName(), QStringLiteral("密码错误"));
        return false;
    }
    if (RefuseIfBarred())
        return false;
    ShowSuccess();
    return true;
}

// Both login paths refuse people who have left or are barred, with the same prompt and row.
bool TdlgUserLogin::RefuseIfBarred() {
    if (employee_->left_flag) {
        ShowPrompt(QStringLiteral("此人已离职，被禁止登录"), kPromptRed);
        RefuseLogin(employee_->DisplayName(), QStringLiteral("用户已离职，被禁止登录"));
        return true;
    }
    if (employee_->login_forbidden) {
        ShowPrompt(QStringLiteral("用户已被禁止登录"), kPromptRed);
        RefuseLogin(employee_->DisplayName(), QStringLiteral("用户已被禁止登录"));
        return true;
    }
    return false;
}

bool TdlgUserLogin::CheckCardLogin() {
    const QString cardNo = ui->leCardID->text();
    if (!employee_->LoadByCardNo(cardNo)) {
        ui->leLoginID->clear();
        ui->leUserName->clear();
        ui->lePasswd->clear();
        ShowPrompt(QStringLiteral("此卡号没有被授权使用本软件"), kPromptRed);
        RefuseLogin(cardNo, QStringLiteral("未授权的卡号"));
        return false;
    }
    ui->leLoginID->setText(employee_->login_id);
    ui->leUserName->setText(employee_->emp_name);
    if (RefuseIfBarred())
        return false;
    ui->lePasswd->setEchoMode(QLineEdit::Normal);
    ui->lePasswd->setText(QStringLiteral("刷卡验证通过"));
    ShowSuccess();
    return true;
}

void TdlgUserLogin::LoadLastLogin() {
    const QString last = GlobalConfig().ReadString(kLastLoginKey);
    if (!last.isEmpty() && employee_->LoadByLoginID(last)) {
        ui->leLoginID->setText(employee_->login_id);
        ui->leUserName->setText(employee_->emp_name);
        ui->lePasswd->setFocus();
    } else {
        ui->leLoginID->clear();
        ui->leUserName->clear();
        ui->leLoginID->setFocus();
    }
    ui->leCardID->clear();
}

void TdlgUserLogin::SaveLastLogin() {
    GlobalConfig().WriteString(kLastLoginKey, employee_->login_id);
}

bool EnsureLogin(bool interactiveOnly) {
    if (CurrentSession())
        return true;
    QString loginId;
    bool found = false;
    if (!interactiveOnly) {
        if (LauncherLink() && LauncherLink()->IsActive())
            found = LoginFromLauncher(loginId);
        if (!found)
            found = LoginFromCommandLine(loginId);
    }
    if (!found)
        found = LoginByDialog(loginId);
    if (!found)
        return false;

    if (!fmDM().ConnectDatabasesOnNeed(false, true))
        return false;
    LogInfo(QStringLiteral("TUserSession.startSession"));
    TUserSession::startSession(fmDM().AppDB(), loginId);
    UserNotifier().PostLoggedIn();

    TOrgEmployee& emp = *CurrentSession()->Employee;
    if (!emp.HasPrivilege(mpModule)) {
        MsgInfo(QStringLiteral("对不起，您未被授权使用本模块。"));
        TUserSession::stopSession(QStringLiteral("用户[%1(%2)]没被授权使用模块：%3")
                                      .arg(QString::number(emp.emp_id), emp.emp_name, kModuleName));
        return false;
    }
    if (emp.login_passwd.isEmpty() &&
        MsgInfoOkCancel(QStringLiteral("您还没有设置登录密码，这样很不安全。\r\n现在设置密码吗？")))
        ChangePassword(emp);
    return true;
}
