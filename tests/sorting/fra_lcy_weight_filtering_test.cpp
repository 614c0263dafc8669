// The warp-yarn sorting workstation on the offscreen platform: the checks before sorting,
// the verdict of each reading against the window, counting the passed bobbins once, and
// the window and count kept by the group.
#include "lcy_weight_filtering_test_support.h"
#include "lcy_weighting_test_support.h"
#include "scale/scale_protocols.h"
#include "weighing/lcy_weight_groups.h"

#include <QDateEdit>
#include <QGroupBox>

#include <QThread>

#include <atomic>
#include <future>
#include <memory>

namespace {

const QColor kLime(0, 255, 0);
const QColor kGrey = kStateGrey;
const QColor kRed = kStateRed;
const QColor kBlue(0, 0, 255);

class LCYWeightFiltering : public ::testing::Test {
protected:
    void SetUp() override {
        container = std::make_unique<QWidget>();
        container->resize(1200, 720);
        frame = new TTestFilteringFrame(container.get(), nullptr);
        frame->show();
        container->show();
    }
    void TearDown() override { container.reset(); }

    // A group of lot AB12 / S with the window [lo, hi) and the given nets.
    TLCYWeightGroup* AddGroup(const char* lo, const char* hi,
                              std::initializer_list<const char*> nets = {}, int second = 0) {
        auto g = std::make_unique<TLCYWeightGroup>();
        g->SetCreateTime(QDateTime(QDate(2019, 5, 30), QTime(10, 0, second)));
        g->SetCyNo(QStringLiteral("AB12"));
        g->SetCyDir(QStringLiteral("S"));
        for (const char* net : nets)
            g->AddRecord(NetRec(G(net)));
        g->SetFilterWindow(G(lo), G(hi));
        g->SaveToFile();
        TLCYWeightGroup* p = g.get();
        WeightGroups().Add(std::move(g));
        return p;
    }
    // Sorting on with a typed tube weight; the empty scale seeds the tracking.
    void Start(const char* tube = "100") {
        frame->RefreshData();
        frame->Type("leTubeW", QString::fromLatin1(tube));
        frame->ClickVerdict();
        ASSERT_TRUE(frame->Sorting())
            << (env.Responder.Boxes.empty() ? std::string()
                                            : env.Responder.Boxes.back().Text.toStdString());
        frame->Frame("0", true);
    }
    std::string LastBox() const {
        return env.Responder.Boxes.empty() ? std::string()
                                           : env.Responder.Boxes.back().Text.toStdString();
    }

