// The partitioned weighing workstation as an operator uses it, with the scale on a
// pseudo-terminal: the target, the checks of the weighing information, sorting bobbins into
// bands with counters and journal, and the state of the controls.
#include "sorting/fra_wl_weighting.h"

#include "config/app_cfg.h"
#include "data/record_storage.h"
#include "platform/write_faults.h"
#include "scale/comm_utils.h"
#include "scale/scale_frame.h"
#include "scale/scale_protocols.h"

#include "sorting_test_support.h"
#include "wl_weighting_test_support.h"

#include <QCoreApplication>
#include <QDateEdit>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QThread>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <future>

namespace {

class TTestWLWeighting : public TfraWLWeighting {
public:
    using TfraWLWeighting::HandleReading;
    using TfraWLWeighting::TfraWLWeighting;
};

class WLWeighting : public ::testing::Test {
protected:
    void SetUp() override {
        UseScaleOn(pty);
        container = std::make_unique<QWidget>();
        container->resize(1280, 800);
    }
    void TearDown() override {
        delete frame.data();
        container.reset();
    }

    void Open() {
        frame = new TTestWLWeighting(container.get(), nullptr);
        env.Responder.Boxes.clear();
    }
    template <class T> T* W(const char* name) {
        T* w = frame->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QString LastBox() {
        return env.Responder.Boxes.empty() ? QString() : env.Responder.Boxes.back().Text;
    }
    QString Cell(int row, int column) {
        QTableWidgetItem* item = W<QTableWidget>("sgRanges")->item(row, column);
        return item ? item->text() : QStringLiteral("<none>");
    }
    // Rule R with class A bands [100, 110), [110, 120) and class B [100, 110), [110, 120).
    TWLWeightPartitionRule* TwoBandRule(const char* name = "R") {
        TWLWeightPartitionRule* r = AddTestRule(WeightPartitionRules(), QString::fromUtf8(name));
        r->AddRangePair(G("100"), G("110"), G("100"), G("110"));
        r->AddRangePair(G("110"), G("120"), G("110"), G("120"));
        return r;
    }
    void FillInfo(const char* tube = "20.0") {
        W<QLineEdit>("leMachineNum")->setText(QStringLiteral(" 305 "));
        W<QLineEdit>("leTubeWeight")->setText(QString::fromUtf8(tube));
        W<QLineEdit>("leWeighter")->setText(QStringLiteral("张三"));
    }
    bool Lock() {
        W<QToolButton>("tbxLockInfo")->click();
        return W<QToolButton>("tbxLockInfo")->isChecked();
    }
    // Class B chosen, information locked with a 20 g tube, sorting started, scale open.
    void StartSortingClassB() {
        TwoBandRule();
        Open();
        W<QRadioButton>("rbClassB")->click();
        FillInfo("20.0");
        env.Responder.Answers.push_back(TMsgResult::Ok); // the tube weight is suspicious
        ASSERT_TRUE(Lock()) << LastBox().toStdString();
        frame->ToggleSorting();
        ASSERT_TRUE(frame->Sorting()) << LastBox().toStdString();
        frame->OpenDevices();
    }
    void Settle(double grams) {
        ASSERT_TRUE(SettleScale(pty, W<QLabel>("lbTitle"), grams))
            << W<QLabel>("lbTitle")->text().toStdString();
    }

    TSortingEnv env;
    TPty pty;
    std::unique_ptr<QWidget> container;
    QPointer<TfraWLWeighting> frame;
};

TEST_F(WLWeighting, RulesInReverseOrderWithTheFirstSelected) {
    for (const char* name : {"R1", "R2", "R3"})
        AddTestRule(WeightPartitionRules(), QString::fromUtf8(name))
            ->AddRangePair(G("1"), G("2"), G("1"), G("2"));
    Open();
    QListWidget* list = W<QListWidget>("lbxRules");
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("R3"));
    EXPECT_EQ(list->item(2)->text(), QStringLiteral("R1"));
    EXPECT_EQ(frame->SelectedRule()->RuleName, QStringLiteral("R3"));
    EXPECT_FALSE(frame->HasTargetClass());
    EXPECT_TRUE(W<QWidget>("pnCyClasses")->isEnabled());
    EXPECT_EQ(W<QLabel>("lbTitle")->text(), QStringLiteral("未收到数据"));

