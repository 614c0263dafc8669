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

class QAbstractButton;
class QVariantAnimation;

namespace Ui {
class TfrmMain;
}

// Binds the function button `buttonName` to its frame class. Navigators created afterwards
// show the button; a button without a frame class stays hidden.
void RegisterFunctionFrame(const QString& buttonName, TFrameClass frameClass);
void ClearFunctionFrames(); // tests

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