    TWeighingEnv env;
    std::unique_ptr<QWidget> container;
    TTestFilteringFrame* frame = nullptr;
};

TEST_F(LCYWeightFiltering, StartsStoppedOnYesterdayWithTheIdleVerdict) {
    EXPECT_EQ(frame->objectName(), QStringLiteral("fraLCYWeightFiltering"));
    EXPECT_EQ(frame->W<QDateEdit>("dtpProductDate")->date(), QDate(2019, 5, 31));
    frame->RefreshData();
    EXPECT_EQ(frame->Verdict(), QStringLiteral("点击开始分拣"));
    EXPECT_EQ(frame->Colour("lbNetWeight", QPalette::Window), kGrey);
    EXPECT_EQ(frame->Colour("lbNetWeight", QPalette::WindowText), kBlue);
    EXPECT_FALSE(frame->W("gbxFilterInfo")->isEnabled());
    EXPECT_FALSE(frame->W("lbNbPassed")->isVisibleTo(frame));
    EXPECT_FALSE(frame->W("sbtZeroCount")->isVisibleTo(frame));
    EXPECT_GE(frame->VerdictPixelSize(), 43);
}

TEST_F(LCYWeightFiltering, ChoosingAGroupShowsItsWindowAndCounts) {
    TLCYWeightGroup* g = AddGroup("1000", "1100", {"999.9", "1000", "1050", "1099.9", "1100"});
    g->SetNbOfFiltered(1234);
    frame->RefreshData();
    EXPECT_EQ(frame->SelectedGroup(), g);
    EXPECT_TRUE(frame->W("gbxFilterInfo")->isEnabled());
    EXPECT_EQ(frame->Edit("leFilterMin"), QStringLiteral("1000.0"));
    EXPECT_EQ(frame->Edit("leFilterMax"), QStringLiteral("1100.0"));
    EXPECT_EQ(frame->Edit("lePossibleNbPassed"), QStringLiteral("3"));
    EXPECT_EQ(frame->Text("lbNbPassed"), QStringLiteral("已拣出1,234筒"));
    EXPECT_TRUE(frame->W("lbNbPassed")->isVisibleTo(frame));
}

TEST_F(LCYWeightFiltering, TheChecksBeforeSortingStopAtTheFirstFault) {
    frame->RefreshData();
    frame->ClickVerdict();
    EXPECT_EQ(LastBox(), "还没有定义称重组");

    AddGroup("1000", "1100");
    frame->RefreshData();
    frame->W<QListWidget>("lbxWeightGroups")->clearSelection();
    env.Responder.Boxes.clear();
    frame->ClickVerdict();
    EXPECT_EQ(LastBox(), "请选择一个称重组");

    struct Case {
        const char* min;
        const char* max;
        const char* tube;
        bool confirm;        // the answer to a question
        const char* message; // "" when sorting starts
        const char* focus;
    } cases[] = {
        {"1,0x", "1100", "100", true, "最小克重输入不正确", "leFilterMin"},
        {"1000", "", "100", true, "最大克重输入不正确", "leFilterMax"},
        // More than the database's columns hold.
        {"1000", "100000000000", "100", true, "最大克重输入不正确", "leFilterMax"},
        {"1000", "1100", "", true, "纸管克重不正确", ""},
        {"1000", "1100", "0", true, "纸管克重不正确", ""},
        {"1000", "1100", "-5", true, "纸管克重不正确", ""},
        {"1000", "1100", "69.9", false, "纸管克重 69.9 可疑，确定正确吗？", ""},
        {"1000", "1100", "150.1", false, "纸管克重 150.1 可疑，确定正确吗？", ""},
        {"1000", "1100", "150.1", true, "纸管克重 150.1 可疑，确定正确吗？", ""},
        {"1000", "1100", "70.0", true, "", ""},
        {"1000", "1100", " 150 ", true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.min) + "/" + c.max + "/" + c.tube);
        frame->RefreshData();
        frame->Type("leFilterMin", QString::fromLatin1(c.min));
        frame->Type("leFilterMax", QString::fromLatin1(c.max));
        frame->Type("leTubeW", QString::fromLatin1(c.tube));
        env.Responder.Boxes.clear();
        env.Responder.Answers = {c.confirm ? TMsgResult::Ok : TMsgResult::Cancel};
        frame->ClickVerdict();
        const bool questioned = QString::fromUtf8(c.message).endsWith(u'？');
        if (*c.message) {
            ASSERT_EQ(env.Responder.Boxes.size(), 1u);
            EXPECT_EQ(env.Responder.Boxes[0].Text, QString::fromUtf8(c.message));
            EXPECT_EQ(env.Responder.Boxes[0].Kind,
                      questioned ? TMsgKind::Confirmation : TMsgKind::Error);
        } else {
            EXPECT_TRUE(env.Responder.Boxes.empty()) << LastBox();
        }
        EXPECT_EQ(frame->Sorting(), !*c.message || (questioned && c.confirm));
        if (*c.focus) {
            EXPECT_EQ(frame->focusWidget(), frame->W(c.focus));
        }
        if (frame->Sorting()) {
            EXPECT_EQ(frame->Verdict(), QStringLiteral("等待新数据"));
            EXPECT_EQ(frame->Colour("lbNetWeight", QPalette::Window), kLime);
            EXPECT_FALSE(frame->W("gbxFilterInfo")->isEnabled());
            EXPECT_FALSE(frame->W("gbxTubeInfo")->isEnabled());
            EXPECT_TRUE(frame->W("gbxWeightGroups")->isEnabled());
            // The picked count stays as readable as when its box is enabled.
            const QPalette picked = frame->W("lbNbPassed")->palette();
            EXPECT_EQ(picked.color(QPalette::Disabled, QPalette::WindowText),
                      picked.color(QPalette::Active, QPalette::WindowText));
            frame->ClickVerdict();
            EXPECT_FALSE(frame->Sorting());
            EXPECT_EQ(frame->Verdict(), QStringLiteral("点击开始分拣"));
            EXPECT_TRUE(frame->W("gbxFilterInfo")->isEnabled());
            EXPECT_TRUE(frame->W("gbxTubeInfo")->isEnabled());
        }
    }
}

