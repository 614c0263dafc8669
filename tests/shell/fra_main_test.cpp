/*
 * Drives the real main window and its navigator through function frames that only record what is
 * asked of them. The frames are registered before a window is made, the test clicks buttons, and
 * then it compares the recorded hook calls, the message boxes, the log and, for the session tests,
 * the database rows. `MainWindowTest` starts and stops the window and is mixed into one fixture
 * without a database and one with it. The function registry and the frames' instances are static,
 * so each start clears the registry and fills it again, and each stop empties it.
 */
#include "shell/fm_main.h"
#include "shell/fra_main.h"
#include "shell/upgrade_actions.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "config/utils.h"
#include "data/dm.h"
#include "scale/comm_utils.h"
#include "users/org_employees.h"
#include "users/user_session.h"

#include "test_support.h"
#include "users_test_support.h"

#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace {

// Both recording frames write to this one list, so the order of calls across two frames can be
// compared. Tests clear it just before the step they examine.
QStringList gCalls; // "<frame>:<hook>" in the order the hooks ran

// A function frame that records its hooks and can refuse to be left.
template <int N> class TfraRecording : public TfraFunctionBase {
public:
    using TfraFunctionBase::TfraFunctionBase;
    // This is the factory a `TFunctionEntry` carries. Each instantiation of the template has its
    // own `instance` and `refuseLeave`, so F1 can refuse to be left while F2 behaves normally.
    static TfraFunctionBase* GetInstance(QWidget* container, TNavButton* button) {
        return InstanceOf(instance, container, button, true);
    }
    // A `QPointer` turns null by itself when the frame is destroyed, so the static does not dangle
    // after a window has been deleted.
    static inline QPointer<TfraRecording> instance;
    static inline bool refuseLeave = false;

    // The call is recorded before the refusal is decided, so a refused leave still shows as
    // "F1:SetState0". Only the step from state 1 to 0 can be refused, and then the base is not
    // called and keeps its state.
    bool SetState(int32_t state) override {
        gCalls << Name() + QStringLiteral(":SetState%1").arg(state);
        if (state == 0 && FrameState() == 1 && refuseLeave)
            return false;
        return TfraFunctionBase::SetState(state);
    }
    // These three hooks only record; no device is opened and no data is read.
    void RefreshData() override { gCalls << Name() + QStringLiteral(":RefreshData"); }
    void OpenDevices() override { gCalls << Name() + QStringLiteral(":OpenDevices"); }
    void CloseDevices() override { gCalls << Name() + QStringLiteral(":CloseDevices"); }

private:
    static QString Name() { return QStringLiteral("F%1").arg(N); }
};
using TfraOne = TfraRecording<1>;
using TfraTwo = TfraRecording<2>;

// The main window after it has appeared, with two recording frames on the warp-yarn
// buttons; nothing else is registered.
class MainWindowTest {
protected:
    // Entries in `more` are registered after the two standard ones, so one that names the same
    // button replaces the standard entry.
    void Start(const std::vector<TFunctionEntry>& more = {}) {
        gCalls.clear();
        TfraOne::refuseLeave = false;
        ClearFunctionFrames();
        RegisterFunctionFrame({QStringLiteral("sbtLCYWeighting"), QStringLiteral("经纱称重"),
                               TFunctionPlace::LCY, 1, 9, &TfraOne::GetInstance});
        RegisterFunctionFrame({QStringLiteral("sbtLCYWeightSorting"), QStringLiteral("经纱分拣"),
                               TFunctionPlace::LCY, 2, 12, &TfraTwo::GetInstance});
        for (const TFunctionEntry& entry : more)
            RegisterFunctionFrame(entry);
        // The window is made only after the registry is filled, because the navigator builds its
        // buttons from the registered entries.
        window = new TfmMain;
        window->show();
        // The navigator is not there as soon as `show()` returns. It appears while events are
        // processed, so `nav` is fetched only after this wait.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->Navigator() != nullptr; }, 3000));
        nav = window->Navigator();
    }
    // `window` is set to null so that a later teardown can tell the window is already gone. `nav`
    // is not reset and must not be used until the next `Start` has set it.
    void Stop() {
        delete window;
        window = nullptr;
        ClearFunctionFrames();
    }
    QToolButton* Tool(const char* name) {
        return nav->findChild<QToolButton*>(QString::fromUtf8(name));
    }
    // Returns null for a function that got no button, for example one registered without a frame.
    TNavButton* Func(const char* name) { return nav->ButtonOf(QString::fromUtf8(name)); }

