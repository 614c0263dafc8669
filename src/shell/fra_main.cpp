/*
 * Turns the registered functions into navigator buttons and runs the one function frame that is
 * open. Entries are gathered in a program-wide list that the constructor reads once, so they must
 * be registered before the navigator is made. A click on a function button asks the current frame
 * to leave, then has the button's frame class supply the next one and activates it. The two
 * product groups are laid out by the event filter whenever ExpandGroup changes their heights. The
 * housekeeping buttons pass their work to the upgrade actions, the shortcuts and the user
 * notifier, and turn the errors they catch into messages.
 */
#include "shell/fra_main.h"

#include "ui_fra_main.h"

#include "config/application_ui.h"
#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "config/utils.h"
#include "data/dm.h"
#include "scale/comm_settings_dlg.h"
#include "shell/desktop_shortcuts.h"
#include "users/dlg_change_passwd.h"
#include "users/user_session.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <utility>

namespace {

// A static inside the function is constructed at the first call, so entries can be registered at
// any point of the program's start.
std::vector<TFunctionEntry>& Functions() {
    static std::vector<TFunctionEntry> functions;
    return functions;
}

// Not owned: whoever installs the actions must keep them alive until they are replaced or set to
// null.
TUpgradeActions* gUpgrade = nullptr;

constexpr int kGroupStepMs = 3;

const QString kToolbarStyle =
    QStringLiteral("#Panel1 { background: rgb(12, 36, 84); } QToolButton { color: lime; } "
                   "QToolButton:disabled { color: rgb(140, 160, 140); }");

} // namespace

void RegisterFunctionFrame(const TFunctionEntry& entry) {
    auto& functions = Functions();
    // The old entry is erased rather than overwritten, so a replacement moves to the end of the
    // list. That matters only between entries of equal Place and Order, which keep their order of
    // registration.
    std::erase_if(functions, [&](const TFunctionEntry& e) { return e.Button == entry.Button; });
    functions.push_back(entry);
}

void ClearFunctionFrames() {
    Functions().clear();
}

std::vector<TFunctionEntry> RegisteredFunctions() {
    std::vector<TFunctionEntry> functions = Functions();
    std::stable_sort(functions.begin(), functions.end(),
                     [](const TFunctionEntry& a, const TFunctionEntry& b) {
                         // Place decides first, in the order the enum declares it, then Order:
                         // (WL, 2) comes before (LCY, 1).
                         return std::pair(a.Place, a.Order) < std::pair(b.Place, b.Order);
                     });
    return functions;
}

TUpgradeActions* SetUpgradeActions(TUpgradeActions* actions) {
    return std::exchange(gUpgrade, actions);
}

static void InitShellImages() {
    Q_INIT_RESOURCE(shell_images);
}