TEST_F(LCYWeightFiltering, EachStableReadingIsJudgedAgainstTheWindowLessTheTube) {
    AddGroup("1000", "1100");
    Start("100");
    EXPECT_EQ(frame->TubeWeight(), G("100"));
    const struct {
        const char* gross;
        const char* verdict;
        QColor letters;
    } cases[] = {
        {"1100.0", "净重：1,000.0克\n通过", Qt::black},
        {"1199.9", "净重：1,099.9克\n通过", Qt::black},
        {"1200.0", "净重：1,100.0克\n太重，剔除", kRed},
        {"1099.9", "净重：999.9克\n太轻，剔除", kRed},
        {"99.9", "等待新数据", kBlue},
        {"100.0", "净重：0.0克\n太轻，剔除", kRed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gross);
        frame->Settle(c.gross);
        EXPECT_EQ(frame->Verdict(), QString::fromUtf8(c.verdict));
        EXPECT_EQ(frame->Colour("lbNetWeight", QPalette::WindowText), c.letters);
        EXPECT_EQ(frame->Colour("lbNetWeight", QPalette::Window), kLime);
    }
    // An unsteady reading is not judged.
    frame->Frame("1150", false);
    EXPECT_EQ(frame->Verdict(), QStringLiteral("等待数据稳定"));
    EXPECT_EQ(frame->Colour("lbNetWeight", QPalette::WindowText), kRed);
    // The title shows the gross weight.
    frame->Frame("1150", true);
    EXPECT_EQ(frame->Text("lbTitle"), QStringLiteral("1,150.0"));
    EXPECT_EQ(frame->Colour("lbTitle", QPalette::Window), QColor(0, 128, 0));

    // A window with its minimum above its maximum lets nothing pass.
    frame->ClickVerdict();
    frame->Type("leFilterMin", QStringLiteral("1100"));
    frame->Type("leFilterMax", QStringLiteral("1000"));
    frame->ClickVerdict();
    ASSERT_TRUE(frame->Sorting()) << LastBox();
    frame->Settle("0");
    frame->Settle("1150");
    EXPECT_EQ(frame->Verdict(), QStringLiteral("净重：1,050.0克\n太轻，剔除"));
    frame->Settle("1250");
    EXPECT_EQ(frame->Verdict(), QStringLiteral("净重：1,150.0克\n太重，剔除"));
}