    TfmMain* window = nullptr;
    TfrmMain* nav = nullptr;
};

class Navigator : public ::testing::Test, public MainWindowTest {
protected:
    void SetUp() override {
        FinalizeConfigs();
        log = home.Path() + QStringLiteral("/shahengtong.log");
        // The log must be open before `Start`, since the first test looks for the line the program
        // writes when it starts.
        ASSERT_TRUE(OpenLogFile(log));
        Start();
    }
    void TearDown() override {
        // The window goes before the log is closed, because it writes "程序退出" on its way out.
        Stop();
        FinalizeConfigs();
        CloseLog();
    }
    TScratchHome home;
    TRecordingResponder responder;
    QString log;
};

TEST_F(Navigator, AppearsWithNobodyLoggedInAndOnlyTheBuiltFunctions) {
    EXPECT_EQ(CurrentSession(), nullptr);
    EXPECT_TRUE(nav->isVisible());
    EXPECT_FALSE(window->findChild<QLabel*>(QStringLiteral("lbModuleName"))->isVisible());
    EXPECT_FALSE(window->findChild<QToolButton*>(QStringLiteral("sbtLogin"))->isVisible());
    // With the identity in build_identity.cpp the title is "纱衡通[版本：LINUX64@2024-05-01 08:30:00]".
    EXPECT_EQ(window->windowTitle(),
              QStringLiteral("纱衡通[版本：%1@%2]")
                  .arg(QString::fromUtf8(TARGET_OS), QString::fromUtf8(BUILD_VERSION)));
    EXPECT_EQ(nav->CurrentFrame(), nullptr);
    EXPECT_FALSE(Tool("sbtChangePasswd")->isEnabled());
    EXPECT_FALSE(Tool("sbtLogout")->isEnabled());
    EXPECT_FALSE(Tool("sbtUpload")->isVisible());
    EXPECT_FALSE(Tool("sbtUpgradeSelf")->isVisible());
    // This fixture sets no upgrade actions, so the version check is not offered. `UpgradeButtons`
    // sets them and expects the same button to be visible.
    EXPECT_FALSE(Tool("sbtCheckNewVersion")->isVisible());
    EXPECT_TRUE(Tool("sbtAutoStart")->isVisible());
    // Functions without a frame are not offered; the hidden button never is.
    EXPECT_TRUE(Func("sbtLCYWeighting")->isVisibleTo(nav));
    EXPECT_TRUE(Func("sbtLCYWeightSorting")->isVisibleTo(nav));
    // A button that was never made and one that is hidden both count as not offered.
    for (const char* name : {"sbtPaperTubeWeightMantaince", "sbtWLWeightPartitions",
                             "sbtWLWeighting", "sbtPaperTubeWeightMantaince1"})
        EXPECT_TRUE(!Func(name) || !Func(name)->isVisibleTo(nav)) << name;
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()).count(QStringLiteral("程序启动")), 1);
}