TfrmMain::TfrmMain(QWidget* mainWindow) : QFrame(mainWindow), ui(new Ui::TfrmMain) {
    InitShellImages();
    ui->setupUi(this);
    // Loads func00.png to func14.png; the number is padded to two digits, so 7 gives func07.png.
    // The list must be full before AddFunctionButton hands it to the buttons.
    for (int i = 0; i < 15; ++i)
        imlFunctionBtns << QIcon(
            QStringLiteral(":/shell/images/func%1.png").arg(i, 2, 10, QChar(u'0')));
    // Position 0 is the "off" picture and 1 the "on" picture; the button's imageIndex property
    // uses the same numbers.
    imlModuleBtns << QIcon(QStringLiteral(":/shell/images/tool_autostart_off.png"))
                  << QIcon(QStringLiteral(":/shell/images/tool_autostart_on.png"));
    // Made before the navigator's font and style sheets are set, which they take like the
    // form's own buttons.
    for (const TFunctionEntry& entry : RegisteredFunctions())
        if (entry.Frame)
            AddFunctionButton(entry);
    QFont f = font();
    f.setPixelSize(16);
    setFont(f);
    ui->Panel1->setStyleSheet(kToolbarStyle);
    // A function button on the dark panel writes light, pressed (light face) dark.
    ui->pnFuncBtns->setStyleSheet(
        QStringLiteral("#pnFuncBtns { background: rgb(12, 36, 84); }"
                       "#pnFuncBtns QToolButton { color: white; }"
                       "#pnFuncBtns QToolButton:checked { color: black; }"));
    // The picture is painted rather than given by a style sheet: a style sheet would stop the
    // frames' palette (light letters) from reaching their controls.
    background_ = QPixmap(QStringLiteral(":/shell/images/background.png"));
    ui->pnSubFrameArea->installEventFilter(this);
    // The hover shade stays close to the group's colour, so the caption stays readable
    // under the mouse (the style's own hover colour is nearly white).
    ui->pnWLBtnGroup->setStyleSheet(
        QStringLiteral("#pnWLBtnGroup { background: rgb(0, 0, 205); }"
                       "#pnWLBtnGroup QToolButton { color: white; }"
                       "#pnWLBtnGroup QToolButton:checked { color: black; }"
                       "#pnWLBtnGroup QToolButton:hover { background: rgb(45, 45, 235); "
                       "border: none; }"));
    ui->pnLCYBtnGroup->setStyleSheet(
        QStringLiteral("#pnLCYBtnGroup { background: rgb(231, 223, 158); }"
                       "#pnLCYBtnGroup QToolButton { color: black; }"
                       "#pnLCYBtnGroup QToolButton:hover { background: rgb(242, 236, 190); "
                       "border: none; }"));

    CurrentFrame_ = nullptr;
    // Must be read before the setFixedHeight calls below, which overwrite the maximum height that
    // the form gives the group. It is the height of an open group, for both groups.
    GroupHeight_ = ui->pnWLBtnGroup->maximumHeight();
    // Installed before the heights change, so that the first resize already goes through
    // LayOutGroup.
    for (QFrame* group : {ui->pnWLBtnGroup, ui->pnLCYBtnGroup})
        group->installEventFilter(this);
    // Both groups start collapsed to their headers.
    ui->pnWLBtnGroup->setFixedHeight(ui->sbtWL->height());
    ui->pnLCYBtnGroup->setFixedHeight(ui->sbtLCY->height());

    const bool upgrade = gUpgrade != nullptr;
    // The upload needs both installed actions and the exact argument "admin" on the process's own
    // command line.
    ui->sbtUpload->setVisible(upgrade &&
                              QCoreApplication::arguments().contains(QStringLiteral("admin")));
    ui->sbtUpgradeSelf->setVisible(false);
    ui->sbtCheckNewVersion->setVisible(upgrade);
    // Password and logout stay disabled until the main window passes a login on through
    // UserLoggedIn.
    ui->sbtChangePasswd->setEnabled(false);
    ui->sbtLogout->setEnabled(false);
    ui->sbtAutoStart->setIcon(imlModuleBtns.at(AutoStartShortcutExists() ? 1 : 0));
    // sbtAutoStartClick takes the current state from this property and does not look for the entry
    // again, so picture and property must be changed together.
    ui->sbtAutoStart->setProperty("imageIndex", AutoStartShortcutExists() ? 1 : 0);

    connect(ui->sbtWL, &QAbstractButton::clicked, this, &TfrmMain::sbtWLClick);
    connect(ui->sbtLCY, &QAbstractButton::clicked, this, &TfrmMain::sbtLCYClick);
    connect(ui->sbtLogout, &QAbstractButton::clicked, this, &TfrmMain::sbtLogoutClick);
    connect(ui->sbtSettings, &QAbstractButton::clicked, this, &TfrmMain::sbtSettingsClick);
    connect(ui->sbtChangePasswd, &QAbstractButton::clicked, this, &TfrmMain::sbtChangePasswdClick);
    connect(ui->sbtCheckNewVersion, &QAbstractButton::clicked, this,
            &TfrmMain::sbtCheckNewVersionClick);
    connect(ui->sbtUpgradeSelf, &QAbstractButton::clicked, this, &TfrmMain::sbtUpgradeSelfClick);
    connect(ui->sbtAutoStart, &QAbstractButton::clicked, this, &TfrmMain::sbtAutoStartClick);
    connect(ui->sbtCreateDesktopShortcut, &QAbstractButton::clicked, this,
            &TfrmMain::sbtCreateDesktopShortcutClick);
    connect(ui->sbtUpload, &QAbstractButton::clicked, this, &TfrmMain::sbtUploadClick);
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::AddFunctionButton(const TFunctionEntry& entry) {
    // Top buttons go above the WL group, group buttons above their group's closing spacer.
    QBoxLayout* layout = ui->pnFuncBtnsLayout;
    // Inserting at the WL group's index pushes the group down by one, so sorted entries end up in
    // sorted order: with the group at 2, the first button takes 2 and the next one 3.
    int at = layout->indexOf(ui->pnWLBtnGroup);
    if (entry.Place != TFunctionPlace::Top) {
        layout = entry.Place == TFunctionPlace::WL ? ui->Panel4Layout : ui->Panel5Layout;
        // The last item of the group's layout is its closing spacer; each new button goes just
        // before it, below the earlier ones.
        at = layout->count() - 1;
    }
    auto* button = new TNavButton(layout->parentWidget());
    button->setObjectName(entry.Button);
    button->setText(entry.Text);
    // Minimum and maximum are equal, so the layout cannot stretch a button: 118 by 108 pixels, or
    // 118 by 64 when compact.
    const QSize size(118, entry.Compact ? 64 : 108);
    button->setMinimumSize(size);
    button->setMaximumSize(size);
    button->setIconSize(entry.Compact ? QSize(54, 36) : QSize(108, 72));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setAutoRaise(true);
    button->SetImageList(&imlFunctionBtns);
    button->SetImageIndex(entry.Image);
    layout->insertWidget(at, button);
    // FunctionBtnClick finds the frame class by the button's pointer, not by its name.
    frameClasses_.insert(button, entry.Frame);
    connect(button, &QAbstractButton::clicked, this, [this, button] { FunctionBtnClick(button); });
}

// Null when the navigator has no such button.
TNavButton* TfrmMain::ButtonOf(const QString& name) const {
    return findChild<TNavButton*>(name);
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui->pnSubFrameArea) {
        // Scaled once per size: every reading repaints part of the area.
        if (event->type() == QEvent::Resize)
            scaledBackground_ = background_.scaled(ui->pnSubFrameArea->size(),
                                                   Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        else if (event->type() == QEvent::Paint)
            QPainter(ui->pnSubFrameArea).drawPixmap(0, 0, scaledBackground_);
        // The base filter returns false, so the area still handles the event itself after the
        // picture has been drawn.
        return QFrame::eventFilter(watched, event);
    }
    // Besides the content area the constructor installs this filter on the two groups only, and
    // both are QFrames, which makes the cast valid.
    if (event->type() == QEvent::Resize)
        LayOutGroup(static_cast<QFrame*>(watched));
    return QFrame::eventFilter(watched, event);
}

// The header stays at its edge (top for the WL group, bottom for the LCY group) and the
// function buttons take what is left, so a collapsed group shows only its header.
void TfrmMain::LayOutGroup(QFrame* group) {
    // Example with a height of 300 and a header of 40: the WL header is at 0 with its panel from
    // 40 to 300, the LCY panel runs from 0 to 260 with its header at 260. The lower bound of 0
    // covers a group that is shorter than its header.
    const int w = group->width();
    const int h = group->height();
    if (group == ui->pnWLBtnGroup) {
        ui->sbtWL->setGeometry(0, 0, w, ui->sbtWL->height());
        ui->Panel4->setGeometry(0, ui->sbtWL->height(), w, qMax(0, h - ui->sbtWL->height()));
    } else {
        const int header = ui->sbtLCY->height();
        ui->sbtLCY->setGeometry(0, qMax(0, h - header), w, header);
        ui->Panel5->setGeometry(0, 0, w, qMax(0, h - header));
    }
}

void TfrmMain::FunctionBtnClick(TNavButton* button) {
    // A frame that answers false stays open, and the click has no further effect. The old frame is
    // left before the next one is fetched, so two are not active at once.
    if (CurrentFrame_ && !CurrentFrame_->SetState(0))
        return;
    TFrameClass frameClass = frameClasses_.value(button);
    if (!frameClass)
        return;
    CurrentFrame_ = frameClass(ui->pnSubFrameArea, button);
    CurrentFrame_->SetState(1);
}

void TfrmMain::ExpandGroup(QFrame* open, QAbstractButton* openHeader, QFrame* close,
                           QAbstractButton* closeHeader) {
    // Steps of 20 pixels, one every couple of milliseconds, as an animation of the event
    // loop: the scale and the card reader go on meanwhile.
    if (groupAnimation_)
        groupAnimation_->stop(); // this one goes on from where the groups are
    const int openFrom = open->height();
    const int closeFrom = close->height();
    // Rounded up so that the steps end less than 20 pixels short of the full height, and finish
    // sets the rest. With a full height of 500 and a start of 40: 459 / 20 = 22 steps, which reach
    // 480. From 480 upwards there are no steps, and finish runs at once.
    const int steps = qMax(0, (GroupHeight_ - 20 - openFrom + 19) / 20);
    auto finish = [this, open, close, closeHeader] {
        close->setFixedHeight(closeHeader->height());
        open->setFixedHeight(GroupHeight_);
    };
    if (steps == 0) {
        finish();
        return;
    }
    auto* animation = new QVariantAnimation(this);
    // A QPointer: it becomes null when the finished animation deletes itself, so the next call
    // does not touch a dead object.
    groupAnimation_ = animation;
    animation->setStartValue(0);
    animation->setEndValue(steps);
    animation->setDuration(steps * kGroupStepMs);
    connect(animation, &QVariantAnimation::valueChanged, this,
            [open, close, closeHeader, openFrom, closeFrom](const QVariant& value) {
                // Heights are computed from the starting heights and the step number, not added
                // up, so steps skipped by a busy event loop do no harm. The closing group stops at
                // its header's height.
                const int step = value.toInt();
                close->setFixedHeight(qMax(closeHeader->height(), closeFrom - 20 * step));
                open->setFixedHeight(openFrom + 20 * step);
            });
    connect(animation, &QVariantAnimation::finished, this, finish);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void TfrmMain::sbtWLClick() {
    ExpandGroup(ui->pnWLBtnGroup, ui->sbtWL, ui->pnLCYBtnGroup, ui->sbtLCY);
}

void TfrmMain::sbtLCYClick() {
    ExpandGroup(ui->pnLCYBtnGroup, ui->sbtLCY, ui->pnWLBtnGroup, ui->sbtWL);
}

void TfrmMain::UserLoggedIn() {
    ui->sbtChangePasswd->setEnabled(true);
    ui->sbtLogout->setEnabled(true);
}

void TfrmMain::sbtLogoutClick() {
    if (CurrentFrame_)
        CurrentFrame_->SetState(0); // the logout goes on even when the frame stays
    ui->sbtChangePasswd->setEnabled(false);
    ui->sbtLogout->setEnabled(false);
    // The session is not ended here but in TfmMain::UserLogout, which listens to the notifier.
    UserNotifier().PostLogout();
}

void TfrmMain::sbtSettingsClick() {
    // The current frame's devices are closed while the settings are edited. ECommError is caught
    // in between, so the devices are opened again after a failure as well as after an edit.
    if (CurrentFrame_)
        CurrentFrame_->CloseDevices();
    try {
        TCommParams params;
        params.LoadOrDefault();
        EditCommParams(params);
    } catch (const ECommError& e) {
        MsgError(e.Message());
    }
    if (CurrentFrame_)
        CurrentFrame_->OpenDevices();
}

void TfrmMain::sbtChangePasswdClick() {
    // Without a session there is no employee whose password could change, and the click does
    // nothing.
    if (TUserSession* session = CurrentSession())
        ChangePassword(*session->Employee);
}

bool TfrmMain::AppDBReady() {
    return fmDM().ConnectDatabasesOnNeed(false, false);
}

void TfrmMain::sbtCheckNewVersionClick() {
    if (!gUpgrade || !AppDBReady())
        return;
    if (!gUpgrade->StoredVersionIsNewer(fmDM().AppDB())) {
        MsgInfo(QStringLiteral("已经是最新版本，不需要升级"));
        return;
    }
    if (!MsgConfirm(QStringLiteral("发现新版本，现在升级吗？")))
        return;
    // Only a visible frame is asked whether it can be left; with no frame or a hidden one the
    // upgrade starts directly.
    if (!CurrentFrame_ || !CurrentFrame_->isVisible() || CurrentFrame_->CanLeave())
        gUpgrade->StartUpgrade(fmDM().AppDB());
}

void TfrmMain::sbtUpgradeSelfClick() {
    // Unlike the version check, this neither compares versions nor asks for confirmation.
    if (gUpgrade && AppDBReady())
        gUpgrade->ReinstallSelf(fmDM().AppDB());
}

void TfrmMain::sbtUploadClick() {
    if (!gUpgrade || !AppDBReady())
        return;
    try {
        // Lives only inside the try block, so the wait cursor is gone before either message box
        // opens.
        TWaitCursor cursor;
        gUpgrade->RegisterAndUpload(fmDM().AppDB());
    } catch (const EAppError& e) {
        MsgError(e.Message());
        return;
    }
    // Hidden only after a success; after a failure the button stays for another attempt.
    ui->sbtUpload->setVisible(false);
    MsgInfo(QStringLiteral("上传成功"));
}

void TfrmMain::sbtAutoStartClick() {
    const bool on = ui->sbtAutoStart->property("imageIndex").toInt() == 1;
    try {
        if (on)
            RemoveAutoStartShortcut();
        else
            CreateAutoStartShortcut();
    } catch (const EShortcut& e) {
        MsgError(e.Message());
        return;
    }
    // Reached only when the entry was really created or removed; after an EShortcut the button
    // keeps showing the old state.
    ui->sbtAutoStart->setProperty("imageIndex", on ? 0 : 1);
    ui->sbtAutoStart->setIcon(imlModuleBtns.at(on ? 0 : 1));
}

void TfrmMain::sbtCreateDesktopShortcutClick() {
    try {
        CreateDesktopShortcut();
    } catch (const EShortcut& e) {
        MsgError(e.Message());
        return;
    }
    MsgInfo(kShortcutCreatedText);
}