TEST_F(LCYWeightFiltering, APassingBobbinIsCountedOnceWhenItSettlesAfterBeingPlaced) {
    TLCYWeightGroup* g = AddGroup("1000", "1100");
    Start("100");
    const QString file = WeightDataFolder() + g->FileName();

    frame->Settle("1150"); // placed: passes, counted
    EXPECT_EQ(g->NbOfFiltered(), 1);
    EXPECT_EQ(frame->Text("lbNbPassed"), QStringLiteral("已拣出   1筒"));
    for (int i = 0; i < 5; ++i) // left on the scale
        frame->Frame("1150", true);
    frame->Frame("1130", false); // unsteady readings never count
    frame->Frame("1170", false);
    EXPECT_EQ(frame->Verdict(), QStringLiteral("等待数据稳定"));
    frame->Frame("1180", true); // within 50 g of the last: no new load
    EXPECT_EQ(frame->Verdict(), QStringLiteral("净重：1,080.0克\n通过"));
    EXPECT_EQ(g->NbOfFiltered(), 1);
    frame->Settle("1120"); // 60 g lighter in one step: a new load
    EXPECT_EQ(g->NbOfFiltered(), 2);
    frame->Settle("0");
    frame->Settle("1300"); // too heavy: not counted
    frame->Settle("0");
    frame->Settle("1050"); // too light: not counted
    frame->Settle("0");
    frame->Settle("1100"); // the window's minimum
    EXPECT_EQ(g->NbOfFiltered(), 3);
    EXPECT_EQ(frame->Text("lbNbPassed"), QStringLiteral("已拣出   3筒"));

    // The count is the group's, kept in its file.
    TLCYWeightGroup reread;
    ASSERT_TRUE(reread.LoadFromFile(file));
    EXPECT_EQ(reread.NbOfFiltered(), 3);

    // "清零" at once, without a question.
    env.Responder.Boxes.clear();
    frame->ClickVerdict();
    frame->Click("sbtZeroCount");
    EXPECT_TRUE(env.Responder.Boxes.empty());
    EXPECT_EQ(g->NbOfFiltered(), 0);
    EXPECT_EQ(frame->Text("lbNbPassed"), QStringLiteral("已拣出   0筒"));
    ASSERT_TRUE(reread.LoadFromFile(file));
    EXPECT_EQ(reread.NbOfFiltered(), 0);
}

// A passed bobbin's count is synced on the storage thread: the reading's handling never waits
// for the disk, and the verdict and the count are shown once the count is on the disk.
TEST_F(LCYWeightFiltering, APassedBobbinIsCountedWithoutTheScreenWaitingForTheDisk) {
    TLCYWeightGroup* g = AddGroup("1000", "1100");
    Start("100");
    frame->Settle("1150");
    ASSERT_EQ(g->NbOfFiltered(), 1);
    frame->Settle("0");

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool releasedYet = false;
    THookGuard releaseAtEnd(&release, [&](std::promise<void>* p) {
        if (!releasedYet)
            p->set_value();
    });
    std::atomic<int> syncs{0}, onGui{0};
    const Qt::HANDLE gui = QThread::currentThreadId();
    TWriteFaultGuard hold([&](const QString& path, platform::TWriteStep step) {
        if (step != platform::TWriteStep::Sync || !path.startsWith(WeightDataFolder()))
            return 0;
        ++syncs;
        if (QThread::currentThreadId() == gui)
            ++onGui; // held here, the screen would stand still
        else
            released.wait();
        return 0;
    });
    TScaleReading placed;
    placed.Weight = G("1150");
    placed.Flags = srStable | srNewLoad;
    frame->HandleReading(placed);
    EXPECT_EQ(frame->Verdict(), QStringLiteral("等待新数据"));
    EXPECT_EQ(onGui, 0);
    EXPECT_EQ(frame->Text("lbNbPassed"), QStringLiteral("已拣出   1筒"));
    ASSERT_TRUE(WaitUntil([&] { return syncs == 1; }));
    release.set_value();
    releasedYet = true;
    ASSERT_TRUE(WaitUntil([&] { return RecordStorage().Settled(); }));
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(onGui, 0);
    EXPECT_EQ(frame->Text("lbNbPassed"), QStringLiteral("已拣出   2筒"));
    EXPECT_EQ(frame->Verdict(), QStringLiteral("净重：1,050.0克\n通过"));
    TLCYWeightGroup reread;
    ASSERT_TRUE(reread.LoadFromFile(WeightDataFolder() + g->FileName()));
    EXPECT_EQ(reread.NbOfFiltered(), 2);
}