// One entry makes a button: in its group, in its order whatever the order of registration,
// with its caption, picture and size; an entry without a frame makes none, and a second entry
// for a button replaces the first.
TEST_F(Navigator, EachRegisteredFunctionBecomesAButtonInItsGroupAndOrder) {
    // `SetUp` has already started a window with the standard functions. A different set of
    // functions needs a new window.
    Stop();
    using enum TFunctionPlace;
    // The entries are deliberately out of order: order 2 comes before order 1, "sbtFirst" is given
    // twice with different pictures and frames, and the last entry has a null factory. The
    // trailing `true` on "sbtSecond" is what gives it the low button checked below.
    Start({{QStringLiteral("sbtSecond"), QStringLiteral("乙"), Top, 2, 12, &TfraTwo::GetInstance,
            true},
           {QStringLiteral("sbtFirst"), QStringLiteral("甲"), Top, 1, 3, &TfraTwo::GetInstance},
           {QStringLiteral("sbtFirst"), QStringLiteral("甲"), Top, 1, 0, &TfraOne::GetInstance},
           {QStringLiteral("sbtWLOnly"), QStringLiteral("丙"), WL, 1, 6, &TfraTwo::GetInstance},
           {QStringLiteral("sbtNoFrame"), QStringLiteral("丁"), Top, 3, 0, nullptr}});
    auto* top = nav->findChild<QFrame*>(QStringLiteral("pnFuncBtns"))->layout();
    auto* wlGroup = nav->findChild<QFrame*>(QStringLiteral("pnWLBtnGroup"));
    TNavButton* first = Func("sbtFirst");
    TNavButton* second = Func("sbtSecond");
    ASSERT_TRUE(first && second);
    // Top functions stand before the groups. "sbtNoFrame" would be third, but it makes no button,
    // so the group follows directly at index 2.
    EXPECT_EQ(top->indexOf(first), 0);
    EXPECT_EQ(top->indexOf(second), 1);
    EXPECT_EQ(top->indexOf(wlGroup), 2);
    EXPECT_EQ(Func("sbtWLOnly")->parentWidget()->objectName(), QStringLiteral("Panel4"));
    const auto* lcy = nav->findChild<QFrame*>(QStringLiteral("Panel5"))->layout();
    EXPECT_LT(lcy->indexOf(Func("sbtLCYWeighting")), lcy->indexOf(Func("sbtLCYWeightSorting")));
    EXPECT_EQ(Func("sbtNoFrame"), nullptr);

    EXPECT_EQ(first->text(), QStringLiteral("甲"));
    EXPECT_EQ(first->font(), nav->font()) << "the navigator's letters";
    EXPECT_EQ(first->ImageIndex(), 0);
    // Equal minimum and maximum fix the size. A normal button is 108 high with a 108x72 picture;
    // the low one is 64 high with a picture of half that size, 54x36.
    EXPECT_EQ(first->minimumSize(), QSize(118, 108));
    EXPECT_EQ(first->maximumSize(), QSize(118, 108));
    EXPECT_EQ(first->iconSize(), QSize(108, 72));
    EXPECT_EQ(second->ImageIndex(), 12);
    EXPECT_EQ(second->minimumSize(), QSize(118, 64));
    EXPECT_EQ(second->maximumSize(), QSize(118, 64));
    EXPECT_EQ(second->iconSize(), QSize(54, 36));

    std::vector<QString> order;
    for (const TFunctionEntry& e : RegisteredFunctions())
        order.push_back(e.Button);
    // The registry sorts by place (top, WL, LCY) and then by order number, so the LCY entries come
    // last although `Start` registered them first. "sbtFirst" is listed once, and "sbtNoFrame"
    // stays in the registry even without a button.
    EXPECT_EQ(order,
              (std::vector<QString>{QStringLiteral("sbtFirst"), QStringLiteral("sbtSecond"),
                                    QStringLiteral("sbtNoFrame"), QStringLiteral("sbtWLOnly"),
                                    QStringLiteral("sbtLCYWeighting"),
                                    QStringLiteral("sbtLCYWeightSorting")}));

    // The replaced entry pointed to `TfraTwo`. Reaching `TfraOne` shows that the second
    // registration replaced the factory too, not just the picture.
    first->click();
    EXPECT_EQ(nav->CurrentFrame(), TfraOne::instance.data());
}

TEST_F(Navigator, GroupsExpandToTheDesignedHeightAndCollapseToTheirHeader) {
    auto* wl = nav->findChild<QFrame*>(QStringLiteral("pnWLBtnGroup"));
    auto* lcy = nav->findChild<QFrame*>(QStringLiteral("pnLCYBtnGroup"));
    // 285 is the height of an open group and 64 that of its header alone. Both groups start
    // collapsed.
    EXPECT_EQ(nav->GroupHeight(), 285);
    EXPECT_EQ(wl->height(), 64);
    EXPECT_EQ(lcy->height(), 64);
    // The animation runs in the event loop; the click returns at once.
    QTest::mouseClick(nav->findChild<QToolButton*>(QStringLiteral("sbtLCY")), Qt::LeftButton);
    // Both heights are awaited in one condition, because opening one group closes the other and
    // the two animations need not end in the same step.
    ASSERT_TRUE(QTest::qWaitFor([&] { return wl->height() == 64 && lcy->height() == 285; }, 3000));
    EXPECT_EQ(lcy->height(), 285);
    EXPECT_EQ(wl->height(), 64);
    QTest::mouseClick(nav->findChild<QToolButton*>(QStringLiteral("sbtWL")), Qt::LeftButton);
    // Checked without processing events in between: the click has only started the animation, so
    // the group cannot be at full height yet.
    EXPECT_LT(wl->height(), 285);
    ASSERT_TRUE(QTest::qWaitFor([&] { return wl->height() == 285 && lcy->height() == 64; }, 3000));
    EXPECT_EQ(wl->height(), 285);
    EXPECT_EQ(lcy->height(), 64);
}

