// The function navigator that fills the main window: a toolbar for the program's
// housekeeping, the function buttons grouped by product family, and the content area that
// shows one function frame at a time.
#pragma once

#include "frames/fra_function_base.h"

#include <QFrame>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QSqlDatabase>

#include <memory>
#include <vector>

class QAbstractButton;
class QVariantAnimation;

namespace Ui {
class TfrmMain;
}

// Where a function's button sits in the navigator: above the product groups, in the
// warp-yarn group of 维络产品 (WL) or of 其它经纱 (LCY).
enum class TFunctionPlace { Top, WL, LCY };

// One function of the navigator: its button and the frame class that button opens. The
// privilege, when the function has one, is the frame's own (TfraGuardedFunction), so that the
// frame is guarded however it is opened.
struct TFunctionEntry {
    QString Button;       // object name: tests and the screenshot tour find the button by it
    QString Text;         // the caption under the picture
    TFunctionPlace Place; // its group
    int Order;            // top to bottom within the group
    int Image;            // index of the normal picture in images/funcNN.png; the next is active
    TFrameClass Frame;
    bool Compact = false; // a low button with a small picture
};

// Adds a function to the navigators created afterwards; an entry with the same button
// replaces the earlier one.
void RegisterFunctionFrame(const TFunctionEntry& entry);
void ClearFunctionFrames(); // tests
// The registered functions in the navigator's order: top, WL, LCY, each by Order.
std::vector<TFunctionEntry> RegisteredFunctions();

// The self-upgrade as the navigator drives it. Without one installed, the upload, upgrade
// and version-check buttons stay hidden.
class TUpgradeActions {
public:
    virtual ~TUpgradeActions() = default;
    virtual bool StoredVersionIsNewer(const QSqlDatabase& appDb) = 0;
    virtual void StartUpgrade(const QSqlDatabase& appDb) = 0;
    // The hidden button: the stored build even when it is the running version.
    virtual void ReinstallSelf(const QSqlDatabase& appDb) { StartUpgrade(appDb); }
    virtual void RegisterAndUpload(const QSqlDatabase& appDb) = 0; // throws on failure
};
TUpgradeActions* SetUpgradeActions(TUpgradeActions* actions); // not owned; returns the old

inline const QString kLoggedOutText = QStringLiteral("已经注销本次登录");
inline const QString kShortcutCreatedText = QStringLiteral("在桌面上创建快捷方式成功：纱衡通");

class TfrmMain : public QFrame {
    Q_OBJECT
public:
    explicit TfrmMain(QWidget* mainWindow);
    ~TfrmMain() override;

    TfraFunctionBase* CurrentFrame() const { return CurrentFrame_; }
    int GroupHeight() const { return GroupHeight_; }
    TNavButton* ButtonOf(const QString& name) const;

    void FunctionBtnClick(TNavButton* button);
    // Opens group `open` (header `openHeader`) while `close` collapses to its header.
    void ExpandGroup(QFrame* open, QAbstractButton* openHeader, QFrame* close,
                     QAbstractButton* closeHeader);
    void UserLoggedIn(); // password and logout become available

    void sbtWLClick();
    void sbtLCYClick();
    void sbtLogoutClick();
    void sbtSettingsClick();
    void sbtChangePasswdClick();
    void sbtCheckNewVersionClick();
    void sbtUpgradeSelfClick();
    void sbtAutoStartClick();
    void sbtCreateDesktopShortcutClick();
    void sbtUploadClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool AppDBReady();
    void LayOutGroup(QFrame* group);
    void AddFunctionButton(const TFunctionEntry& entry);

    std::unique_ptr<Ui::TfrmMain> ui;
    QPointer<QVariantAnimation> groupAnimation_;
    TfraFunctionBase* CurrentFrame_ = nullptr;
    int GroupHeight_ = 0;
    QHash<TNavButton*, TFrameClass> frameClasses_;
    QList<QIcon> imlFunctionBtns;
    QList<QIcon> imlModuleBtns;
    QPixmap background_; // the function area's picture
    QPixmap scaledBackground_;
};