// One scale on one port, sending only while a screen has the port open, and the two warp-yarn
// screens taking turns: the bobbin 经纱称重 recorded is still on the scale when 经纱分拣 is
// opened again, and it is no new load there (the tracking is the program's, carried over
// between the screens); the next bobbin is counted.
TEST_F(LCYWeightFiltering, ABobbinTheWeighingScreenTookIsNotCountedAgain) {
    TLCYWeightGroup* g = AddGroup("1000", "1100");
    auto* weighing = new TTestWeighingFrame(container.get(), nullptr);
    TPty scale;
    TCommParams params;
    params.SetDefaults();
    params.Port = scale.SlavePath();
    params.Save();
    auto settle = [&](int64_t grams) {
        QByteArray b =
            EncodeScaleWeight(TScaleProtocol::Frame, Currency::FromGrams(grams + 3), false);
        for (int i = 0; i < 4; ++i)
            b += EncodeScaleWeight(TScaleProtocol::Frame, Currency::FromGrams(grams), true);
        scale.Write(b);
    };
    auto title = [](TfraWeighingFunction* f) {
        return f->findChild<QLabel*>(QStringLiteral("lbTitle"))->text();
    };

    // 经纱分拣 saw the empty scale once.
    ASSERT_TRUE(frame->SetState(1));
    settle(0);
    ASSERT_TRUE(WaitUntil([&] { return title(frame) == QStringLiteral("0.0"); }));
    ASSERT_TRUE(frame->SetState(0));

    // 经纱称重 records a bobbin, which stays on the scale.
    ASSERT_TRUE(weighing->SetState(1));
    weighing->Enter(QStringLiteral("12"), QStringLiteral("100"), QStringLiteral("李四"));
    weighing->ClickStatus();
    ASSERT_TRUE(weighing->Weighing());
    settle(0);
    settle(1150);
    ASSERT_TRUE(WaitUntil([&] { return g->Count() == 1 && RecordStorage().Settled(); }));
    ASSERT_TRUE(weighing->SetState(0));

    ASSERT_TRUE(frame->SetState(1));
    frame->Type("leTubeW", QStringLiteral("100"));
    frame->ClickVerdict();
    ASSERT_TRUE(frame->Sorting()) << LastBox();
    settle(1150);
    ASSERT_TRUE(
        WaitUntil([&] { return frame->Verdict() == QStringLiteral("净重：1,050.0克\n通过"); }));
    settle(0);
    ASSERT_TRUE(WaitUntil([&] { return frame->Verdict() == QStringLiteral("等待新数据"); }));
    EXPECT_EQ(g->NbOfFiltered(), 0);
    EXPECT_EQ(frame->Text("lbNbPassed"), QStringLiteral("已拣出   0筒"));

    // The next bobbin of the same weight (the window has moved with the weighing screen's
    // record).
    settle(1150);
    ASSERT_TRUE(
        WaitUntil([&] { return frame->Verdict() == QStringLiteral("净重：1,050.0克\n通过"); }));
    EXPECT_EQ(g->NbOfFiltered(), 1);
    EXPECT_EQ(frame->Text("lbNbPassed"), QStringLiteral("已拣出   1筒"));
    frame->SetState(0);
}