TEST_F(Navigator, FramesWriteLightLettersOnTheDarkAreaInTheApplicationsFont) {
    nav->FunctionBtnClick(Func("sbtLCYWeighting"));
    TfraFunctionBase* frame = nav->CurrentFrame();
    ASSERT_NE(frame, nullptr);
    // The children are added after the frame has been entered, so they must pick up its colours
    // and font by inheritance and style, not from a one-time pass over existing children.
    auto* box = new QGroupBox(QStringLiteral("称重信息"), frame);
    auto* label = new QLabel(QStringLiteral("包纱批号"), box);
    auto* edit = new QLineEdit(box);
    box->show();
    // Polishing applies the style's palette and font to a widget. Without it the values read below
    // might not be the final ones.
    for (QWidget* w :
         {static_cast<QWidget*>(box), static_cast<QWidget*>(label), static_cast<QWidget*>(edit)})
        w->ensurePolished();
    const QPalette app = QApplication::palette();
    for (QWidget* w : {static_cast<QWidget*>(box), static_cast<QWidget*>(label)})
        EXPECT_EQ(w->palette().color(QPalette::WindowText), kFrameLetters);
    EXPECT_EQ(label->palette().color(QPalette::Disabled, QPalette::WindowText),
              kFrameDisabledLetters);
    // Edits keep their light face and dark letters.
    EXPECT_EQ(edit->palette().color(QPalette::Base), app.color(QPalette::Base));
    EXPECT_EQ(edit->palette().color(QPalette::Text), app.color(QPalette::Text));
    // The navigator's own larger font stays with its buttons.
    EXPECT_EQ(QFontInfo(label->font()).pixelSize(), QFontInfo(QApplication::font()).pixelSize());
    // `QFontInfo` gives the size really used, whether a font was set in points or in pixels. This
    // check also makes sure the two sizes differ, since otherwise the one above would prove
    // nothing.
    EXPECT_NE(QFontInfo(label->font()).pixelSize(), QFontInfo(nav->font()).pixelSize());
}

TEST_F(Navigator, FunctionClickLeavesTheCurrentFrameAndEntersTheChosenOne) {
    nav->findChild<QToolButton*>(QStringLiteral("sbtLCY"))->click();
    Func("sbtLCYWeighting")->click();
    ASSERT_EQ(nav->CurrentFrame(), TfraOne::instance.data());
    EXPECT_TRUE(TfraOne::instance->isVisible());
    EXPECT_TRUE(Func("sbtLCYWeighting")->isChecked());
    // The function was registered with picture 9. While it is the current one, its button shows
    // the next picture, 10.
    EXPECT_EQ(Func("sbtLCYWeighting")->ImageIndex(), 10);

    gCalls.clear();
    Func("sbtLCYWeightSorting")->click();
    EXPECT_EQ(nav->CurrentFrame(), TfraTwo::instance.data());
    EXPECT_FALSE(TfraOne::instance->isVisible());
    EXPECT_TRUE(TfraTwo::instance->isVisible());
    EXPECT_FALSE(Func("sbtLCYWeighting")->isChecked());
    EXPECT_TRUE(Func("sbtLCYWeightSorting")->isChecked());
    // F1 is left and has closed its devices before F2 is entered and opens its own, so a port used
    // by both is free in time. Data is refreshed last, when the devices are open.
    EXPECT_EQ(gCalls,
              (QStringList{QStringLiteral("F1:SetState0"), QStringLiteral("F1:CloseDevices"),
                           QStringLiteral("F2:SetState1"), QStringLiteral("F2:OpenDevices"),
                           QStringLiteral("F2:RefreshData")}));

    // The current function's own button leaves it and enters it again.
    gCalls.clear();
    Func("sbtLCYWeightSorting")->click();
    EXPECT_EQ(gCalls,
              (QStringList{QStringLiteral("F2:SetState0"), QStringLiteral("F2:CloseDevices"),
                           QStringLiteral("F2:SetState1"), QStringLiteral("F2:OpenDevices"),
                           QStringLiteral("F2:RefreshData")}));
    EXPECT_TRUE(TfraTwo::instance->isVisible());
}

