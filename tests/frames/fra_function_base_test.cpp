#include "frames/fra_function_base.h"

#include "config/app_cfg.h"
#include "config/currency.h"
#include "scale/comm_port.h"

#include "pty_support.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

namespace {

// A weighing frame that records what it would show.
class TfraTestWeighing : public TfraWeighingFunction {
public:
    using TfraWeighingFunction::TfraWeighingFunction;

    static TfraFunctionBase* GetInstance(QWidget* container, TNavButton* button) {
        return InstanceOf(instance, container, button, false);
    }
    static inline QPointer<TfraTestWeighing> instance;

    QStringList Shown; // port states, scale errors, readings and silences in order
    QStringList Calls; // the hooks the base called
    int NoData = 0;
    int Readings = 0;

    void RefreshData() override { Calls << QStringLiteral("RefreshData"); }
    void OpenDevices() override {
        Calls << QStringLiteral("OpenDevices");
        TfraWeighingFunction::OpenDevices();
    }
    void CloseDevices() override {
        Calls << QStringLiteral("CloseDevices");
        TfraWeighingFunction::CloseDevices();
    }

protected:
    // As the weighing workstation does: during the retries after a read error, the read
    // error stays on screen (RetryOpen still tells the state before this one).
    void ShowPortState(TCommPort* port) override {
        if (port->State() != csOpenFailed || !RetryOpen())
            Shown << PortStateText(port);
    }
    void ShowScaleError(const QString& text) override { Shown << text; }
    void ShowNoData() override {
        ++NoData;
        Shown << kNoDataText;
    }
    void HandleReading(const TScaleReading& r) override {
        ++Readings;
        Shown << FormatCurrency(r.Weight, 1);
    }
};

// A weighing frame on a pseudo-terminal (or on a path that does not exist yet).
class FunctionFrame : public ::testing::Test {
protected:
    void SetUp() override {
        FinalizeConfigs();
        container = std::make_unique<QWidget>();
        container->resize(400, 300);
        button = new TNavButton(container.get());
        button->SetImageList(&images);
        button->SetImageIndex(3);
    }
    void TearDown() override {
        container.reset(); // frees the frame and closes its port
        FinalizeConfigs();
    }
    void ConfigurePort(const QString& port) {
        TCommParams p;
        p.SetDefaults();
        p.Port = port;
        p.Save();
    }
    TfraTestWeighing* Frame() {
        return static_cast<TfraTestWeighing*>(
            TfraTestWeighing::GetInstance(container.get(), button));
    }
    // A frame whose guard looks every kQuickGuardMs instead of every second.
    TfraTestWeighing* QuickFrame() {
        TfraTestWeighing* f = Frame();
        f->SetCommGuardInterval(kQuickGuardMs);
        return f;
    }
    static constexpr int kQuickGuardMs = 100;
    static QByteArray Weighing(int grams) { // a stable frame with one decimal
        auto bcd = [](int v) {
            return char(((v / 10) << 4) | (v % 10));
        };
        int n = grams * 10;
        return QByteArray("\xFF\x42", 2) + bcd(n % 100) + bcd(n / 100 % 100) +
               bcd(n / 10000 % 100) + QByteArray(1, '\0');
    }
    TScratchHome home;
    TTestLog log;
    QList<QIcon> images{QIcon(), QIcon(), QIcon(), QIcon(), QIcon()};
    std::unique_ptr<QWidget> container;
    TNavButton* button = nullptr;
};

TEST_F(FunctionFrame, StateSwitchesButtonPictureVisibilityAndDevices) {
    TPty pty;
    ConfigurePort(pty.SlavePath());
    TfraTestWeighing* f = Frame();
    EXPECT_EQ(Frame(), f); // one instance per class
    EXPECT_EQ(f->FrameState(), 0);
    EXPECT_FALSE(f->isVisibleTo(container.get()));
    EXPECT_EQ(f->NavImageIndex(), 3);

    EXPECT_TRUE(f->SetState(1));
    EXPECT_TRUE(f->isVisibleTo(container.get()));
    EXPECT_TRUE(button->isChecked());
    EXPECT_EQ(button->ImageIndex(), 4);
    EXPECT_EQ(f->ScalePort()->State(), csOpened);
    EXPECT_EQ(f->Calls,
              (QStringList{QStringLiteral("OpenDevices"), QStringLiteral("RefreshData")}));
    EXPECT_TRUE(f->SetState(1)); // same state: nothing happens
    EXPECT_EQ(f->Calls.size(), 2);

    // A click never changes the pressed state by itself.
    button->click();
    EXPECT_TRUE(button->isChecked());

    EXPECT_TRUE(f->SetState(0));
    EXPECT_FALSE(f->isVisibleTo(container.get()));
    EXPECT_FALSE(button->isChecked());
    EXPECT_EQ(button->ImageIndex(), 3);
    EXPECT_EQ(f->ScalePort()->State(), csClosed);
    EXPECT_EQ(f->Calls.last(), QStringLiteral("CloseDevices"));
}

TEST_F(FunctionFrame, FailedPortIsRetriedEverySecondUntilItAppears) {
    TPty pty;
    const QString link = home.Path() + QStringLiteral("/ttyScale");
    ConfigurePort(link);
    TfraTestWeighing* f = QuickFrame();
    f->SetState(1);
    ASSERT_EQ(f->ScalePort()->State(), csOpenFailed);
    EXPECT_TRUE(f->RetryOpen());
    ASSERT_EQ(f->Shown.size(), 1);
    EXPECT_TRUE(f->Shown[0].startsWith(QStringLiteral("打开串口%1失败：").arg(link)));

    // Two more attempts, each logged, none shown again: the state did not change.
    const QString failed = QStringLiteral("打开串口[%1]失败").arg(link);
    ASSERT_TRUE(WaitUntil([&] { return log.CountOf(failed) >= 3; }, 3000));
    EXPECT_EQ(log.CountOf(failed), 3);
    EXPECT_EQ(f->Shown.size(), 1);
    EXPECT_TRUE(f->CommGuard()->isActive());

    ASSERT_TRUE(QFile::link(pty.SlavePath(), link));
    ASSERT_TRUE(WaitUntil([&] { return f->ScalePort()->State() == csOpened; }, 2000));
    EXPECT_FALSE(f->RetryOpen());
    EXPECT_TRUE(f->Shown.last().startsWith(QStringLiteral("串口已打开: ")));
}

TEST_F(FunctionFrame, SilentSecondIsReportedOnceAndAValidReadingRearmsTheGuard) {
    TPty pty;
    ConfigurePort(pty.SlavePath());
    TfraTestWeighing* f = QuickFrame();
    f->SetState(1);
    ASSERT_TRUE(WaitUntil([&] { return f->NoData == 1; }, 1800));
    // Once, not every interval: the guard has stopped.
    EXPECT_FALSE(f->CommGuard()->isActive());

    pty.Write(Weighing(1234));
    ASSERT_TRUE(WaitUntil([&] { return f->Readings == 1; }));
    EXPECT_EQ(f->NoData, 1);
    EXPECT_TRUE(f->CommGuard()->isActive());
    EXPECT_EQ(f->Shown.last(), QStringLiteral("1234.0"));
    ASSERT_TRUE(WaitUntil([&] { return f->NoData == 2; }, 1800));
}

TEST_F(FunctionFrame, FramesThatCarryNoWeightNeverRearmTheGuard) {
    TPty pty;
    ConfigurePort(pty.SlavePath());
    TfraTestWeighing* f = Frame();
    f->SetState(1);
    const QByteArray notWeighing("\xFF\x08\x00\x00\x00\x00", 6);
    const QByteArray overRange("\xFF\x80\x00\x00\x00\x00", 6);
    // Each frame is waited for; the first one stops the guard and none starts it again.
    for (int i = 0; i < 6; ++i) {
        const QString expected = i % 2 ? kOverRangeText : kNotWeighingModeText;
        const qsizetype before = f->Shown.count(expected);
        pty.Write(i % 2 ? overRange : notWeighing);
        ASSERT_TRUE(WaitUntil([&] { return f->Shown.count(expected) > before; })) << i;
        EXPECT_FALSE(f->CommGuard()->isActive()) << i;
    }
    EXPECT_EQ(f->NoData, 0);
    EXPECT_EQ(f->Readings, 0);
    EXPECT_FALSE(f->CommGuard()->isActive());
    EXPECT_TRUE(f->Shown.contains(kNotWeighingModeText));
    EXPECT_TRUE(f->Shown.contains(kOverRangeText));
}

TEST_F(FunctionFrame, ReadErrorIsShownThenRetriedAsOpenFailuresWithoutShowingThem) {
    auto pty = std::make_unique<TPty>();
    ConfigurePort(pty->SlavePath());
    TfraTestWeighing* f = QuickFrame();
    f->SetState(1);
    ASSERT_EQ(f->ScalePort()->State(), csOpened);
    pty->CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return f->Shown.last().startsWith(QStringLiteral("读串口")); }));
    EXPECT_TRUE(f->RetryOpen());
    const QString failed = QStringLiteral("打开串口[%1]失败").arg(pty->SlavePath());
    ASSERT_TRUE(WaitUntil([&] { return log.CountOf(failed) >= 1; }, 3000));
    EXPECT_GE(log.CountOf(failed), 1);
    EXPECT_EQ(f->ScalePort()->State(), csOpenFailed);
    EXPECT_TRUE(f->Shown.last().startsWith(QStringLiteral("读串口")));
    EXPECT_TRUE(f->RetryOpen());
    EXPECT_TRUE(f->CommGuard()->isActive());
}

} // namespace