TEST_F(LCYWeightFiltering, EditingTheWindowStoresItAndResetsTheCountButNotItsLabel) {
    TLCYWeightGroup* g = AddGroup("1000", "1100", {"1000", "1050", "1150"});
    g->SetNbOfFiltered(7);
    frame->RefreshData();

    frame->EditDone("leFilterMax", QStringLiteral(" 1200 "));
    EXPECT_EQ(g->FilterMaxWeight(), G("1200"));
    EXPECT_EQ(g->FilterMinWeight(), G("1000"));
    EXPECT_EQ(g->NbOfFiltered(), 0);
    EXPECT_EQ(frame->Edit("lePossibleNbPassed"), QStringLiteral("3"));
    EXPECT_EQ(frame->Text("lbNbPassed"), QStringLiteral("已拣出   7筒"));
    TLCYWeightGroup reread;
    ASSERT_TRUE(reread.LoadFromFile(WeightDataFolder() + g->FileName()));
    EXPECT_EQ(reread.FilterMaxWeight(), G("1200"));
    EXPECT_EQ(reread.NbOfFiltered(), 0);

    // The same value again changes nothing.
    g->SetNbOfFiltered(2);
    frame->EditDone("leFilterMin", QStringLiteral("1000.0"));
    EXPECT_EQ(g->NbOfFiltered(), 2);
    frame->EditDone("leFilterMin", QStringLiteral("1040"));
    EXPECT_EQ(g->NbOfFiltered(), 0);
    EXPECT_EQ(frame->Edit("lePossibleNbPassed"), QStringLiteral("2"));
    EXPECT_TRUE(env.Responder.Boxes.empty()) << LastBox();

    // A wrong entry is told, and the field keeps the focus with its text selected.
    for (const char* field : {"leFilterMin", "leFilterMax"}) {
        SCOPED_TRACE(field);
        env.Responder.Boxes.clear();
        frame->EditDone(field, QStringLiteral("12a"));
        ASSERT_EQ(env.Responder.Boxes.size(), 1u);
        EXPECT_EQ(env.Responder.Boxes[0].Text, QByteArray(field) == "leFilterMin"
                                                   ? QStringLiteral("最小克重输入错误")
                                                   : QStringLiteral("最大克重输入错误"));
        EXPECT_EQ(env.Responder.Boxes[0].Kind, TMsgKind::Error);
        EXPECT_EQ(frame->focusWidget(), frame->W(field));
        EXPECT_EQ(frame->W<QLineEdit>(field)->selectedText(), QStringLiteral("12a"));
    }
    EXPECT_EQ(g->FilterMinWeight(), G("1040"));
    EXPECT_EQ(g->FilterMaxWeight(), G("1200"));
}

TEST_F(LCYWeightFiltering, AnotherGroupWhileSortingIsJudgedByItsOwnStoredWindow) {
    TLCYWeightGroup* a = AddGroup("1000", "1100", {}, 0);
    TLCYWeightGroup* b = AddGroup("1200", "1300", {}, 1);
    auto* list = frame->W<QListWidget>("lbxWeightGroups");
    auto select = [list](const TLCYWeightGroup* g) {
        list->setCurrentItem(list->findItems(g->GroupName(), Qt::MatchExactly).value(0));
    };
    Start("100");
    select(a);
    ASSERT_EQ(frame->SelectedGroup(), a);
    frame->Settle("1250");
    EXPECT_EQ(frame->Verdict(), QStringLiteral("净重：1,150.0克\n太重，剔除"));
    frame->Settle("0");
    select(b);
    ASSERT_EQ(frame->SelectedGroup(), b);
    EXPECT_TRUE(frame->Sorting());
    EXPECT_FALSE(frame->W("gbxFilterInfo")->isEnabled());
    frame->Settle("1350");
    EXPECT_EQ(frame->Verdict(), QStringLiteral("净重：1,250.0克\n通过"));
    EXPECT_EQ(b->NbOfFiltered(), 1);
    EXPECT_EQ(a->NbOfFiltered(), 0);
    EXPECT_EQ(frame->TubeWeight(), G("100"));
}

TEST_F(LCYWeightFiltering, TheVerdictFillsItsLabelAndKeepsItsSizeAcrossVerdicts) {
    AddGroup("1000", "1100");
    Start("100");
    auto* label = frame->W<QLabel>("lbNetWeight");
    const int large = frame->VerdictPixelSize();
    EXPECT_GT(large, 43);
    for (const char* gross : {"1150", "2500", "500", "0"}) {
        frame->Settle(gross);
        EXPECT_EQ(frame->VerdictPixelSize(), large);
        // The longest verdict fits inside the label.
        const QRect text =
            QFontMetrics(label->font()).boundingRect(QRect(), Qt::AlignCenter, label->text());
        EXPECT_LE(text.width(), label->contentsRect().width()) << gross;
        EXPECT_LE(text.height(), label->contentsRect().height()) << gross;
    }
    // A small screen gets smaller letters, never below the smallest readable size.
    container->resize(400, 300);
    QCoreApplication::processEvents();
    EXPECT_LT(frame->VerdictPixelSize(), large);
    EXPECT_GE(frame->VerdictPixelSize(), 43);
    container->resize(1600, 1000);
    QCoreApplication::processEvents();
    EXPECT_GT(frame->VerdictPixelSize(), large);
}

} // namespace