TEST_F(Navigator, AFrameThatRefusesToBeLeftStays) {
    Func("sbtLCYWeighting")->click();
    TfraOne::refuseLeave = true;
    gCalls.clear();
    Func("sbtLCYWeightSorting")->click();
    // The refusal ends the switch at its first step: F1 keeps its devices open and F2 gets no call
    // at all.
    EXPECT_EQ(gCalls, QStringList{QStringLiteral("F1:SetState0")});
    EXPECT_EQ(nav->CurrentFrame(), TfraOne::instance.data());
    EXPECT_TRUE(TfraOne::instance->isVisible());
    EXPECT_TRUE(Func("sbtLCYWeighting")->isChecked());
    // The click itself must not leave the refused function checked; the checked button always has
    // to match the current frame.
    EXPECT_FALSE(Func("sbtLCYWeightSorting")->isChecked());
    // Either outcome is accepted: the second frame was never made, or it was made and stayed
    // hidden.
    EXPECT_TRUE(TfraTwo::instance.isNull() || !TfraTwo::instance->isVisible());
}

TEST_F(Navigator, SerialSettingsCloseAndReopenTheCurrentFramesPort) {
    Func("sbtLCYWeighting")->click();
    gCalls.clear();
    // Must exist before the click, which opens the dialog modally and returns only after something
    // has closed it.
    TOnModal closer([](QWidget* dlg) { dlg->close(); });
    Tool("sbtSettings")->click();
    EXPECT_EQ(closer.Shown(), 1);
    // No `SetState` appears in the list: the frame is not left, it only gives up its devices
    // around the dialog and takes them back.
    EXPECT_EQ(gCalls,
              (QStringList{QStringLiteral("F1:CloseDevices"), QStringLiteral("F1:OpenDevices")}));
    EXPECT_TRUE(TfraOne::instance->isVisible());
}

TEST_F(Navigator, AutoStartButtonTogglesTheEntry) {
    QToolButton* button = Tool("sbtAutoStart");
    // The picture tells whether the entry exists: 0 without it, 1 with it. Each click switches
    // both the file and the picture.
    EXPECT_EQ(button->property("imageIndex").toInt(), 0);
    button->click();
    EXPECT_EQ(button->property("imageIndex").toInt(), 1);
    EXPECT_TRUE(QFile::exists(StartupFolder() + QStringLiteral("/纱衡通.desktop")));
    button->click();
    EXPECT_EQ(button->property("imageIndex").toInt(), 0);
    EXPECT_FALSE(QFile::exists(StartupFolder() + QStringLiteral("/纱衡通.desktop")));

    Tool("sbtCreateDesktopShortcut")->click();
    // A single box in total also shows that the two autostart clicks before it reported nothing.
    ASSERT_EQ(responder.Boxes.size(), 1u);
    EXPECT_EQ(responder.Boxes[0].Text, kShortcutCreatedText);
    EXPECT_TRUE(QFile::exists(DesktopFolder() + QStringLiteral("/纱衡通.desktop")));
}

TEST_F(Navigator, AfterAnUpgradeTheWindowSaysSoOnceBeforeTheNavigator) {
    Stop();
    // The ordinary start in `SetUp`, without the argument, must not have announced an upgrade.
    EXPECT_TRUE(responder.Boxes.empty());
    {
        // The arguments are set before `Start` because the new window reads them. The guard puts
        // the previous ones back at the end of the block, so later tests do not start as upgraded.
        THookGuard arguments(TfmMain::SetArguments({QStringLiteral("shahengtong"),
                                                    QStringLiteral("--upgraded=/tmp/x")}),
                             &TfmMain::SetArguments);
        Start();
    }
    ASSERT_EQ(responder.Boxes.size(), 1u);
    EXPECT_EQ(responder.Boxes[0].Text, kUpgradedText);
    EXPECT_EQ(responder.Boxes[0].Kind, TMsgKind::Information);
    // Showing the window a second time must not repeat the message, so the count stays at 1.
    window->hide();
    window->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(responder.Boxes.size(), 1u);
}

