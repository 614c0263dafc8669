/*
 * Takes the window from its welcome screen to the navigator and ends the session with it. The
 * first show queues MainShown, which hides the welcome widgets and creates the navigator; a
 * successful click on the login button ends in the same two calls. Session events arrive through
 * the user notifier and launcher requests through the pipe handler set in the constructor. A
 * logout and the destructor both end the session through StopSession, which logs a database
 * failure instead of letting it out.
 */
#include "shell/fm_main.h"

#include "ui_fm_main.h"

#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "data/trans_query.h"
#include "shell/fra_main.h"
#include "shell/pipes_manager.h"
#include "users/dlg_user_login.h"
#include "users/user_session.h"

#include <QCoreApplication>
#include <QLocale>

#include <utility>

namespace {

QStringList gArguments;

// An empty override counts as none, so SetArguments with an empty list brings the process's own
// command line back.
QStringList Arguments() {
    return gArguments.isEmpty() ? QCoreApplication::arguments() : gArguments;
}

// Only the prefix counts: "--upgraded=" with nothing behind it is a match, a bare "--upgraded" is
// not.
bool HasUpgradedOption() {
    for (const QString& arg : Arguments())
        if (arg.startsWith(QStringLiteral("--upgraded=")))
            return true;
    return false;
}

QFont KaiFont(int pixels) {
    QFont f;
    f.setFamilies({QStringLiteral("楷体"), QStringLiteral("KaiTi"), QStringLiteral("AR PL UKai CN"),
                   QStringLiteral("WenQuanYi Micro Hei")});
    f.setPixelSize(pixels);
    return f;
}

// A failed session end is told, not thrown through the event loop or a destructor.
void StopSession(const QString& reason) {
    try {
        TUserSession::stopSession(reason);
    } catch (const EDatabaseError& e) {
        LogError(QStringLiteral("结束登录会话失败：%1").arg(e.Message()));
    }
}

} // namespace

QStringList TfmMain::SetArguments(const QStringList& arguments) {
    return std::exchange(gArguments, arguments);
}

// Q_INIT_RESOURCE must not be used inside a namespace, hence a static function outside the
// anonymous one.
static void InitShellImages() {
    Q_INIT_RESOURCE(shell_images);
}

TfmMain::TfmMain(QWidget* parent) : QWidget(parent), ui(new Ui::TfmMain) {
    InitShellImages();
    ui->setupUi(this);
    QFont f = font();
    f.setPixelSize(16);
    setFont(f);

    LogInfo(QStringLiteral("程序启动"));
    const QString os = QString::fromUtf8(TARGET_OS);
    const QString version = QString::fromUtf8(BUILD_VERSION);
    setWindowTitle(QStringLiteral("%1[版本：%2@%3]").arg(kProgramTitle, os, version));
    ui->lbModuleName->setText(kProgramTitle);
    ui->lbModuleName->setFont(KaiFont(96));
    ui->lbModuleName->setStyleSheet(QStringLiteral("color: yellow;"));
    ui->lbModuleVersion->setText(QStringLiteral("版本：%1@%2").arg(os, version));
    ui->lbModuleVersion->setFont(KaiFont(32));
    ui->lbModuleVersion->setStyleSheet(QStringLiteral("color: yellow;"));
    ui->sbtLogin->setStyleSheet(QStringLiteral("QToolButton { color: lime; }"));
    PipesManager().SetOnMessage([this](const QString& text) { OnPipeMessage(text); });

    connect(ui->sbtLogin, &QAbstractButton::clicked, this, &TfmMain::sbtLoginClick);
    connect(&UserNotifier(), &TUserNotifier::UserLoggedIn, this, [this] {
        if (Navigator_)
            Navigator_->UserLoggedIn();
    });
    connect(&UserNotifier(), &TUserNotifier::UserLogout, this, &TfmMain::UserLogout);
}

TfmMain::~TfmMain() {
    // The handler captures this window, so it is taken away before anything is torn down.
    PipesManager().SetOnMessage(nullptr);
    StopSession(kLogoutUserExit);
    LogInfo(QStringLiteral("程序退出"));
    // The navigator's frames go before the window's own widgets.
    delete Navigator_;
}

void TfmMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events come again, for instance after a hide; only the first one may maximize the
    // window and start the navigator.
    if (shownPosted_)
        return;
    shownPosted_ = true;
    setWindowState(windowState() | Qt::WindowMaximized);
    // Queued, so that MainShown, which may open a message box, runs after the show event has been
    // handled.
    QMetaObject::invokeMethod(this, &TfmMain::MainShown, Qt::QueuedConnection);
}

void TfmMain::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No layout does this work: the labels keep their height and y and take the full width, and
    // the login button stays 16 pixels from the right edge. With a width of 1000 and a button of
    // 100 its x is 884.
    const int w = width();
    ui->imgBackground->setGeometry(rect());
    ui->lbModuleName->setGeometry(0, ui->lbModuleName->y(), w, ui->lbModuleName->height());
    ui->lbModuleVersion->setGeometry(0, ui->lbModuleVersion->y(), w, ui->lbModuleVersion->height());
    ui->sbtLogin->move(w - ui->sbtLogin->width() - 16, ui->sbtLogin->y());
    if (Navigator_)
        Navigator_->setGeometry(rect());
}

void TfmMain::MainShown() {
    if (HasUpgradedOption())
        MsgInfo(kUpgradedText);
    HideWelcome();
    ShowNavigator();
}

void TfmMain::sbtLoginClick() {
    if (EnsureLogin(true)) {
        HideWelcome();
        ShowNavigator();
    }
}

void TfmMain::OnPipeMessage(const QString& text) {
    if (text != kMsgBringToFront)
        return;
    // Clears only the minimized bit and adds the maximized one; other state bits stay as they are.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
    show();
    raise();
    activateWindow();
}

void TfmMain::HideWelcome() {
    for (QWidget* w :
         {static_cast<QWidget*>(ui->imgCorp), static_cast<QWidget*>(ui->lbModuleName),
          static_cast<QWidget*>(ui->lbModuleVersion), static_cast<QWidget*>(ui->sbtLogin)})
        w->setVisible(false);
}

void TfmMain::ShowNavigator() {
    // Both MainShown and the login button come here; the second call keeps the existing navigator
    // and emits no signal.
    if (Navigator_)
        return;
    Navigator_ = new TfrmMain(this);
    Navigator_->setGeometry(rect());
    Navigator_->show();
    emit NavigatorShown();
}

void TfmMain::UserLogout() {
    // The session is ended before the message is shown, so it does not stay open until the user
    // answers.
    StopSession(kLogoutUserLogout);
    MsgInfo(kLoggedOutText);
}