    // Class A of R3 shows its lot, twist and bands; the display gets them in stored order.
    W<QRadioButton>("rbClassA")->click();
    EXPECT_EQ(W<QLineEdit>("leCyNo")->text(), QStringLiteral("L1"));
    EXPECT_TRUE(W<QRadioButton>("rbDirS")->isChecked());
    EXPECT_FALSE(W<QRadioButton>("rbDirZ")->isChecked());
    EXPECT_EQ(Cell(0, 1), QStringLiteral("1.0"));
    EXPECT_EQ(Cell(0, 3), QStringLiteral("0"));
    ASSERT_EQ(frame->Display()->Data().Bands.size(), 1u);
    EXPECT_TRUE(frame->Display()->Data().Target.contains(QStringLiteral("R3")));

    // The last rule of the list chosen: its bands, not the others'.
    list->setCurrentRow(2);
    EXPECT_EQ(frame->SelectedRule()->RuleName, QStringLiteral("R1"));
    W<QRadioButton>("rbClassB")->click();
    EXPECT_EQ(W<QLineEdit>("leCyNo")->text(), QStringLiteral("L2"));
    EXPECT_TRUE(W<QRadioButton>("rbDirZ")->isChecked());
}

TEST_F(WLWeighting, ProductionDateChecks) {
    TwoBandRule();
    Open();
    const QDate today = env.Clock.Now().date();
    // Three days back is still accepted without a question, four days back asks. The tube weight
    // of 100 raises no question of its own, so a box here can come only from the date.
    struct {
        int days;
        bool asks;
    } cases[] = {{0, false}, {-3, false}, {-4, true}};
    for (const auto& c : cases) {
        env.Responder.Boxes.clear();
        env.Responder.Answers = {TMsgResult::Cancel};
        W<QDateEdit>("dtpProductDate")->setDate(today.addDays(c.days)); // releases the tube
        FillInfo("100");
        const bool locked = Lock();
        if (c.asks) {
            EXPECT_FALSE(locked) << c.days;
            EXPECT_EQ(LastBox(), QStringLiteral("输入包纱生产日期是3天以前，确定吗"));
            ASSERT_EQ(env.Responder.Boxes.size(), 1u) << "Cancel adds no message";
            env.Responder.Answers = {TMsgResult::Ok};
            EXPECT_TRUE(Lock());
        } else {
            EXPECT_TRUE(locked) << c.days << " " << LastBox().toStdString();
            EXPECT_TRUE(env.Responder.Boxes.empty()) << c.days;
        }
        // Both branches arrive here locked: without a question, or on the second try after Ok.
        EXPECT_EQ(W<QToolButton>("tbxLockInfo")->text(), QStringLiteral("解除锁定"));
        EXPECT_FALSE(W<QWidget>("pnWeightingInfo")->isEnabled());
        EXPECT_EQ(W<QLineEdit>("leMachineNum")->text(), QStringLiteral("305")) << "trimmed";
        EXPECT_FALSE(Lock()) << "a second click unlocks";
        EXPECT_EQ(W<QToolButton>("tbxLockInfo")->text(), QStringLiteral("锁定称重信息"));
        EXPECT_TRUE(W<QWidget>("pnWeightingInfo")->isEnabled());
    }
    // The frame stayed open past midnight backwards: the date lies after today.
    W<QDateEdit>("dtpProductDate")->setDate(today);
    // Moving the clock back one day leaves the entered date one day in the future. The tube weight
    // is not filled in again after the date change, yet the box is about the date, so that check
    // comes first.
    env.Clock.Set(env.Clock.Now().addDays(-1));
    EXPECT_FALSE(Lock());
    EXPECT_EQ(LastBox(), QStringLiteral("输入包纱生产日期错误"));
}

TEST_F(WLWeighting, TubeWeightChecks) {
    TwoBandRule();
    Open();
    // From 80.0 to 150.0, both ends included, the weight is taken as it is; 79.9 and 150.1 ask,
    // and the prepared Cancel keeps the information unlocked. Text, zero and negative numbers are
    // refused outright, and blanks count as nothing entered.
    struct {
        const char* text;
        const char* box; // nullptr: locks without a question
    } cases[] = {
        {"80.0", nullptr},
        {"150.0", nullptr},
        {"79.9", "输入纸管克重可疑，确定吗"},
        {"150.1", "输入纸管克重可疑，确定吗"},
        {"abc", "输入的纸管克重不正确"},
        {"0", "输入的纸管克重不正确"},
        {"-5", "输入的纸管克重不正确"},
        {" ", "请输入纸管克重"},
    };
    for (const auto& c : cases) {
        env.Responder.Boxes.clear();
        env.Responder.Answers = {TMsgResult::Cancel};
        FillInfo(c.text);
        const bool locked = Lock();
        EXPECT_EQ(locked, c.box == nullptr) << c.text;
        EXPECT_EQ(LastBox(), c.box ? QString::fromUtf8(c.box) : QString()) << c.text;
        if (locked) {
            EXPECT_EQ(frame->TubeWeight(), G(c.text));
            // Unlocks again, otherwise the click of the next case would unlock instead of lock.
            Lock();
        }
    }
    FillInfo("100");
    W<QLineEdit>("leWeighter")->setText(QStringLiteral("  "));
    EXPECT_FALSE(Lock());
    EXPECT_EQ(LastBox(), QStringLiteral("请输入称重人"));
}

TEST_F(WLWeighting, StartNeedsTargetRuleBandsAndLockedInfo) {
    // This rule has no bands, so once a class is chosen the start is refused for that reason. The
    // refusals come in a fixed order: class, bands, lock.
    WeightPartitionRules().CreateRule(QStringLiteral("Empty"));
    Open();
    frame->ToggleSorting();
    EXPECT_EQ(LastBox(), QStringLiteral("请先选择分拣目标A类或B类"));
    W<QRadioButton>("rbClassA")->click();
    frame->ToggleSorting();
    EXPECT_EQ(LastBox(), QStringLiteral("所选的分拣规则没有克重范围，请选择其它的规则"));
    TwoBandRule();
    // RefreshData brings in the rule added after Open. The newest stands first and is selected, so
    // the next refusal is about the lock and no longer about the bands.
    frame->RefreshData();
    W<QRadioButton>("rbClassA")->click();
    frame->ToggleSorting();
    EXPECT_EQ(LastBox(), QStringLiteral("请先锁定称重信息"));
    EXPECT_FALSE(frame->Sorting());

    FillInfo("100");
    ASSERT_TRUE(Lock());
    W<TWLSortingDisplay>("pb")->clicked(); // the operator's click on the display
    ASSERT_TRUE(frame->Sorting());
    for (const char* name : {"gbxTargetWP", "tbxLockInfo", "sbtDownloadRules"})
        EXPECT_FALSE(W<QWidget>(name)->isEnabled()) << name;
    // No reading has arrived, so the gross weight is 0 and the net is 0 - 100.
    EXPECT_EQ(frame->LastNet(), -G("100")) << "an empty scale: the display waits";
    EXPECT_EQ(frame->Display()->Overlay().StatusText, QString());
    // The overlay text is worked out while painting. grab paints the widget at once, so the text
    // is empty before it and set after it; the other tests call grab for the same reason before
    // they read Overlay.
    frame->Display()->grab();
    EXPECT_EQ(frame->Display()->Overlay().StatusText, QStringLiteral("等待称重"));
    W<TWLSortingDisplay>("pb")->clicked();
    EXPECT_FALSE(frame->Sorting());
    for (const char* name : {"gbxTargetWP", "tbxLockInfo", "sbtDownloadRules"})
        EXPECT_TRUE(W<QWidget>(name)->isEnabled()) << name;
}

TEST_F(WLWeighting, BobbinsAreCountedAndJournaledOncePerPlacement) {
    StartSortingClassB();
    TWLWeightPartitionRule* rule = frame->SelectedRule();
    Settle(0);
    const qsizetype queuedBefore = QueuedStatements().size();
    Settle(130.0); // net 110.0: class B band 2
    // 110.0 is the upper limit of the first band, which does not belong to it, and the lower limit
    // of the second, which does.
    EXPECT_EQ(rule->GetCount(1, false), 1);
    EXPECT_EQ(rule->GetCount(0, false), 0);
    EXPECT_EQ(rule->GetCount(1, true), 0) << "class A untouched";
    EXPECT_EQ(Cell(1, 3), QStringLiteral("1"));
    ASSERT_EQ(frame->Journal()->Count(), 1);
    const TWeightRec& rec = frame->Journal()->Records(0);
    // GrossW holds the weight without the tube, 130.0 - 20.0, and not the reading of the scale.
    EXPECT_EQ(rec.GrossW, G("110"));
    EXPECT_EQ(rec.TareW, G("20"));
    EXPECT_EQ(rec.CyClass, QStringLiteral("B"));
    EXPECT_EQ(rec.RuleName, QStringLiteral("R"));
    EXPECT_EQ(rec.ProductMachine, QStringLiteral("305"));
    EXPECT_EQ(rec.ProductDate, env.Clock.Now().date());
    EXPECT_EQ(rec.Weighter, QStringLiteral("张三"));
    ASSERT_EQ(QueuedStatements().size(), queuedBefore + 1) << "its insert is queued";
    EXPECT_TRUE(QueuedStatements().back().contains(QStringLiteral("110")))
        << QueuedStatements().back().toStdString();
    frame->Display()->grab();
    EXPECT_EQ(frame->Display()->Overlay().BandIndex, 1);
    EXPECT_TRUE(frame->Display()->Overlay().Found);

    Settle(130.1); // the same bobbin resting: no new load
    EXPECT_EQ(frame->Journal()->Count(), 1);
    // The net of 15.0 - 20.0 is below zero and no bobbin, so neither the journal nor the counters
    // move.
    Settle(15.0); // lifted, an empty tube's worth left: net -5.0
    EXPECT_EQ(frame->Journal()->Count(), 1);
    EXPECT_EQ(rule->GetCount(0, false) + rule->GetCount(1, false), 1);
    Settle(0);
    frame->Display()->grab();
    EXPECT_EQ(frame->Display()->Overlay().StatusText, QStringLiteral("等待称重"));
    Settle(130.0); // put back: recorded again
    EXPECT_EQ(rule->GetCount(1, false), 2);
    EXPECT_EQ(frame->Journal()->Count(), 2);
    Settle(0);
    Settle(200.0); // outside every band: journaled, counted nowhere
    EXPECT_EQ(frame->Journal()->Count(), 3);
    EXPECT_EQ(rule->GetCount(0, false) + rule->GetCount(1, false), 2);

    // An unsettled reading: the display waits for it to settle.
    pty.Write(ScaleFrames(140.0));
    ASSERT_TRUE(WaitUntil([&] { return W<QLabel>("lbTitle")->text() == QStringLiteral("140.0"); }));
    frame->Display()->grab();
    EXPECT_EQ(frame->Display()->Overlay().StatusText, QStringLiteral("等待数据稳定"));
}

// Two bobbins on their way and the disk slow with the second: the first is shown with its
// band's count as soon as its one job (record, row, counter) is stored, the screen waiting for
// nothing of the second; each bobbin costs one sync, none of them on the GUI thread.
TEST_F(WLWeighting, ABobbinIsCountedWhileTheNextIsStillOnItsWay) {
    StartSortingClassB();
    TWLWeightPartitionRule* rule = frame->SelectedRule();
    Settle(0);
    Settle(130.0); // the first bobbin starts the side logs afresh
    Settle(0);
    ASSERT_EQ(rule->GetCount(1, false), 1);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    std::atomic<int> syncs{0}, onGui{0}, journalSyncs{0};
    const Qt::HANDLE gui = QThread::currentThreadId();
    {
        TWriteFaultGuard slow([&](const QString& path, platform::TWriteStep step) {
            if (step != platform::TWriteStep::Sync)
                return 0;
            if (QThread::currentThreadId() == gui) {
                ++onGui;
                return 0;
            }
            if (!RecordStorage().OnStorageThread())
                return 0; // the background writer's own
            ++syncs;
            if (path.endsWith(QStringLiteral("weights_rec.xml.log")) && ++journalSyncs == 2) {
                // A screen waiting for it is let go in the end, late.
                holding = true;
                released.wait_for(std::chrono::seconds(10));
                holding = false;
            }
            return 0;
        });
        auto* screen = static_cast<TTestWLWeighting*>(frame.data());
        auto reading = [](const char* grams) {
            TScaleReading r;
            r.Weight = G(grams);
            r.Flags = srStable | srNewLoad;
            return r;
        };
        screen->HandleReading(reading("125")); // net 105: band 1
        screen->HandleReading(reading("0"));
        screen->HandleReading(reading("135")); // net 115: band 2
        ASSERT_TRUE(WaitUntil([&] { return rule->GetCount(0, false) == 1; }));
        EXPECT_TRUE(holding);
        EXPECT_EQ(Cell(0, 3), QStringLiteral("1"));
        EXPECT_EQ(Cell(1, 3), QStringLiteral("1"));
        release.set_value();
        ASSERT_TRUE(WaitUntil([&] { return RecordStorage().Settled(); }));
    }
    EXPECT_EQ(rule->GetCount(1, false), 2);
    EXPECT_EQ(Cell(1, 3), QStringLiteral("2"));
    EXPECT_EQ(frame->Journal()->Count(), 3);
    EXPECT_EQ(syncs, 2);
    EXPECT_EQ(onGui, 0);
}

// The screen closed while its bobbin is on the disk's way: the bobbin is journaled and counted
// all the same, in the rules the next screen shows.
TEST_F(WLWeighting, ABobbinOnItsWayWhenTheScreenClosesIsCountedAllTheSame) {
    StartSortingClassB();
    TWLWeightPartitionRule* rule = frame->SelectedRule();
    Settle(0);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> came{false};
    {
        TWriteFaultGuard slow([&](const QString& path, platform::TWriteStep step) {
            if (step == platform::TWriteStep::Sync && RecordStorage().OnStorageThread() &&
                path.endsWith(QStringLiteral("weights_rec.xml.log")) && !came.exchange(true))
                released.wait_for(std::chrono::seconds(10));
            return 0;
        });
        TScaleReading placed;
        placed.Weight = G("125"); // net 105: band 1
        placed.Flags = srStable | srNewLoad;
        static_cast<TTestWLWeighting*>(frame.data())->HandleReading(placed);
        ASSERT_TRUE(WaitUntil([&] { return came.load(); }));
        release.set_value();
        delete frame.data();
        ASSERT_TRUE(WaitUntil([&] { return RecordStorage().Settled(); }));
    }
    EXPECT_EQ(rule->GetCount(0, false), 1);
    EXPECT_EQ(TWeightRecSet::ReadRecords(TWeightRecSet::DefaultFileName()).size(), 1u);
}

// Ready while sorting means that a counted bobbin is lying on the scale: 130.0 gives a net of
// 110.0 and qualifies, lifting it takes the state back, and 200.0 gives 180.0, which is in no
// band.
TEST_F(WLWeighting, TheDemoPictureWaitsForABobbinCountedWhileSorting) {
    StartSortingClassB();
    EXPECT_FALSE(frame->ReadyForScreenshot());
    Settle(0);
    EXPECT_FALSE(frame->ReadyForScreenshot());
    Settle(130.0); // counted in band 2
    EXPECT_TRUE(frame->ReadyForScreenshot());
    Settle(15.0); // lifted
    EXPECT_FALSE(frame->ReadyForScreenshot());
    Settle(0);
    Settle(200.0); // outside every band: counted nowhere
    EXPECT_FALSE(frame->ReadyForScreenshot());
    frame->ToggleSorting();
    ASSERT_FALSE(frame->Sorting());
    EXPECT_TRUE(frame->ReadyForScreenshot()) << "nothing to wait for when not sorting";
}

TEST_F(WLWeighting, ResetCountsOfOneClassOnly) {
    TWLWeightPartitionRule* rule = TwoBandRule();
    // The second argument picks the class, true for A. Each class gets one count in a different
    // band, so that clearing the wrong one is noticed.
    rule->IncCount(0, true);
    rule->IncCount(1, false);
    Open();
    frame->ResetCounts();
    EXPECT_TRUE(env.Responder.Boxes.empty()) << "no class chosen: nothing";
    W<QRadioButton>("rbClassA")->click();
    EXPECT_EQ(Cell(0, 3), QStringLiteral("1"));
    // A confirmation whose default is Cancel: Enter keeps the counters.
    frame->ResetCounts();
    ASSERT_FALSE(env.Responder.Boxes.empty());
    EXPECT_EQ(LastBox(), QStringLiteral("确定把当前计数清零吗？"));
    EXPECT_EQ(env.Responder.Boxes.back().Kind, TMsgKind::Confirmation);
    EXPECT_EQ(env.Responder.Boxes.back().Default, TMsgResult::Cancel);
    EXPECT_EQ(rule->GetCount(0, true), 1);
    env.Responder.Answers = {TMsgResult::Ok};
    frame->ResetCounts();
    EXPECT_EQ(rule->GetCount(0, true), 0);
    EXPECT_EQ(Cell(0, 3), QStringLiteral("0"));
    EXPECT_EQ(rule->GetCount(1, false), 1) << "class B kept";
    EXPECT_EQ(frame->Display()->Data().Bands[0].Count, 0);
}

// The journal before the count: a bobbin whose record failed is not counted, the failure is
// shown once however many bobbins fail, and the scale goes on being read.
TEST_F(WLWeighting, ABobbinIsCountedOnlyOnceItIsJournaled) {
    StartSortingClassB();
    TWLWeightPartitionRule* rule = frame->SelectedRule();
    Settle(0);
    // Drops the question about the 20 g tube, so that the number of boxes below covers the
    // failures alone.
    env.Responder.Boxes.clear();
    int failures = 2;
    // The file name is tested first, so writes to other files do not use up failures. It goes 2,
    // 1, 0: two hits on the log file give EIO and later ones pass. failures is declared before the
    // guard and so outlives the hook that refers to it.
    THookGuard fault(platform::SetWriteFaultHook([&](const QString& p, platform::TWriteStep) {
                         return p.endsWith(QStringLiteral("weights_rec.xml.log")) && failures-- > 0
                                    ? EIO
                                    : 0;
                     }),
                     &platform::SetWriteFaultHook);
    // The nets are 110.0, 105.0 and 111.0. The last is the recorded one, so the single count lands
    // in the second band.
    for (double grams : {130.0, 0.0, 125.0, 0.0, 131.0}) { // two fail, the third is recorded
        Settle(grams);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(frame->Journal()->Count(), 1);
    EXPECT_EQ(rule->GetCount(0, false) + rule->GetCount(1, false), 1);
    EXPECT_EQ(Cell(1, 3), QStringLiteral("1"));
    QStringList texts;
    for (const TMsgBox& box : env.Responder.Boxes)
        texts << box.Text;
    ASSERT_EQ(env.Responder.Boxes.size(), 1u) << texts.join(u'\n').toStdString();
    EXPECT_EQ(env.Responder.Boxes[0].Kind, TMsgKind::Error);
    EXPECT_TRUE(env.Responder.Boxes[0].Text.contains(frame->Journal()->LogFileName()))
        << env.Responder.Boxes[0].Text.toStdString();
    Settle(0);
    EXPECT_EQ(W<QLabel>("lbTitle")->text(), QStringLiteral("0.0")) << "still reading";
}

// A journal that does not read keeps sorting off until it is set aside; nothing is counted
// without its record.
TEST_F(WLWeighting, ADamagedJournalIsSetAsideOnlyWhenTheOperatorSaysSo) {
    QDir().mkpath(TAppConfig::ProgramConfigDir());
    const QString journal = TWeightRecSet::DefaultFileName();
    WriteBytes(journal, "<WEIGHTS><WEIGHT RULE_NAME=\"R\"");
    TwoBandRule();
    Open(); // the box of the damaged file came while opening
    EXPECT_EQ(frame->Journal(), nullptr);
    EXPECT_FALSE(frame->JournalError().isEmpty());
    W<QRadioButton>("rbClassB")->click();
    FillInfo("100.0");
    ASSERT_TRUE(Lock());
    env.Responder.Boxes.clear();
    frame->ToggleSorting(); // refused: Cancel is the default
    EXPECT_FALSE(frame->Sorting());
    ASSERT_EQ(env.Responder.Boxes.size(), 1u);
    EXPECT_EQ(env.Responder.Boxes[0].Kind, TMsgKind::Confirmation);
    EXPECT_TRUE(env.Responder.Boxes[0].Text.contains(journal));
    EXPECT_EQ(ReadBytes(journal), QByteArray("<WEIGHTS><WEIGHT RULE_NAME=\"R\""));

    // Cancel left the damaged file as it was. After Ok the same bytes are found under the .damaged
    // name, and sorting starts with an empty journal.
    env.Responder.Answers = {TMsgResult::Ok};
    frame->ToggleSorting();
    ASSERT_TRUE(frame->Sorting());
    ASSERT_NE(frame->Journal(), nullptr);
    EXPECT_EQ(frame->Journal()->Count(), 0);
    EXPECT_EQ(ReadBytes(journal + QStringLiteral(".damaged")),
              QByteArray("<WEIGHTS><WEIGHT RULE_NAME=\"R\""));
}

// A rules file that does not read is told by the screen that lists the rules, once: the
// rules themselves only report it.
TEST_F(WLWeighting, ADamagedRulesFileIsToldOnceByTheScreen) {
    const QString file = TAppConfig::ProgramConfigDir() + QStringLiteral("WPRules.xml");
    WriteBytes(file, "<WEIGHT_PARTITION_RULES><RULE");
    env.Responder.Boxes.clear();
    // Built without Open, which would clear the very box to be checked.
    frame = new TfraWLWeighting(container.get(), nullptr);
    ASSERT_EQ(env.Responder.Boxes.size(), 1u);
    EXPECT_EQ(env.Responder.Boxes[0].Kind, TMsgKind::Error);
    EXPECT_TRUE(env.Responder.Boxes[0].Text.startsWith(QStringLiteral("读入分组规则失败：")));
    EXPECT_TRUE(env.Responder.Boxes[0].Text.contains(file));
    EXPECT_EQ(W<QListWidget>("lbxRules")->count(), 0);
    delete frame.data();
    env.Responder.Boxes.clear();
    // A second frame in the same process stays silent, and the file is left as it was. The
    // streamed text is evaluated only on a failure, so Boxes[0] is not read from an empty list.
    frame = new TfraWLWeighting(container.get(), nullptr);
    EXPECT_TRUE(env.Responder.Boxes.empty()) << env.Responder.Boxes[0].Text.toStdString();
    EXPECT_EQ(ReadBytes(file), QByteArray("<WEIGHT_PARTITION_RULES><RULE"));
}

// Another screen deletes the rule being sorted with; the workstation lists it by name and
// neither reads it afterwards nor at its end.
TEST_F(WLWeighting, ARuleDeletedElsewhereIsNeverReadAgain) {
    StartSortingClassB();
    // After DeleteRule this pointer must not be used; it serves only to name the rule to delete.
    // SelectedRule then gives null and not some other rule.
    TWLWeightPartitionRule* rule = frame->SelectedRule();
    WeightPartitionRules().DeleteRule(rule);
    EXPECT_EQ(frame->SelectedRule(), nullptr);
    Settle(0);
    Settle(130.0);
    // Deleted here so that its end runs inside the test; TearDown then finds a null QPointer.
    delete frame.data(); // its end stops sorting and shows the display once more
    EXPECT_TRUE(frame.isNull());
}

// Locked information changed with the target: the tube field and the weight subtracted
// never part.
TEST_F(WLWeighting, ChangingTheTargetReleasesTheLockedInformation) {
    TwoBandRule();
    // S is added last and so is listed first: row 0 is S, row 1 is R.
    TwoBandRule("S");
    Open();
    W<QRadioButton>("rbClassB")->click();
    FillInfo("100.0");
    ASSERT_TRUE(Lock());
    W<QRadioButton>("rbClassA")->click();
    EXPECT_TRUE(W<QLineEdit>("leTubeWeight")->text().isEmpty());
    EXPECT_FALSE(W<QToolButton>("tbxLockInfo")->isChecked());
    // The weight to subtract falls back to zero together with the emptied field, so the old 100 g
    // tube is not taken off for the new target.
    EXPECT_EQ(frame->TubeWeight(), Currency());
    env.Responder.Boxes.clear();
    frame->ToggleSorting();
    EXPECT_FALSE(frame->Sorting());
    EXPECT_EQ(LastBox(), QStringLiteral("请先锁定称重信息"));
    // The same with another rule.
    FillInfo("100.0");
    ASSERT_TRUE(Lock());
    W<QListWidget>("lbxRules")->setCurrentRow(1);
    EXPECT_FALSE(W<QToolButton>("tbxLockInfo")->isChecked());
    EXPECT_TRUE(W<QLineEdit>("leTubeWeight")->text().isEmpty());
}

TEST_F(WLWeighting, PortFailureShowsInTitleAndTheDisplayWaits) {
    StartSortingClassB();
    Settle(0);
    Settle(130.0);
    frame->Display()->grab();
    EXPECT_TRUE(frame->Display()->Overlay().Found);
    // Closing the master end makes reads on the slave end fail, much as if the scale had been
    // unplugged.
    pty.CloseMaster();
    ASSERT_TRUE(WaitUntil(
        [&] { return W<QLabel>("lbTitle")->text() == QStringLiteral("读串口数据失败"); }));
    EXPECT_TRUE(W<QStatusBar>("sb")->currentMessage().startsWith(QStringLiteral("读串口")));
    // The bobbin found before the failure must not stay on show, so the display goes back to
    // waiting.
    frame->Display()->grab();
    EXPECT_EQ(frame->Display()->Overlay().StatusText, QStringLiteral("等待称重"));
    EXPECT_TRUE(frame->Sorting()) << "scale problems never stop sorting";
}

// With 自动识别 the title says which protocol was found, in the colours of a port at work,
// and the readings follow.
TEST_F(WLWeighting, TheProtocolFoundIsShownInTheTitle) {
    TCommParams params;
    params.LoadOrDefault();
    params.Protocol = QStringLiteral("auto");
    params.Save();
    StartSortingClassB();
    QByteArray lines;
    for (int i = 0; i < 4; ++i)
        lines += EncodeScaleWeight(TScaleProtocol::Sics, Currency::FromGrams(130), true);
    pty.Write(lines);
    auto* title = W<QLabel>("lbTitle");
    ASSERT_TRUE(WaitUntil([&] {
        return title->text() == QStringLiteral("已识别：天平命令集[8N1@9600]");
    })) << title->text().toStdString();
    EXPECT_TRUE(title->styleSheet().contains(kStateGrey.name()))
        << title->styleSheet().toStdString();
    EXPECT_TRUE(title->styleSheet().contains(kStateBlue.name()))
        << title->styleSheet().toStdString();
    pty.Write(lines);
    ASSERT_TRUE(WaitUntil([&] { return title->text() == QStringLiteral("130.0"); }))
        << title->text().toStdString();
}

} // namespace