TEST_F(Navigator, OnlyTheExactBringToFrontMessageRaisesTheWindow) {
    window->showMinimized();
    // Wrong case, a trailing space and another word altogether: the text is compared exactly,
    // without trimming or case folding.
    for (const char* text : {"bring module to front", "Bring Module To Front ", "Upgrade"}) {
        window->OnPipeMessage(QString::fromUtf8(text));
        EXPECT_TRUE(window->windowState() & Qt::WindowMinimized) << text;
    }
    window->OnPipeMessage(QStringLiteral("Bring Module To Front"));
    EXPECT_FALSE(window->windowState() & Qt::WindowMinimized);
    // The window comes back maximized, not at its former normal size.
    EXPECT_TRUE(window->windowState() & Qt::WindowMaximized);
}

// With the database: a session begins and ends as the operator would see it.
class MainWindowSession : public TUsersDbTest, public MainWindowTest {
protected:
    // The window starts here and not in `SetUp`, so that the test database is ready before the
    // navigator appears.
    void SetUpDatabase() override { Start(); }
    void TearDown() override {
        // A test may have stopped the window itself, in which case `window` is null. Otherwise it
        // has to go before the base takes the database fixture down.
        if (window)
            Stop();
        TUsersDbTest::TearDown();
    }
    void Login(const QString& loginId) {
        // Begins a session without the login dialog. The notice is posted, so events are processed
        // here to let the buttons react before the test reads them.
        TUserSession::startSession(fmDM().AppDB(), loginId);
        UserNotifier().PostLoggedIn();
        QCoreApplication::processEvents();
    }
};

TEST_F(MainWindowSession, LogoutLeavesTheFrameDisablesTheButtonsAndTellsSo) {
    Func("sbtLCYWeighting")->click();
    Login(QStringLiteral("zhang"));
    EXPECT_TRUE(Tool("sbtChangePasswd")->isEnabled());
    EXPECT_TRUE(Tool("sbtLogout")->isEnabled());

    Tool("sbtLogout")->click();
    EXPECT_FALSE(Tool("sbtChangePasswd")->isEnabled());
    EXPECT_FALSE(Tool("sbtLogout")->isEnabled());
    EXPECT_FALSE(TfraOne::instance->isVisible());
    // Logging out hides the frame but does not forget it: it remains the navigator's current
    // frame.
    EXPECT_EQ(nav->CurrentFrame(), TfraOne::instance.data());
    // The box may come after the click has returned, so it is awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Responder.Boxes.empty(); }, 2000));
    EXPECT_EQ(Responder.Boxes.back().Text, kLoggedOutText);
    EXPECT_EQ(CurrentSession(), nullptr);
    EXPECT_TRUE(OpLogRows().last().endsWith(QStringLiteral("|用户注销登录")))
        << OpLogRows().join(u'\n').toStdString();
}

TEST_F(MainWindowSession, ClosingTheWindowEndsTheSessionAndLogsTheEnd) {
    Login(QStringLiteral("zhang"));
    // Counted after the login, so rows written up to then do not disturb the comparison.
    const int rows = OpLogRows().size();
    window->close();
    // Closing and then destroying the window must together add exactly one row.
    Stop();
    EXPECT_EQ(CurrentSession(), nullptr);
    ASSERT_EQ(OpLogRows().size(), rows + 1);
    EXPECT_TRUE(OpLogRows().last().startsWith(QStringLiteral("登录注销|")));
    EXPECT_TRUE(OpLogRows().last().endsWith(QStringLiteral("|用户退出模块")));
    EXPECT_TRUE(LogText().contains(QStringLiteral("程序退出")));

    // Nobody logged in: no row.
    Start();
    Stop();
    EXPECT_EQ(OpLogRows().size(), rows + 1);
    // The log file gets its line from both windows, with or without a session, whereas the
    // database row needs a session to end.
    EXPECT_EQ(LogText().count(QStringLiteral("程序退出")), 2);
}

