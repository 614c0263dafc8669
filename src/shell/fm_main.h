// The main window: a welcome screen until it has appeared, then the function navigator
// filling it. It follows the session's notifications and the launcher's request to come
// to the front, and ends a running session when it goes.
#pragma once

#include "shell/self_upgrade.h" // the build's identity

#include <QWidget>

#include <memory>

class TfrmMain;

namespace Ui {
class TfmMain;
}

inline const QString kProgramTitle = QStringLiteral("纱衡通");
inline const QString kVendorName = QStringLiteral("朔禾纤材公司");
inline const QString kApplicationName = QStringLiteral("朔禾智慧生产系统\\纱衡通");
inline const QString kUpgradedText = QStringLiteral("升级成功，正在运行新版本软件");

class TfmMain : public QWidget {
    Q_OBJECT
public:
    explicit TfmMain(QWidget* parent = nullptr);
    ~TfmMain() override;

    TfrmMain* Navigator() const { return Navigator_; }

    void sbtLoginClick();
    void OnPipeMessage(const QString& text);
    void HideWelcome();
    void ShowNavigator();

    // The command line the window looks at ("upgraded"); the process's own unless set.
    static QStringList SetArguments(const QStringList& arguments); // returns the old

signals:
    void NavigatorShown();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void MainShown(); // the first show has been handled
    void UserLogout();

    std::unique_ptr<Ui::TfmMain> ui;
    TfrmMain* Navigator_ = nullptr;
    bool shownPosted_ = false;
};