// A function only for holders of the tube register privilege.
class TfraGuarded : public TfraGuardedFunction {
public:
    using TfraGuardedFunction::TfraGuardedFunction;
    static TfraFunctionBase* GetInstance(QWidget* container, TNavButton* button) {
        return InstanceOf(instance, container, button, true);
    }
    static inline QPointer<TfraGuarded> instance;
    // Belongs to the frame object, not to the class, so a newly made frame starts without unsaved
    // changes.
    bool dirty = false;
    bool CanLeave() override { return !dirty; }

protected:
    // The privilege the guard asks for. In the test data "zhang" lacks it and "sun" holds it.
    int GuardPrivilege() const override { return mpPaperTubeWeights; }
};

TEST_F(MainWindowSession, GuardedFunctionNeedsTheDatabasesALoginAndThePrivilege) {
    // The production connection goes to the same server.
    Exec(QStringLiteral("insert into global_cfg(sKey, sVal) values ('ERPDB.SERVER', '%1'), "
                        "('ERPDB.PORT', '%2'), ('ERPDB.NAME', '%3'), ('ERPDB.USER', '%4'), "
                        "('ERPDB.PASSWORD', '%5')")
             .arg(Server.Host)
             .arg(Server.Port)
             .arg(DatabaseName, Server.User, Server.Password));
    TDialogAnswerer dialogs; // nobody logs in
    THookGuard arguments(SetSessionArguments({QStringLiteral("shahengtong")}),
                         &SetSessionArguments);
    // The guarded function has to be registered before the window exists, hence the restart.
    Stop();
    Start({{QStringLiteral("sbtPaperTubeWeightMantaince"), QStringLiteral("纸管重量维护"),
            TFunctionPlace::Top, 1, 0, &TfraGuarded::GetInstance}});

    // Nobody logs in: the frame stays hidden, yet it is the current one.
    Func("sbtPaperTubeWeightMantaince")->click();
    ASSERT_FALSE(Responder.Boxes.empty());
    EXPECT_EQ(Responder.Boxes.back().Text, kNeedLoginText);
    ASSERT_FALSE(TfraGuarded::instance.isNull());
    EXPECT_EQ(nav->CurrentFrame(), TfraGuarded::instance.data());
    EXPECT_FALSE(TfraGuarded::instance->isVisible());
    // The production connection stands even though the login failed, so it is made before the
    // login is asked for.
    EXPECT_TRUE(fmDM().ErpConnected());

    Login(QStringLiteral("zhang")); // no tube register privilege
    // The frame is already the current one but hidden. Clicking its button enters it again, which
    // runs the guard afresh for the new user.
    Func("sbtPaperTubeWeightMantaince")->click();
    EXPECT_EQ(Responder.Boxes.back().Text, kNotAuthorizedText);
    EXPECT_FALSE(TfraGuarded::instance->isVisible());

    Login(QStringLiteral("sun"));
    // The boxes are counted before the click, so an unchanged number means the guard had nothing
    // to object to.
    const size_t boxes = Responder.Boxes.size();
    Func("sbtPaperTubeWeightMantaince")->click();
    EXPECT_EQ(Responder.Boxes.size(), boxes);
    EXPECT_TRUE(TfraGuarded::instance->isVisible());
    EXPECT_TRUE(Func("sbtPaperTubeWeightMantaince")->isChecked());

    // Unsaved changes keep it on screen, also through the logout.
    TfraGuarded::instance->dirty = true;
    // The frame refuses to be left and stays visible, but that does not hold up the logout: the
    // session still ends.
    Tool("sbtLogout")->click();
    EXPECT_TRUE(TfraGuarded::instance->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return CurrentSession() == nullptr; }, 2000));
}

// The toolbar's upgrade buttons driving the real self-upgrade against the database.
class UpgradeButtons : public MainWindowSession {
protected:
    void SetUpDatabase() override {
        // The actions must be in place before the base starts the window, because they decide
        // whether the version check is offered.
        upgradeHook = THookGuard(SetUpgradeActions(&actions), &SetUpgradeActions);
        MainWindowSession::SetUpDatabase();
    }
    void TearDown() override {
        // The window goes first, since its buttons use `actions` through the hook. Only then is
        // the hook restored, while `actions` is still alive.
        MainWindowSession::TearDown();
        upgradeHook.Restore();
        SetDeployConfigPath(QString());
    }
    QStringList Texts() {
        QStringList t;
        // Caption and text are joined by "|", so a box without a caption gives a string that
        // starts with it, as in "|上传成功".
        for (const TMsgBox& b : Responder.Boxes)
            t << b.Caption + u'|' + b.Text;
        return t;
    }

    TSelfUpgradeActions actions;
    THookGuard upgradeHook;
    // Each test gets a new key pair. `signer` must stay declared before `key`, which is
    // initialized from its public half.
    TUpgradeSigner signer = TUpgradeSigner::Generate();
    TUpgradeKeyOverride key{signer.PublicKey()};
    QTemporaryDir deploy;
};

TEST_F(UpgradeButtons, UploadThenVersionCheckFindsNothingNewerUntilANewerBuildIsStored) {
    EXPECT_TRUE(Tool("sbtCheckNewVersion")->isVisible());
    EXPECT_FALSE(Tool("sbtUpload")->isVisible()) << "only with the option admin";
    EXPECT_FALSE(Tool("sbtUpgradeSelf")->isVisible());
    Tool("sbtCheckNewVersion")->click();
    EXPECT_EQ(Texts(), QStringList{QStringLiteral("|已经是最新版本，不需要升级")})
        << "nothing stored";

    // The administrator's upload with the key file the deployment names.
    signer.SaveNew(deploy.filePath(QStringLiteral("upgrade.key")));
    QFile cfg(deploy.filePath(QStringLiteral("deploy.cfg")));
    ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
    // The key is named without a folder and is found beside deploy.cfg, not in the working folder.
    cfg.write("UPGRADE.SECRET_KEY_FILE=upgrade.key\r\n");
    cfg.close();
    SetDeployConfigPath(cfg.fileName());
    Responder.Boxes.clear();
    // `click()` also works on a hidden button as long as it is enabled, so the upload runs here
    // without the admin option.
    Tool("sbtUpload")->click();
    EXPECT_EQ(Texts(), QStringList{QStringLiteral("|上传成功")});
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_GT(Scalar(QStringLiteral("select count(*) from desktop_app_files")).toInt(), 1);
    EXPECT_EQ(Scalar(QStringLiteral("select count(*) from sys_trees")).toInt(), 6);

    Responder.Boxes.clear();
    Tool("sbtCheckNewVersion")->click();
    // The stored build is now the running one. An equal version does not count as newer, so the
    // answer is the same as with nothing stored.
    EXPECT_EQ(Texts(), QStringList{QStringLiteral("|已经是最新版本，不需要升级")});

    // A newer version whose parts do not match their signature: asked, then refused.
    Exec(QStringLiteral("update desktop_app_files set app_ver='2099-01-01 00:00:00'"));
    Responder.Boxes.clear();
    // Cancel must end it at the question: one box and no attempt to upgrade.
    Responder.Answers = {TMsgResult::Cancel};
    Tool("sbtCheckNewVersion")->click();
    EXPECT_EQ(Texts(), QStringList{QStringLiteral("|发现新版本，现在升级吗？")});
    Responder.Boxes.clear();
    Responder.Answers = {TMsgResult::Ok};
    Tool("sbtCheckNewVersion")->click();
    // The first box is the question, the second the refusal. The version was changed in the table
    // after signing, so it no longer agrees with the signature.
    ASSERT_EQ(Responder.Boxes.size(), 2u) << Texts().join(u'\n').toStdString();
    EXPECT_EQ(Responder.Boxes[1].Kind, TMsgKind::Error);
    EXPECT_EQ(Responder.Boxes[1].Caption, QStringLiteral("错误"));
    EXPECT_TRUE(Responder.Boxes[1].Text.contains(QStringLiteral("版本号与签名不符")));
}

TEST_F(UpgradeButtons, AnUploadThatFailsSaysWhyAndChangesNothing) {
    SetDeployConfigPath(deploy.filePath(QStringLiteral("deploy.cfg"))); // names no key file
    Tool("sbtUpload")->click();
    ASSERT_EQ(Responder.Boxes.size(), 1u);
    EXPECT_EQ(Responder.Boxes[0].Kind, TMsgKind::Error);
    // The message has to name the missing setting, so that the administrator knows what to add.
    EXPECT_TRUE(Responder.Boxes[0].Text.contains(QStringLiteral("UPGRADE.SECRET_KEY_FILE")));
    // The wait cursor must be taken back on the failing path as well.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(Scalar(QStringLiteral("select count(*) from desktop_app_modules")).toInt(), 0);
}

} // namespace
