// The warp-yarn weighing workstation on the offscreen platform: starting and stopping,
// the road of a bobbin from a reading to a record, the record buttons, the group list and
// the proposed sorting window.
#include "lcy_weighting_test_support.h"

#include "../scale/pty_support.h"
#include "scale_sim_support.h"

#include "config/app_cfg.h"
#include "config/append_log.h"
#include "frames/fitted_label.h"
#include "platform/write_faults.h"
#include "scale/comm_port.h"
#include "scale/scale_protocols.h"
#include "weighing/export_file_dialog.h"
#include "weighing/lcy_weight_csv.h"
#include "weighing/lcy_weight_groups.h"
#include "weighing/weight_histogram.h"

#include <QAbstractProxyModel>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QRadioButton>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>

#include <functional>

#include <poll.h>
#include <unistd.h>

namespace {

// The workstation's scale port saved as `pty` at the default settings, speaking `protocol`
// (empty: the default one).
void SaveScalePort(const TPty& pty, const QString& protocol = QString()) {
    TCommParams params;
    params.SetDefaults();
    params.Port = pty.SlavePath();
    if (!protocol.isEmpty())
        params.Protocol = protocol;
    params.Save();
}

// Feeds readings straight into the frame, without a port. AddGroup prepares the groups, Start
// switches weighing on, and the tests then send single frames or whole settlings and look at the
// group, the grid, the labels and the recorded message boxes.
class LCYWeighting : public ::testing::Test {
protected:
    void SetUp() override {
        container = std::make_unique<QWidget>();
        container->resize(1200, 720);
        frame = new TTestWeighingFrame(container.get(), nullptr);
        frame->show();
        container->show();
    }
    // Takes the frame down while env, with its clock and message box responder, is still alive.
    void TearDown() override { container.reset(); }

    // A group of lot AB12 / S with the given nets, known to WeightGroups().
    TLCYWeightGroup* AddGroup(const char* cyNo, std::initializer_list<const char*> nets,
                              const char* minimum = "1000", int second = 0) {
        auto g = std::make_unique<TLCYWeightGroup>();
        // Names are built from the creation time down to the second, so tests with several groups
        // pass different seconds. The later one is also the newer one in the list.
        g->SetCreateTime(QDateTime(QDate(2019, 5, 30), QTime(10, 0, second)));
        g->SetCyNo(QString::fromLatin1(cyNo));
        g->SetCyDir(QStringLiteral("S"));
        g->SetNetWeightLowLimit(G(minimum));
        for (const char* net : nets)
            g->AddRecord(NetRec(G(net)));
        g->SaveToFile();
        // Taken before the move. The collection owns the group from then on, and the pointer is
        // good until the group is deleted there.
        TLCYWeightGroup* p = g.get();
        WeightGroups().Add(std::move(g));
        return p;
    }
    TLCYWeightGroup* AddGroup(std::initializer_list<const char*> nets) {
        return AddGroup("AB12", nets);
    }
    // Weighing on with a typed tube weight of 100 g; the empty scale seeds the tracking.
    void Start(bool emptyScale = true) {
        // Lets the frame pick up groups added since it was made. It also switches weighing off, so
        // the click below switches it on.
        frame->RefreshData();
        frame->Enter(QStringLiteral(" 12 "), QStringLiteral("100"), QStringLiteral(" 李四 "));
        frame->ClickStatus();
        // A failing ASSERT leaves this helper only, not the calling test; the last message box is
        // printed to tell why the start was refused.
        ASSERT_TRUE(frame->Weighing())
            << (env.Responder.Boxes.empty() ? std::string()
                                            : env.Responder.Boxes.back().Text.toStdString());
        if (emptyScale)
            frame->Frame("0", true);
    }
    QString FileOf(const TLCYWeightGroup* g) { return WeightDataFolder() + g->FileName(); }

    // Declared before the container, so it is constructed earlier and destroyed later than the
    // widgets.
    TWeighingEnv env;
    std::unique_ptr<QWidget> container;
    TTestWeighingFrame* frame = nullptr;
};

TEST_F(LCYWeighting, StartsWithYesterdayAndTodayAsTheLatestDayAndWeighingOff) {
    auto* picker = frame->W<QDateEdit>("dtpProductDate");
    // The clock says 2019-06-01: the picker starts on the day before, and that day itself is the
    // latest it accepts.
    EXPECT_EQ(picker->date(), QDate(2019, 5, 31));
    EXPECT_EQ(picker->maximumDate(), QDate(2019, 6, 1));
    // Past midnight the latest day is still the day the frame was made.
    env.Clock.Set(QDateTime(QDate(2019, 6, 2), QTime(0, 10)));
    frame->RefreshData();
    EXPECT_EQ(picker->maximumDate(), QDate(2019, 6, 1));
    // Beyond the maximum, so the picker falls back to June 1 although the clock already says June
    // 2.
    picker->setDate(QDate(2019, 6, 2));
    EXPECT_EQ(picker->date(), QDate(2019, 6, 1));

    EXPECT_EQ(frame->objectName(), QStringLiteral("fraLCYWeighting"));
    EXPECT_EQ(frame->Text("Label2"), QStringLiteral("经纱称重"));
    EXPECT_EQ(frame->Status(), QStringLiteral("点击开始称重"));
    EXPECT_EQ(frame->StatusBackground(), kStateGrey);
    EXPECT_FALSE(frame->Weighing());
    EXPECT_EQ(frame->LastIndex(), -1);
    auto* grid = frame->W<QTableView>("sgWeights");
    QStringList titles;
    for (int c = 0; c < grid->model()->columnCount(); ++c)
        titles << grid->model()->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(titles,
              (QStringList{QStringLiteral("序号"), QStringLiteral("毛重"), QStringLiteral("管重"),
                           QStringLiteral("净重"), QStringLiteral("机台号"),
                           QStringLiteral("生产日期"), QStringLiteral("称重人")}));
    EXPECT_GE(grid->columnWidth(0), 48);
    EXPECT_EQ(frame->GridRows(), 1); // one empty row
}

// Refusals are tried one wrong input at a time. For the tube weight, 70.0 and 150.0 still pass
// without a question, 69.9 and 150.1 bring one up, and zero, negative or non-numeric values are
// refused outright.
TEST_F(LCYWeighting, StartChecksEachInputInOrderAndAsksAboutAnOddTubeWeight) {
    // No group at all.
    frame->RefreshData();
    frame->ClickStatus();
    ASSERT_EQ(env.Responder.Boxes.size(), 1u);
    EXPECT_EQ(env.Responder.Boxes[0].Text, QStringLiteral("还没有定义称重组"));
    EXPECT_EQ(env.Responder.Boxes[0].Kind, TMsgKind::Error);
    EXPECT_FALSE(frame->Weighing());

    AddGroup({});
    struct Case {
        const char* machine;
        const char* tube;
        const char* weighter;
        const char* message; // error box, or "" for none
        bool asks;           // the confirmation about the tube weight comes first
        // The answer to the question about the tube weight. Cases without a question carry Ok,
        // which is not used.
        TMsgResult answer;
        bool starts;
    } cases[] = {
        {" ", "100", "张三", "请输入包覆机台号", false, TMsgResult::Ok, false},
        {"abc", "100", "张三", "包覆机台号只能填写数字", false, TMsgResult::Ok, false},
        {"1 2", "100", "张三", "包覆机台号只能填写数字", false, TMsgResult::Ok, false},
        {"12", "abc", "张三", "纸管克重不正确", false, TMsgResult::Ok, false},
        {"12", "0", "张三", "纸管克重不正确", false, TMsgResult::Ok, false},
        {"12", "-80", "张三", "纸管克重不正确", false, TMsgResult::Ok, false},
        {"12", "70.0", "张三", "", false, TMsgResult::Ok, true},
        {"12", "150.0", "张三", "", false, TMsgResult::Ok, true},
        {"12", "69.9", "张三", "", true, TMsgResult::Cancel, false},
        {"12", "150.1", "张三", "", true, TMsgResult::Cancel, false},
        {"12", "69.9", "张三", "", true, TMsgResult::Ok, true},
        {"12", "100", "  ", "请输入称重人", false, TMsgResult::Ok, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tube) + " " + c.message);
        // Switches weighing off again after a case that started it; otherwise the next click would
        // stop weighing instead of checking the inputs.
        frame->RefreshData();
        frame->Enter(QString::fromUtf8(c.machine), QString::fromUtf8(c.tube),
                     QString::fromUtf8(c.weighter));
        env.Responder.Boxes.clear();
        env.Responder.Answers = {c.answer};
        frame->ClickStatus();
        EXPECT_EQ(frame->Weighing(), c.starts);
        std::vector<QString> texts;
        for (const TMsgBox& b : env.Responder.Boxes)
            texts.push_back(b.Text);
        // Compared as a sequence, so an extra box, a missing one or a wrong order all fail.
        std::vector<QString> expected;
        if (c.asks)
            expected.push_back(
                QStringLiteral("纸管克重 %1 可疑，确定正确吗？").arg(QString::fromUtf8(c.tube)));
        if (*c.message)
            expected.push_back(QString::fromUtf8(c.message));
        EXPECT_EQ(texts, expected);
        if (c.asks) {
            EXPECT_EQ(env.Responder.Boxes[0].Kind, TMsgKind::Confirmation);
        }
    }

    // Nothing selected.
    frame->RefreshData();
    // Groups exist but none is selected, which gets a message of its own, different from the one
    // for an empty list.
    frame->W<QListWidget>("lbxWeightGroups")->clearSelection();
    EXPECT_EQ(frame->CurrentGroup(), nullptr);
    EXPECT_FALSE(frame->W("sbtDelWeightGroup")->isEnabled());
    env.Responder.Boxes.clear();
    frame->ClickStatus();
    ASSERT_EQ(env.Responder.Boxes.size(), 1u);
    EXPECT_EQ(env.Responder.Boxes[0].Text, QStringLiteral("请选择一个称重组"));
}

TEST_F(LCYWeighting, WeighingLocksTheInputsAndTakesTheTrimmedValues) {
    AddGroup({});
    Start();
    // The typed " 12 " is trimmed and given the BF prefix.
    EXPECT_EQ(frame->CurMachineNum(), QStringLiteral("BF12"));
    EXPECT_EQ(frame->CurWeighter(), QStringLiteral("李四"));
    EXPECT_EQ(frame->CurTubeWeight(), G("100"));
    EXPECT_EQ(frame->CurProductDate(), QDate(2019, 5, 31));
    EXPECT_EQ(frame->Status(), QStringLiteral("等待新数据"));
    EXPECT_EQ(frame->StatusBackground(), QColor(0, 255, 0));
    EXPECT_EQ(frame->StatusLetters(), QColor(0, 0, 255));
    // What could change the group or the inputs under a running weighing is disabled.
    for (const char* locked : {"gbxWeightGroups", "gbxGroupInfo", "sbtDelGroupWeights",
                               "sbtExportGroupData", "gbxWeightingInfo"})
        EXPECT_FALSE(frame->W(locked)->isEnabled()) << locked;
    // Upload, download and deleting the last weight stay within reach between bobbins.
    for (const char* open : {"sbtUploadData", "sbtDownloadData", "sbtDelLastWeight", "lbNetWeight"})
        EXPECT_TRUE(frame->W(open)->isEnabled()) << open;

    frame->ClickStatus(); // off again
    EXPECT_FALSE(frame->Weighing());
    EXPECT_EQ(frame->Status(), QStringLiteral("点击开始称重"));
    EXPECT_TRUE(frame->W("gbxWeightingInfo")->isEnabled());
    // Each activation switches weighing off.
    frame->ClickStatus();
    ASSERT_TRUE(frame->Weighing());
    frame->RefreshData();
    EXPECT_FALSE(frame->Weighing());
}

// Follows one bobbin through its states: unsteady, at rest and recorded, settling again and
// corrected, taken off. A load becomes a record when it comes to rest after the scale was empty,
// and further steady readings of it belong to that record.
TEST_F(LCYWeighting, BobbinsBecomeRecordsWhenTheyComeToRestAsANewLoad) {
    TLCYWeightGroup* g = AddGroup({});
    frame->RefreshData();
    // A bobbin is being put on when weighing starts: it is never recorded.
    frame->Frame("0", true);
    // The frame follows the scale before weighing is on, so it already knows of a load on its way
    // up when the button is clicked.
    frame->Frame("1504.0", false);
    // Without the empty-scale frame: a zero here would make the 1500.0 below count as a new load.
    Start(false);
    frame->Frame("1500.0", true);
    frame->Frame("1500.0", true);
    EXPECT_EQ(g->Count(), 0);
    // The net is shown, 1500 less 100 for the tube, although nothing has been recorded.
    EXPECT_EQ(frame->Status(), QStringLiteral("净重：1,400.0克"));
    frame->Settle("0");
    EXPECT_EQ(frame->Status(), QStringLiteral("等待新数据"));

    // Unsteady, then at rest: recorded once.
    frame->Frame("1204.0", false);
    EXPECT_EQ(frame->Status(), QStringLiteral("等待数据稳定"));
    EXPECT_EQ(frame->StatusLetters(), kStateRed);
    EXPECT_EQ(frame->Text("lbTitle"), QStringLiteral("1,204.0"));
    EXPECT_EQ(frame->W<QLabel>("lbTitle")->palette().color(QPalette::Window), kStateRed);
    // One steady frame after the unsteady one is enough to record the bobbin.
    frame->Frame("1200.0", true);
    EXPECT_EQ(frame->W<QLabel>("lbTitle")->palette().color(QPalette::Window), QColor(0, 128, 0));
    ASSERT_EQ(g->Count(), 1);
    EXPECT_EQ(frame->Status(), QStringLiteral("净重：1,100.0克"));
    EXPECT_EQ(frame->StatusLetters(), QColor(0, 0, 0));
    const TLCYWeightRec r = g->GetRecord(0);
    // Gross and tube weight are stored apart; the net of 1100 is derived from them.
    EXPECT_EQ(r.GrossWeight, G("1200"));
    EXPECT_EQ(r.TubeWeight, G("100"));
    EXPECT_EQ(r.MachineNum, QStringLiteral("BF12"));
    EXPECT_EQ(r.ProductDate, QDate(2019, 5, 31));
    EXPECT_EQ(r.Weighter, QStringLiteral("李四"));
    // The time comes from the clock of the test environment, which is why it can be compared
    // exactly.
    EXPECT_EQ(r.RecTime, env.Clock.Now());
    EXPECT_EQ(frame->LastIndex(), 0);
    EXPECT_EQ(frame->GridRows(), 1); // the first record takes the empty row
    EXPECT_EQ(frame->Cell(0, 3), QStringLiteral("1100.0"));
    EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重1筒"));
    {
        // Read back without a save by the test, so the record must have reached the disk as soon
        // as it was made.
        TLCYWeightGroup onDisk; // the group file with its side log
        ASSERT_TRUE(onDisk.LoadFromFile(FileOf(g)));
        ASSERT_EQ(onDisk.Count(), 1);
        EXPECT_EQ(onDisk.GetRecord(0).GrossWeight, G("1200"));
    }

    // Still at rest: the same bobbin is not recorded again; settling 1.5 g heavier
    // corrects its record.
    frame->Frame("1200.0", true);
    frame->Settle("1201.5");
    ASSERT_EQ(g->Count(), 1);
    // 1201.5 less 100. The correction changes the existing record, its grid row and the status,
    // and the count stays at 1.
    EXPECT_EQ(g->GetRecord(0).NetWeight(), G("1101.5"));
    EXPECT_EQ(frame->Cell(0, 1), QStringLiteral("1201.5"));
    EXPECT_EQ(frame->Status(), QStringLiteral("净重：1,101.5克"));

    // Off, and the next bobbin: a new grid row, the counter without padding.
    frame->Settle("0");
    EXPECT_EQ(frame->Status(), QStringLiteral("等待新数据"));
    frame->Settle("1150.0");
    ASSERT_EQ(g->Count(), 2);
    EXPECT_EQ(frame->GridRows(), 2);
    EXPECT_EQ(frame->Cell(1, 0), QStringLiteral("2"));
    // The grid's current row follows the newest record.
    EXPECT_EQ(frame->W<QTableView>("sgWeights")->currentIndex().row(), 1);
    EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重2筒"));
}

// When the scale goes away (port gone, nothing received, an error frame), the big status
// stops showing the last net weight as if it were current and waits, as weighing does
// between bobbins.
// Two bobbins on their way and the disk slow with the second: the first is shown and counted
// as soon as it is stored, the screen waiting for nothing of the second; each sync is made on
// the storage thread.
TEST_F(LCYWeighting, AStoredBobbinIsShownWhileTheNextIsStillOnItsWay) {
    TLCYWeightGroup* g = AddGroup({"1100"});
    Start();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    std::atomic<int> syncs{0}, onGui{0};
    const Qt::HANDLE gui = QThread::currentThreadId();
    {
        TWriteFaultGuard slow([&](const QString& path, platform::TWriteStep step) {
            if (step != platform::TWriteStep::Sync || !path.endsWith(QStringLiteral(".xml.log")))
                return 0;
            if (QThread::currentThreadId() == gui)
                ++onGui;
            else if (++syncs == 2) {
                // The second bobbin's sync; a screen waiting for it is let go in the end, late.
                holding = true;
                released.wait_for(std::chrono::seconds(10));
                holding = false;
            }
            return 0;
        });
        auto reading = [](const char* grams, int32_t flags) {
            TScaleReading r;
            r.Weight = G(grams);
            r.Flags = flags;
            return r;
        };
        frame->HandleReading(reading("1300", srStable | srNewLoad));
        frame->HandleReading(reading("0", srStable | srNewLoad));
        frame->HandleReading(reading("1400", srStable | srNewLoad));
        ASSERT_TRUE(WaitUntil([&] { return g->Count() == 2; }));
        EXPECT_TRUE(holding);
        EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重2筒"));
        EXPECT_EQ(frame->Cell(1, 3), QStringLiteral("1200.0"));
        release.set_value();
        ASSERT_TRUE(WaitUntil([&] { return RecordStorage().Settled(); }));
    }
    EXPECT_EQ(g->Count(), 3);
    EXPECT_EQ(frame->Cell(2, 3), QStringLiteral("1300.0"));
    EXPECT_EQ(frame->Status(), QStringLiteral("净重：1,300.0克"));
    EXPECT_EQ(syncs, 2);
    EXPECT_EQ(onGui, 0);
}

// When the scale goes away (port gone, nothing received, an error frame), the big status
// stops showing the last net weight as if it were current and waits, as weighing does
// between bobbins.
TEST_F(LCYWeighting, TheStatusWaitsWhileTheScaleIsAway) {
    AddGroup({});
    Start();
    // Never opened successfully, and used just for its state; the frame is told about it by hand
    // below.
    TCommPort gone; // a port that cannot open: what an unplugged scale's adapter gives
    TCommParams params;
    params.Port = QStringLiteral("/dev/no-such-scale-port");
    ASSERT_FALSE(gone.Open(params, {}, {}));
    ASSERT_EQ(gone.State(), csOpenFailed);
    const struct {
        const char* Name;
        std::function<void()> Away;
    } cases[] = {
        {"port gone",
         [&] {
             frame->ShowPortState(&gone);
         }},
        {"no data",
         [&] {
             frame->ShowNoData();
         }},
        {"scale error",
         [&] {
             frame->ShowScaleError(QStringLiteral("电子秤超量程"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Puts a fresh bobbin on so that a net weight stands in the status before the scale goes
        // away. The zero at the end of the round empties the scale for the next case.
        frame->Settle("1200");
        ASSERT_EQ(frame->Status(), QStringLiteral("净重：1,100.0克"));
        c.Away();
        EXPECT_EQ(frame->Status(), QStringLiteral("等待新数据"));
        EXPECT_EQ(frame->StatusLetters(), kStateBlue);
        frame->Settle("0");
    }
    // Not weighing: the status keeps its invitation.
    frame->ClickStatus();
    ASSERT_FALSE(frame->Weighing());
    frame->ShowNoData();
    EXPECT_EQ(frame->Status(), QStringLiteral("点击开始称重"));
}

TEST_F(LCYWeighting, TheMinimumNetWeightIsRecordedAndATenthLessIsRejected) {
    TLCYWeightGroup* g = AddGroup("AB12", {}, "1000");
    Start();
    frame->Settle("1099.9"); // net 999.9
    EXPECT_EQ(frame->Status(), QStringLiteral("净重：999.9克\n太轻，剔除"));
    EXPECT_EQ(frame->StatusLetters(), QColor(0, 0, 255));
    EXPECT_EQ(g->Count(), 0);
    frame->Settle("0");
    frame->Settle("1100.0"); // net 1000.0
    ASSERT_EQ(g->Count(), 1);
    EXPECT_EQ(g->GetRecord(0).NetWeight(), G("1000"));
}

TEST_F(LCYWeighting, DeletingTheLastRecordWhileWeighingLetsARessettleChangeNothing) {
    TLCYWeightGroup* g = AddGroup({"1100"});
    Start();
    frame->Settle("1300.0");
    ASSERT_EQ(g->Count(), 2);
    // The bobbin of the deleted record is still lying on the scale at this point.
    frame->Click("sbtDelLastWeight"); // no question
    EXPECT_TRUE(env.Responder.Boxes.empty());
    ASSERT_EQ(g->Count(), 1);
    EXPECT_EQ(frame->GridRows(), 1);
    EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重   1筒"));
    // Two grams more would normally correct the bobbin's record. That record is gone, and the
    // correction must not land on record 0, which belongs to an earlier bobbin.
    frame->Settle("1302.0");
    EXPECT_EQ(g->Count(), 1);
    EXPECT_EQ(g->GetRecord(0).NetWeight(), G("1100"));
    // The group file and its side log are searched together, since a change may stand in either of
    // them.
    EXPECT_FALSE(
        (ReadBytes(FileOf(g)) + ReadBytes(FileOf(g) + QStringLiteral(".log"))).contains("1302"));
    // The next bobbin is recorded as usual.
    frame->Settle("0");
    frame->Settle("1250.0");
    ASSERT_EQ(g->Count(), 2);
    EXPECT_EQ(g->GetRecord(1).NetWeight(), G("1150"));

    // Down to no record: one emptied row stays.
    frame->Click("sbtDelLastWeight");
    frame->Click("sbtDelLastWeight");
    EXPECT_EQ(g->Count(), 0);
    // The grid keeps one blank row when there is nothing to show, the same as at the start.
    EXPECT_EQ(frame->GridRows(), 1);
    EXPECT_EQ(frame->Cell(0, 3), QString());
    EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重   0筒"));
}

TEST_F(LCYWeighting, PoundsAreRecordedInGramsWhileTheTitleTellsTheConversion) {
    TLCYWeightGroup* g = AddGroup({});
    Start();
    // Raw values count tenths: 31 unsteady, then 30 at rest, which is 3.0 lb.
    frame->RawFrame(31, false, true);
    frame->RawFrame(30, true, true); // 3.0 lb
    // The raw value counts ten-thousandths of a gram: 3 times 453.5924 is 1360.7772. The record
    // keeps these four decimals, while title and status round to 1360.8 and, less the tube,
    // 1260.8.
    const Currency gross = Currency::FromRaw(13607772);
    ASSERT_EQ(g->Count(), 1);
    EXPECT_EQ(g->GetRecord(0).GrossWeight, gross);
    EXPECT_EQ(frame->Text("lbTitle"),
              QStringLiteral("电子秤的重量单位是Lb，已自动转换为克：1360.8"));
    EXPECT_EQ(frame->W<QLabel>("lbTitle")->palette().color(QPalette::Window), kStateRed);
    EXPECT_EQ(frame->Status(), QStringLiteral("净重：1,260.8克"));
}

// The weight and the status read from the scale 2 m away: digits of 30 pixels in the
// smallest window, in step with a higher one.
TEST_F(LCYWeighting, TheWeightAndTheStatusReadFromTheScale) {
    AddGroup({});
    Start();
    frame->Settle("1250.0");
    const struct {
        QSize Window;
        int Digits;
    } cases[] = {{{1125, 596}, 30}, {{1366, 768}, 38}, {{1920, 1080}, 54}};
    auto digitsOf = [&](const char* name) {
        return QFontMetrics(frame->W<QLabel>(name)->font())
            .tightBoundingRect(QStringLiteral("0123456789"))
            .height();
    };
    int statusBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Window.width());
        container->resize(c.Window);
        frame->resize(c.Window);
        QApplication::processEvents();
        EXPECT_GE(digitsOf("lbTitle"), c.Digits);
        EXPECT_LE(digitsOf("lbTitle"), c.Digits + 3);
        // The status as large, unless a smaller size keeps it on one line in its column.
        auto* status = frame->W<QLabel>("lbNetWeight");
        EXPECT_GE(digitsOf("lbNetWeight"), 30);
        EXPECT_LE(digitsOf("lbNetWeight"), c.Digits + 3);
        EXPECT_GE(digitsOf("lbNetWeight"), statusBefore);
        if (status->font().pixelSize() > FontWithDigitHeight(status->font(), 30).pixelSize()) {
            EXPECT_LE(status->fontMetrics().horizontalAdvance(status->text()), status->width());
        }
        statusBefore = digitsOf("lbNetWeight");
    }
}

// In the smallest window a long port error stays inside the top display: the function's
// title keeps its room, the text ends in "…" and the tooltip holds the whole of it.
TEST_F(LCYWeighting, ALongPortErrorStaysInsideTheTopDisplay) {
    container->resize(995, 545); // what a 1125 x 595 window leaves beside the navigator
    frame->resize(container->size());
    const QString error = QStringLiteral(
        "读串口/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0出错：串口设备读写出错，"
        "可能已经拔出（输入/输出错误，错误代码：5）");
    frame->ShowScaleError(error);
    QApplication::processEvents();
    auto* title = frame->W<TFittedLabel>("lbTitle");
    auto* function = frame->W<QLabel>("Label2");
    EXPECT_EQ(title->text(), error);
    EXPECT_GE(function->width(), function->sizeHint().width());
    EXPECT_LE(title->mapTo(frame, QPoint(title->width(), 0)).x(), frame->width());
    EXPECT_FALSE(title->geometry().intersects(function->geometry()));
    EXPECT_TRUE(title->ShownText().endsWith(QStringLiteral("…")))
        << title->ShownText().toStdString();
    title->grab();
    EXPECT_EQ(title->toolTip(), error);
    // A weight fits and needs no tooltip.
    frame->ShowScaleError(QStringLiteral("没收到数据"));
    title->grab();
    EXPECT_EQ(title->ShownText(), QStringLiteral("没收到数据"));
    EXPECT_EQ(title->toolTip(), QString());
}

TEST_F(LCYWeighting, TheProposedWindowFollowsTheRecordsAndTheWidth) {
    TLCYWeightGroup* g = AddGroup({"1100", "1101", "1105", "1111", "1112", "1113"});
    frame->RefreshData();
    // With a width of 10, 1105 to 1115 holds four nets: 1105, 1111, 1112 and 1113. Starting at
    // 1100 would hold three.
    EXPECT_EQ(g->FilterMinWeight(), G("1105"));
    EXPECT_EQ(g->FilterMaxWeight(), G("1115"));
    EXPECT_EQ(frame->Text("lbPreFilterRange"), QStringLiteral("1,105.0～1,115.0克"));
    EXPECT_EQ(frame->Text("lbPreFilterCount"), QStringLiteral("4"));
    // What the four nets have above the lower bound: 0, 6, 7 and 8 make 21 g, about half a percent
    // of their weight of some 4.4 kg.
    EXPECT_EQ(frame->Text("lbPreFilterWasted"), QStringLiteral("21.0克/0.5%"));
    EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重   6筒"));

    // A wider window; an invalid width leaves the group alone and empties the labels.
    frame->Type("lePreFilterOffset", QStringLiteral("20"));
    // From 1100 to 1120 the window holds all six nets.
    EXPECT_EQ(g->FilterMinWeight(), G("1100"));
    EXPECT_EQ(g->FilterMaxWeight(), G("1120"));
    EXPECT_FALSE(frame->W("lbOffsetIllegal")->isVisibleTo(frame));
    // A width whose window the database's columns cannot hold is refused like any other.
    for (const char* bad : {"0", "x", "-5", "", "99999999999", "99999999999999999"}) {
        frame->Type("lePreFilterOffset", QString::fromLatin1(bad));
        EXPECT_TRUE(frame->W("lbOffsetIllegal")->isVisibleTo(frame)) << bad;
        EXPECT_EQ(frame->Text("lbPreFilterRange"), QString());
        // The group keeps the window of the last valid width, 20, even though its label is empty.
        EXPECT_EQ(g->FilterMaxWeight(), G("1120"));
    }
    frame->Type("lePreFilterOffset", QStringLiteral(" 10 "));
    EXPECT_FALSE(frame->W("lbOffsetIllegal")->isVisibleTo(frame));
    EXPECT_EQ(g->FilterMinWeight(), G("1105"));

    // "删除本组数据": the window goes to [0, 0) and the picked count to 0.
    g->SetNbOfFiltered(3);
    env.Responder.Answers = {TMsgResult::Ok};
    frame->Click("sbtDelGroupWeights");
    ASSERT_EQ(env.Responder.Boxes.size(), 1u);
    EXPECT_EQ(env.Responder.Boxes[0].Text,
              QStringLiteral("确定要删除当前称重组的所有称重记录吗？"));
    EXPECT_EQ(g->Count(), 0);
    // The label is empty and both bounds go back to zero, so no window of the deleted records is
    // left in the group.
    EXPECT_EQ(g->FilterMinWeight(), Currency());
    EXPECT_EQ(g->FilterMaxWeight(), Currency());
    EXPECT_EQ(g->NbOfFiltered(), 0);
    EXPECT_EQ(frame->GridRows(), 1);
    EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重   0筒"));
    EXPECT_EQ(frame->Text("lbPreFilterRange"), QString());
}

// A record that cannot be written: told once, the bobbin shown as not recorded (its
// resettling corrects no other record), and the next bobbins recorded as usual.
TEST_F(LCYWeighting, ARecordThatCannotBeWrittenIsToldOnceAndWeighingGoesOn) {
    TLCYWeightGroup* g = AddGroup({"1100"});
    Start();
    const QString sideLog = g->SideLogFile();
    int failures = 0;
    // The hook fails writes to the side log for as long as `failures` is above zero and lets other
    // files through; returning 0 means no fault. It reads the counter by reference, so the test
    // turns the fault on and off by assigning to it.
    THookGuard fault(platform::SetWriteFaultHook([&](const QString& p, platform::TWriteStep s) {
                         if (p != sideLog || failures <= 0)
                             return 0;
                         --failures;
                         return ENOSPC;
                     }),
                     &platform::SetWriteFaultHook);
    // Far more than the writes that follow, so the log fails until the counter is set back to
    // zero.
    failures = 1000;
    frame->Settle("1300.0");
    EXPECT_EQ(frame->Status(), QStringLiteral("净重：1,200.0克，没有记录"));
    EXPECT_EQ(frame->StatusLetters(), kStateRed);
    // A settling normally corrects the record made for the bobbin. Here there is none, so the last
    // record in the group must not be taken for it.
    frame->Settle("1301.5"); // resettles: the earlier record stays as it was
    EXPECT_EQ(g->GetRecord(0).NetWeight(), G("1100"));
    EXPECT_EQ(frame->Status(), QStringLiteral("净重：1,201.5克，没有记录"));
    frame->Settle("0");
    frame->Settle("1250.0"); // fails again: no second box
    // Gives a box that is shown later, from the event loop, the chance to appear before the boxes
    // are counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(g->Count(), 1);
    ASSERT_EQ(env.Responder.Boxes.size(), 1u);
    EXPECT_EQ(env.Responder.Boxes[0].Kind, TMsgKind::Error);
    // The message names the file that failed, so the operator can tell which disk or folder is
    // concerned.
    EXPECT_TRUE(env.Responder.Boxes[0].Text.contains(sideLog))
        << env.Responder.Boxes[0].Text.toStdString();

    failures = 0;
    frame->Settle("0");
    frame->Settle("1200.0");
    ASSERT_EQ(g->Count(), 2);
    EXPECT_EQ(frame->Status(), QStringLiteral("净重：1,100.0克"));
    EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重2筒"));
    TLCYWeightGroup onDisk;
    ASSERT_TRUE(onDisk.LoadFromFile(FileOf(g)));
    // The two records are the one from the start and the 1200.0 bobbin; the failed bobbins left
    // nothing in the files.
    EXPECT_EQ(onDisk.Count(), 2);
    // A new run of failures is told again.
    failures = 1;
    frame->Settle("0");
    frame->Settle("1180.0");
    QCoreApplication::processEvents();
    EXPECT_EQ(env.Responder.Boxes.size(), 2u);
}

// Deleting a group whose index cannot be written: the group stays, on the list as on disk.
TEST_F(LCYWeighting, AGroupThatCannotBeDeletedStaysOnTheList) {
    AddGroup("AB12", {"1100"}, "1000", 1);
    TLCYWeightGroup* g = AddGroup("CD34", {"1200", "1201"}, "1000", 2);
    frame->RefreshData();
    auto* list = frame->W<QListWidget>("lbxWeightGroups");
    ASSERT_EQ(list->count(), 2);
    const QString name = g->GroupName();
    // Looked up by name, so the test does not depend on where the list puts the group.
    list->setCurrentRow(list->row(list->findItems(name, Qt::MatchExactly).value(0)));
    ASSERT_EQ(frame->CurrentGroup(), g);
    // Fails the index file alone; the group's own file could be written or removed freely.
    THookGuard fault(platform::SetWriteFaultHook([](const QString& p, platform::TWriteStep) {
                         return p.endsWith(QStringLiteral("group_list.txt")) ? EACCES : 0;
                     }),
                     &platform::SetWriteFaultHook);
    env.Responder.Answers = {TMsgResult::Ok};
    frame->Click("sbtDelWeightGroup");
    // The first box is the question before deleting, the second the error.
    ASSERT_EQ(env.Responder.Boxes.size(), 2u);
    EXPECT_EQ(env.Responder.Boxes[1].Kind, TMsgKind::Error);
    EXPECT_TRUE(env.Responder.Boxes[1].Text.contains(QStringLiteral("group_list.txt")));
    EXPECT_EQ(list->count(), 2);
    EXPECT_TRUE(WeightGroups().Exists(name));
    // Asked for again through the frame instead of using `g`, so the checks hold for whatever
    // object now stands for the group.
    ASSERT_NE(frame->CurrentGroup(), nullptr);
    EXPECT_EQ(frame->CurrentGroup()->GroupName(), name);
    EXPECT_EQ(frame->CurrentGroup()->Count(), 2);
    EXPECT_TRUE(QFile::exists(WeightDataFolder() + frame->CurrentGroup()->FileName()));

    // With the fault lifted the same click deletes the group, so the failed attempt left the frame
    // in working order.
    fault.Restore();
    env.Responder.Answers = {TMsgResult::Ok};
    frame->Click("sbtDelWeightGroup");
    EXPECT_EQ(list->count(), 1);
    EXPECT_FALSE(WeightGroups().Exists(name));
}

// What the group files had to say at the start is told once, over the list as it stands: the
// damaged index (the list rebuilt), and a group file an older copy replaced (its side log
// kept aside, the screen showing what the file holds).
TEST_F(LCYWeighting, ADamagedIndexAndAReplacedGroupFileAreToldOnce) {
    const QString older = AddGroup("AB12", {"1100"}, "1000", 1)->GroupName();
    TLCYWeightGroup* g = AddGroup("CD34", {"1200"}, "1000", 2);
    const QString name = g->GroupName();
    const QString file = FileOf(g);
    const QByteArray olderCopy = ReadBytes(file);
    for (const char* net : {"1201", "1202"})
        g->AddRecord(NetRec(G(net)));
    g->SaveToFile();
    for (const char* net : {"1203", "1204"})
        g->AddRecord(NetRec(G(net)));
    const QString log = TAppendLog::SideLogOf(file);
    const QByteArray logBytes = ReadBytes(log);
    FinalizeWeightGroups();
    // The copy put in place while the program was away; the index lost the other group.
    WriteBytes(file, olderCopy);
    WriteBytes(log, logBytes);
    const QString index = WeightDataFolder() + QStringLiteral("group_list.txt");
    WriteBytes(index, (name + u'=' + QFileInfo(file).fileName() + QStringLiteral("\r\n") +
                       QStringLiteral("\x01\x02 不是索引行\r\n"))
                          .toUtf8());

    frame->RefreshData();
    auto* list = frame->W<QListWidget>("lbxWeightGroups");
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(1)->text(), older);
    ASSERT_NE(frame->CurrentGroup(), nullptr);
    EXPECT_EQ(frame->CurrentGroup()->GroupName(), name);
    EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重   1筒"));
    ASSERT_EQ(env.Responder.Boxes.size(), 2u);
    for (const TMsgBox& box : env.Responder.Boxes)
        EXPECT_EQ(box.Kind, TMsgKind::Warning);
    EXPECT_EQ(env.Responder.Boxes[0].Text,
              QStringLiteral("称重组列表文件已损坏：%1\r\n损坏的文件已另存为%1.damaged，"
                             "称重组列表已按称重记录文件夹中的文件重建（找回1个称重组）。")
                  .arg(index));
    EXPECT_EQ(env.Responder.Boxes[1].Text,
              QStringLiteral("称重组%1的追加记录与称重记录文件不符（称重记录文件可能被较早的副本"
                             "替换）：%2\r\n追加记录已另存为%3.damaged，称重组现在显示称重记录"
                             "文件中的1条记录。")
                  .arg(name, file, log));
    EXPECT_EQ(ReadBytes(log + QStringLiteral(".damaged")), logBytes);

    list->setCurrentRow(1);
    list->setCurrentRow(0);
    frame->RefreshData();
    EXPECT_EQ(env.Responder.Boxes.size(), 2u);
}

TEST_F(LCYWeighting, SelectingAnotherGroupShowsItAndRecomputesItsWindow) {
    TLCYWeightGroup* a = AddGroup("AA1", {"1100", "1101"}, "1000", 1);
    TLCYWeightGroup* b = AddGroup("BB2", {"1200", "1230", "1231"}, "900.5", 2);
    frame->RefreshData();
    auto* list = frame->W<QListWidget>("lbxWeightGroups");
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), b->GroupName()); // newest first
    EXPECT_EQ(frame->CurrentGroup(), b);
    // Of 1200, 1230 and 1231 the last two fit in one window of 10, so it starts at 1230.
    EXPECT_EQ(b->FilterMinWeight(), G("1230"));
    // The window is computed when a group is shown, so the one not selected so far still has none.
    EXPECT_EQ(a->FilterMaxWeight(), Currency()); // not yet looked at

    list->setCurrentRow(1);
    EXPECT_EQ(frame->CurrentGroup(), a);
    EXPECT_EQ(a->FilterMinWeight(), G("1100"));
    EXPECT_EQ(a->FilterMaxWeight(), G("1110"));
    EXPECT_EQ(frame->W<QGroupBox>("gbxGroupInfo")->title(),
              QStringLiteral("称重组 - %1").arg(a->GroupName()));
    EXPECT_EQ(frame->W<QLineEdit>("leCyNo")->text(), QStringLiteral("AA1"));
    EXPECT_TRUE(frame->W<QRadioButton>("rbDirS")->isChecked());
    // The info box shows the group's direction but does not let it be changed.
    EXPECT_FALSE(frame->W("rbDirS")->isEnabled());
    EXPECT_EQ(frame->W<QLineEdit>("leNetWLowLimit")->text(), QStringLiteral("1000.0"));
    EXPECT_EQ(frame->GridRows(), 2);
    EXPECT_EQ(frame->Cell(1, 3), QStringLiteral("1101.0"));
    auto* hist = frame->W<TWeightHistogram>("pbHistogram");
    EXPECT_EQ(hist->Count(), 2);

    // Deleting moves the selection to the entry now at the same place, or the new last.
    env.Responder.Answers = {TMsgResult::Ok};
    // Kept before the delete: `a` is destroyed with its group, and its file name could not be
    // asked for afterwards.
    const QString fileA = FileOf(a);
    frame->Click("sbtDelWeightGroup");
    EXPECT_EQ(env.Responder.Boxes.back().Text,
              QStringLiteral("删除称重组会同时删除组内所有的称重记录。\r\n确定要删除吗？"));
    EXPECT_FALSE(QFile::exists(fileA));
    ASSERT_EQ(list->count(), 1);
    // The deleted entry was the last of the list, so the selection goes to the new last one.
    EXPECT_EQ(frame->CurrentGroup(), b);
    env.Responder.Answers = {TMsgResult::Cancel};
    frame->Click("sbtDelWeightGroup");
    EXPECT_EQ(list->count(), 1);
    env.Responder.Answers = {TMsgResult::Ok};
    frame->Click("sbtDelWeightGroup");
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(frame->CurrentGroup(), nullptr);
    // With no group left the info box returns to its neutral title and its fields are emptied.
    EXPECT_EQ(frame->W<QGroupBox>("gbxGroupInfo")->title(), QStringLiteral("称重组信息"));
    EXPECT_EQ(frame->W<QLineEdit>("leCyNo")->text(), QString());
    EXPECT_FALSE(frame->W<QRadioButton>("rbDirS")->isChecked());
    EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重    0筒"));
    EXPECT_EQ(hist->Count(), 0);
}

// Leaving the workstation and coming back (the navigator's SetState 0, then 1) finds the group
// the operator was weighing, not the newest one. Weighing is off and the tube weight is asked
// for again, as on every activation; a group gone meanwhile gives way to the first entry.
TEST_F(LCYWeighting, ComingBackFindsTheGroupBeingWeighed) {
    TPty pty;
    SaveScalePort(pty);
    TLCYWeightGroup* a = AddGroup("AA1", {"1100", "1101"}, "1000", 1);
    TLCYWeightGroup* b = AddGroup("BB2", {"1200"}, "1000", 2);
    auto* list = frame->W<QListWidget>("lbxWeightGroups");
    auto* tube = frame->W<QLineEdit>("leTubeW");
    auto comeBack = [&] {
        frame->SetState(0);
        return frame->SetState(1);
    };
    auto chosen = [&] {
        const QList<QListWidgetItem*> s = list->selectedItems();
        return s.size() == 1 ? s[0]->text() : QStringLiteral("(%1 selected)").arg(s.size());
    };

    ASSERT_TRUE(frame->SetState(1));
    ASSERT_EQ(frame->CurrentGroup(), b); // the newest comes first
    QListWidgetItem* entryA = list->item(1);
    ASSERT_EQ(entryA->text(), a->GroupName());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(entryA).center());
    ASSERT_EQ(frame->CurrentGroup(), a);
    QTest::keyClicks(frame->W("leMachineNum"), QStringLiteral("12"));
    QTest::keyClicks(tube, QStringLiteral("100"));
    frame->Type("leWeighter", QStringLiteral("李四"));
    frame->ClickStatus();
    ASSERT_TRUE(frame->Weighing());

    ASSERT_TRUE(comeBack());
    EXPECT_EQ(frame->CurrentGroup(), a);
    EXPECT_EQ(chosen(), a->GroupName());
    EXPECT_EQ(frame->W<QGroupBox>("gbxGroupInfo")->title(),
              QStringLiteral("称重组 - %1").arg(a->GroupName()));
    EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重   2筒"));
    EXPECT_EQ(frame->Cell(1, 3), QStringLiteral("1101.0"));
    EXPECT_FALSE(frame->Weighing());
    EXPECT_EQ(frame->Status(), QStringLiteral("点击开始称重"));
    EXPECT_TRUE(frame->W("gbxWeightGroups")->isEnabled());
    EXPECT_EQ(frame->W<QLineEdit>("leMachineNum")->text(), QStringLiteral("12"));
    EXPECT_TRUE(tube->text().isEmpty());
    EXPECT_FALSE(tube->isReadOnly());
    env.Responder.Boxes.clear();
    frame->ClickStatus();
    ASSERT_EQ(env.Responder.Boxes.size(), 1u);
    EXPECT_EQ(env.Responder.Boxes[0].Text, QStringLiteral("纸管克重不正确"));
    QTest::keyClicks(tube, QStringLiteral("100"));
    frame->ClickStatus();
    ASSERT_TRUE(frame->Weighing());
    EXPECT_EQ(frame->CurrentGroup(), a);

    // A group defined meanwhile is listed first; the operator's stays chosen.
    TLCYWeightGroup* c = AddGroup("CC3", {}, "1000", 3);
    ASSERT_TRUE(comeBack());
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->item(0)->text(), c->GroupName());
    EXPECT_EQ(frame->CurrentGroup(), a);
    EXPECT_EQ(chosen(), a->GroupName());

    // The operator's group deleted meanwhile: the first entry.
    frame->SetState(0);
    const QString nameA = a->GroupName();
    WeightGroups().Remove(nameA);
    ASSERT_TRUE(frame->SetState(1));
    EXPECT_EQ(frame->CurrentGroup(), c);
    EXPECT_EQ(chosen(), c->GroupName());
    EXPECT_TRUE(list->findItems(nameA, Qt::MatchExactly).isEmpty());
    frame->SetState(0);
}

TEST_F(LCYWeighting, ExportWritesTheChosenFileAndWithoutAGroupNothingHappens) {
    int asked = 0;
    QString proposed;
    const QString target = env.Home.Path() + QStringLiteral("/out.csv");
    // Stands in for the file dialog. The first call returns an empty path, which is a cancelled
    // dialog, the later ones the target file.
    TExportPathChooser old = SetExportPathChooser([&](QWidget*, const QString& name) {
        ++asked;
        proposed = name;
        return asked == 1 ? QString() : target;
    });
    // Puts the former chooser back even when an ASSERT leaves the test early; the one installed
    // refers to local variables of this test. Being declared after them, it is destroyed before
    // them.
    struct Restore {
        TExportPathChooser& old;
        ~Restore() { SetExportPathChooser(old); }
    } restore{old};

    frame->RefreshData();
    frame->Click("sbtExportGroupData");
    frame->Click("sbtUploadData");
    // Without a group the export does not get as far as asking for a path.
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(env.Responder.Boxes.empty());

    TLCYWeightGroup* g = AddGroup({"1100", "1101"});
    frame->RefreshData();
    frame->Click("sbtExportGroupData"); // cancelled
    EXPECT_EQ(proposed, g->CsvFileName());
    EXPECT_TRUE(env.Responder.Boxes.empty());
    frame->Click("sbtExportGroupData");
    // Byte for byte what CsvData builds for the group, so the export adds nothing and converts
    // nothing on the way.
    EXPECT_EQ(ReadBytes(target), CsvData(*g));
    ASSERT_EQ(env.Responder.Boxes.size(), 1u);
    EXPECT_EQ(env.Responder.Boxes[0].Text, QStringLiteral("数据导出完成"));
    EXPECT_EQ(env.Responder.Boxes[0].Kind, TMsgKind::Information);
}

// The export dialog opens in the documents folder, not the program's, and its columns read
// in Chinese where Qt's translation leaves them English.
TEST_F(LCYWeighting, TheExportDialogOpensInTheDocumentsFolderInChinese) {
    const QString documents = env.Home.Path() + QStringLiteral("/Documents");
    ASSERT_TRUE(QDir().mkpath(documents + QStringLiteral("/旧数据")));
    QFile old(documents + QStringLiteral("/AB12-1.csv"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(1500, 'x'));
    old.close();
    TExportFileDialog dialog(frame, QStringLiteral("AB12-2.csv"));
    EXPECT_EQ(QDir(dialog.directory()).canonicalPath(), QDir(documents).canonicalPath());
    EXPECT_EQ(dialog.selectedFiles().value(0),
              QDir(documents).filePath(QStringLiteral("AB12-2.csv")));
    QAbstractProxyModel* view = dialog.proxyModel();
    ASSERT_NE(view, nullptr);
    auto* files = qobject_cast<QFileSystemModel*>(view->sourceModel());
    ASSERT_NE(files, nullptr);
    const QModelIndex folder = view->mapFromSource(files->index(documents));
    ASSERT_TRUE(RunEventsUntil([&] { return view->rowCount(folder) == 2; }, 5000));
    QStringList types, sizes;
    for (int r = 0; r < 2; ++r) {
        types << view->index(r, 2, folder).data().toString();
        sizes << view->index(r, 1, folder).data().toString();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$"))
                        .match(view->index(r, 3, folder).data().toString())
                        .hasMatch())
            << view->index(r, 3, folder).data().toString().toStdString();
    }
    types.sort();
    EXPECT_EQ(types, (QStringList{QStringLiteral("csv 文件"), QStringLiteral("文件夹")}));
    // A started kilobyte counts as one, as on a Chinese desktop; a folder shows no size.
    sizes.sort();
    EXPECT_EQ(sizes, (QStringList{QString(), QStringLiteral("2 KB")}));
    EXPECT_EQ(view->headerData(3, Qt::Horizontal).toString(), QStringLiteral("修改日期"));
}

TEST(ExportFileSizes, ReadAsOnAChineseDesktop) {
    const struct {
        qint64 Bytes;
        const char* Shown;
    } cases[] = {{0, "0 字节"},       {1023, "1023 字节"},         {1024, "1 KB"},
                 {1025, "2 KB"},      {1024 * 1023, "1023 KB"},    {1024 * 1024, "1.0 MB"},
                 {2517000, "2.4 MB"}, {qint64(3) << 30, "3.0 GB"}, {qint64(5) << 40, "5.0 TB"}};
    for (const auto& c : cases)
        EXPECT_EQ(FileSizeText(c.Bytes), QString::fromUtf8(c.Shown)) << c.Bytes;
}

TEST_F(LCYWeighting, TheHistogramCountsEveryNetAndMarksTheWindow) {
    AddGroup({"1100", "1101", "1105", "1111", "1112", "1113"});
    frame->RefreshData();
    auto* hist = frame->W<TWeightHistogram>("pbHistogram");
    EXPECT_EQ(hist->Count(), 6);
    int sum = 0;
    for (int n : hist->Bins())
        sum += n;
    // The bins add up to the count, so no net is dropped at the edges or counted twice.
    EXPECT_EQ(sum, 6);
    EXPECT_EQ(hist->Stats().AvgNet, G("1107"));
    ASSERT_TRUE(hist->Cpk().has_value());
    // The mean of 1107 lies 2 above the lower bound 1105 and 8 below the upper bound 1115, and the
    // nearer one counts. The squared deviations add up to 166; divided by 6, the root is 5.2599.
    // Cpk is 2 / (3 * 5.2599), about 0.127.
    EXPECT_NEAR(*hist->Cpk(), 2.0 / (3 * 5.2599), 1e-4);
    EXPECT_EQ(hist->StatisticsLines().value(0), QStringLiteral("n：6"));
    // Painting works on the offscreen platform.
    EXPECT_FALSE(hist->grab().isNull());

    // Each bobbin shows up at once.
    Start();
    frame->Settle("1205.0");
    EXPECT_EQ(hist->Count(), 7);
}

// The workstation as the operator has it: active, its port open on a pseudo-terminal that
// speaks the configured protocol, ten bobbins placed and taken off. Each is recorded once at
// its weight, in order; the one on the scale when weighing started never is.
class LCYWeightingOnAScale : public LCYWeighting,
                             public ::testing::WithParamInterface<TScaleProtocol> {
protected:
    QByteArray W(int64_t grams, bool stable) {
        return EncodeScaleWeight(GetParam(), Currency::FromGrams(grams), stable);
    }
    // A load coming to rest: Rest(1300) sends 1304 and 1299 as unsteady, then 1300 four times as
    // steady. The repeats must not produce further records. Rest(0) is the scale being emptied,
    // with -1 g on the way.
    QByteArray Rest(int64_t grams) {
        QByteArray b = W(grams + 4, false) + W(grams - 1, false);
        for (int i = 0; i < 4; ++i)
            b += W(grams, true);
        return b;
    }

    // The workstation active on `pty`, speaking the protocol under test.
    void Activate(TPty& pty) {
        SaveScalePort(pty, ScaleProtocolName(GetParam()));
        ASSERT_TRUE(frame->SetState(1));
        ASSERT_EQ(frame->ScalePort()->State(), csOpened);
        EXPECT_EQ(frame->Text("lbTitle"), QStringLiteral("串口已打开: %1，等待重量数据...")
                                              .arg(frame->ScalePort()->Description()));
        if (GetParam() == TScaleProtocol::Sics) {
            QByteArray asked;
            pollfd pfd{pty.Master(), POLLIN, 0};
            while (asked.size() < 5 && ::poll(&pfd, 1, 5000) > 0) {
                char c[8];
                const ssize_t k = ::read(pty.Master(), c, sizeof c);
                if (k <= 0)
                    break;
                asked.append(c, k);
            }
            EXPECT_EQ(asked, QByteArray("SIR\r\n"));
        }
    }
};

TEST_P(LCYWeightingOnAScale, TenBobbinsThroughThePort) {
    TLCYWeightGroup* g = AddGroup({});
    TPty pty;
    ASSERT_NO_FATAL_FAILURE(Activate(pty));

    // A bobbin lies on the scale when weighing starts.
    pty.Write(Rest(0) + Rest(1300));
    ASSERT_TRUE(WaitUntil([&] { return frame->Text("lbTitle") == QStringLiteral("1,300.0"); }));
    frame->Enter(QStringLiteral("12"), QStringLiteral("100"), QStringLiteral("李四"));
    frame->ClickStatus();
    ASSERT_TRUE(frame->Weighing());
    QByteArray all = W(1300, true) + W(1300, true) + Rest(0);
    for (int i = 0; i < 10; ++i)
        all += Rest(1150 + 37 * i) + Rest(0);
    pty.Write(all);
    ASSERT_TRUE(WaitUntil(
        [&] { return g->Count() == 10 && frame->Text("lbTitle") == QStringLiteral("0.0"); }));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(g->GetRecord(i).GrossWeight, Currency::FromGrams(1150 + 37 * i)) << i;
    EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重10筒"));
    EXPECT_EQ(frame->GridRows(), 10);
    EXPECT_EQ(frame->Cell(9, 3), QStringLiteral("1383.0"));
    EXPECT_EQ(frame->Status(), QStringLiteral("等待新数据"));
    EXPECT_EQ(frame->W<QLabel>("lbTitle")->palette().color(QPalette::Window), kStateGreen);
    EXPECT_TRUE(env.Responder.Boxes.empty());

    // The cable pulled: the read error in the title, in the failure colours.
    pty.CloseMaster();
    ASSERT_TRUE(WaitUntil([&] {
        return frame->ScalePort()->State() == csReadFailed &&
               frame->Text("lbTitle").startsWith(QStringLiteral("读串口"));
    }));
    EXPECT_EQ(frame->W<QLabel>("lbTitle")->palette().color(QPalette::Window), kStateRed);
    EXPECT_EQ(frame->Status(), QStringLiteral("等待新数据"));
    frame->SetState(0);
}

// A scale whose protocol nobody set: "auto" finds it, the title says what it found, the
// bobbins are recorded as with the protocol set, and once the readings have followed for a
// while the choice is kept in comm.* for the next open.
TEST_F(LCYWeighting, AScaleOfAnUnsetProtocolIsFoundShownAndKept) {
    const TScaleProtocol protocol = TScaleProtocol::Xk3190;
    auto w = [&](int64_t grams, bool stable) {
        return EncodeScaleWeight(protocol, Currency::FromGrams(grams), stable);
    };
    auto rest = [&](int64_t grams) {
        QByteArray b = w(grams + 4, false) + w(grams - 1, false);
        for (int i = 0; i < 4; ++i)
            b += w(grams, true);
        return b;
    };
    TLCYWeightGroup* g = AddGroup({});
    TPty pty;
    SaveScalePort(pty, QStringLiteral("auto"));
    ASSERT_TRUE(frame->SetState(1));
    pty.Write(w(0, true) + w(0, true) + w(0, true) + w(0, true));
    ASSERT_TRUE(WaitUntil(
        [&] { return frame->Text("lbTitle") == QStringLiteral("已识别：XK3190仪表[8N1@9600]"); }));
    pty.Write(rest(0));
    ASSERT_TRUE(WaitUntil([&] { return frame->Text("lbTitle") == QStringLiteral("0.0"); }));
    frame->Enter(QStringLiteral("12"), QStringLiteral("100"), QStringLiteral("李四"));
    frame->ClickStatus();
    ASSERT_TRUE(frame->Weighing());
    // The empty pan seeds the tracking weighing starts with.
    QByteArray all = rest(0);
    for (int i = 0; i < 10; ++i)
        all += rest(1150 + 37 * i) + rest(0);
    pty.Write(all);
    ASSERT_TRUE(WaitUntil([&] { return g->Count() == 10; }));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(g->GetRecord(i).GrossWeight, Currency::FromGrams(1150 + 37 * i)) << i;
    TCommParams kept;
    ASSERT_TRUE(kept.Load());
    EXPECT_EQ(kept.Protocol, QStringLiteral("xk3190"));
    EXPECT_EQ(kept.Description(), QStringLiteral("%1[8N1@9600]").arg(pty.SlavePath()));
    frame->SetState(0);
}

// A recorded bobbin settles again 0.4 g heavier for two readings and is lifted, all within
// one chunk of what the reader takes, or while the GUI thread is held up: its record follows
// to 1850.4 all the same, on screen and on disk, and the next bobbin is the next record.
TEST_P(LCYWeightingOnAScale, ABobbinThatSettlesAgainIsUpdatedHoweverTheReadingsCome) {
    TLCYWeightGroup* g = AddGroup({});
    auto tenths = [](int64_t t) {
        return Currency::FromRaw(t * 1000);
    };
    const QList<QByteArray> readings = SettlesAgainReadings(GetParam());
    for (const TChunking& c : kChunkings) {
        SCOPED_TRACE(testing::Message() << c.PerChunk << " a chunk, busy " << c.BusyMs << " ms");
        const int first = g->Count();
        TPty pty;
        ASSERT_NO_FATAL_FAILURE(Activate(pty));
        frame->Enter(QStringLiteral("12"), QStringLiteral("100"), QStringLiteral("李四"));
        frame->ClickStatus();
        ASSERT_TRUE(frame->Weighing());
        TScaleSource* source = frame->ScaleSource();
        const int64_t before = source->BytesReceived();
        ASSERT_TRUE(WriteInChunks(pty, *source, readings, c.PerChunk, c.BusyMs));
        ASSERT_TRUE(WaitUntil([&] {
            return source->Delivered() + source->Coalesced() == source->Decoded() &&
                   source->BytesReceived() > before && RecordStorage().Settled() &&
                   g->Count() == first + 2 && frame->Status() == QStringLiteral("等待新数据");
        }));
        EXPECT_EQ(g->GetRecord(first).GrossWeight, tenths(18504));
        EXPECT_EQ(frame->Cell(first, 1), QStringLiteral("1850.4"));
        EXPECT_EQ(frame->Cell(first, 3), QStringLiteral("1750.4"));
        EXPECT_EQ(g->GetRecord(first + 1).GrossWeight, tenths(16200));
        TLCYWeightGroup onDisk;
        ASSERT_TRUE(onDisk.LoadFromFile(FileOf(g)));
        ASSERT_EQ(onDisk.Count(), first + 2);
        EXPECT_EQ(onDisk.GetRecord(first).GrossWeight, tenths(18504));
        EXPECT_TRUE(env.Responder.Boxes.empty());
        frame->SetState(0);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, LCYWeightingOnAScale,
                         ::testing::Values(TScaleProtocol::Frame, TScaleProtocol::Ascii,
                                           TScaleProtocol::Sics, TScaleProtocol::Print,
                                           TScaleProtocol::Xk3190, TScaleProtocol::Toledo),
                         [](const auto& info) {
                             return ScaleProtocolName(info.param).toStdString();
                         });

#ifdef SHW_TOOL_PATH
// A scale that answers only when asked: the protocol, and the command set for it (also the
// simulator's question); "" leaves the protocol's own.
struct TPolledCase {
    const char* Protocol;
    const char* Poll;
};
class LCYWeightingFromAPolledScale : public LCYWeighting,
                                     public ::testing::WithParamInterface<TPolledCase> {};

// The simulator as a shop scale answering "W" with a print line, and as a POS scale, asked
// "W" CR by the protocol's own default and answering with a weight without a unit: ten
// bobbins are ten records at their weights.
TEST_P(LCYWeightingFromAPolledScale, TenBobbins) {
    const TPolledCase& c = GetParam();
    QStringList script{QStringLiteral("0:1")};
    for (int i = 0; i < 10; ++i)
        script << QStringLiteral("%1:0.6").arg(1150 + 37 * i) << QStringLiteral("0:0.6");
    QStringList simArgs{QStringLiteral("--protocol"), QString::fromLatin1(c.Protocol)};
    if (*c.Poll)
        simArgs << QStringLiteral("--polled") << QString::fromLatin1(c.Poll);
    QProcess sim;
    ASSERT_EQ(StartScaleSim(sim, QStringLiteral(SHW_TOOL_PATH),
                            env.Home.Path() + QStringLiteral("/ttyScale"), script.join(u','), 100,
                            simArgs),
              QString());
    TCommParams params;
    params.LoadOrDefault();
    params.Protocol = QString::fromLatin1(c.Protocol);
    params.Poll = QString::fromLatin1(c.Poll);
    params.PollMs = 20;
    params.Save();

    TLCYWeightGroup* g = AddGroup({});
    ASSERT_TRUE(frame->SetState(1));
    ASSERT_EQ(frame->ScalePort()->State(), csOpened);
    ASSERT_NO_FATAL_FAILURE(Start(false));
    const bool done = WaitUntil([&] { return g->Count() == 10; }, 30000);
    sim.terminate();
    sim.waitForFinished();
    frame->SetState(0);
    ASSERT_TRUE(done) << g->Count() << " records";
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(g->GetRecord(i).GrossWeight, Currency::FromGrams(1150 + 37 * i)) << i;
    EXPECT_TRUE(env.Responder.Boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Scales, LCYWeightingFromAPolledScale,
                         ::testing::Values(TPolledCase{"print", "W"}, TPolledCase{"pos", ""}),
                         [](const auto& info) { return std::string(info.param.Protocol); });
#endif

// A scale that speaks another protocol than the one set: after a while without a reading the
// title says so instead of waiting on, and the log has what came, once for the run. The
// first reading the setting reads ends the run; the next run is told again.
TEST_F(LCYWeighting, ScaleOutputThatIsNotUnderstoodIsToldInTheTitleAndTheLog) {
    const struct {
        TScaleProtocol set, sent;
    } cases[] = {{TScaleProtocol::Frame, TScaleProtocol::Ascii},
                 {TScaleProtocol::Ascii, TScaleProtocol::Xk3190},
                 {TScaleProtocol::Toledo, TScaleProtocol::Print}};
    QFile logFile(env.Home.Path() + QStringLiteral("/test.log"));
    auto logLines = [&] {
        QStringList lines;
        if (logFile.open(QIODevice::ReadOnly)) {
            for (const QString& l : QString::fromUtf8(logFile.readAll()).split(u'\n'))
                // The report of the bytes, not the top display's note of a text too long
                // for it.
                if (l.contains(QStringLiteral("收到的数据无法识别")) &&
                    !l.contains(QStringLiteral("顶部显示的文字过长")))
                    lines << l;
            logFile.close();
        }
        return lines;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ScaleProtocolName(c.set).toStdString() + " fed " +
                     ScaleProtocolName(c.sent).toStdString());
        const int logged = int(logLines().size());
        TPty pty;
        SaveScalePort(pty, ScaleProtocolName(c.set));
        frame->UnreadableGuard()->setInterval(100);
        ASSERT_TRUE(frame->SetState(1));
        ASSERT_EQ(frame->ScalePort()->State(), csOpened);
        QByteArray other;
        for (int i = 0; i < 6; ++i)
            other += EncodeScaleWeight(c.sent, Currency::FromGrams(1234), true);
        const int64_t decoded = frame->ScaleSource()->Decoded();
        pty.Write(other);
        ASSERT_TRUE(WaitUntil([&] { return frame->Text("lbTitle") == kUnreadableText; }));
        EXPECT_EQ(frame->ScaleSource()->Decoded(), decoded);
        EXPECT_EQ(frame->W<QLabel>("lbTitle")->palette().color(QPalette::Window), kStateRed);
        QStringList lines = logLines();
        ASSERT_EQ(lines.size(), logged + 1);
        const QString line = lines.last();
        EXPECT_TRUE(line.contains(QStringLiteral("协议%1").arg(ScaleProtocolName(c.set))))
            << line.toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral("收到%1字节").arg(other.size())))
            << line.toStdString();
        EXPECT_TRUE(line.contains(QString::fromLatin1(other.left(32).toHex(' ').toUpper())))
            << line.toStdString();

        // Understood again: the weight shows; bytes that do not read start another run.
        pty.Write(EncodeScaleWeight(c.set, Currency::FromGrams(800), true));
        ASSERT_TRUE(WaitUntil([&] { return frame->Text("lbTitle") == QStringLiteral("800.0"); }));
        pty.Write(other);
        ASSERT_TRUE(WaitUntil([&] { return frame->Text("lbTitle") == kUnreadableText; }));
        EXPECT_EQ(logLines().size(), logged + 2);
        frame->SetState(0);
    }
}

// With 自动识别, bytes that no protocol reads are told the same way, with the protocol
// named as set; a scale found later ends the run.
TEST_F(LCYWeighting, BytesThatNoProtocolReadsAreToldWhileDetecting) {
    TTestLog log;
    TPty pty;
    SaveScalePort(pty, QStringLiteral("auto"));
    frame->UnreadableGuard()->setInterval(100);
    ASSERT_TRUE(frame->SetState(1));
    pty.Write("#?\r\n#?\r\n#?\r\n");
    ASSERT_TRUE(WaitUntil([&] { return frame->Text("lbTitle") == kUnreadableText; }));
    EXPECT_EQ(
        log.CountOf(QStringLiteral("收到的数据无法识别（协议auto）：自上一个读数以来收到12字节")),
        1)
        << log.Text().toStdString();
    QByteArray found;
    for (int i = 0; i < 4; ++i)
        found += EncodeScaleWeight(TScaleProtocol::Toledo, Currency::FromGrams(900), true);
    pty.Write(found);
    ASSERT_TRUE(WaitUntil([&] {
        return frame->Text("lbTitle") == QStringLiteral("已识别：状态字连续输出[8N1@9600]");
    }));
    pty.Write(found);
    ASSERT_TRUE(WaitUntil([&] { return frame->Text("lbTitle") == QStringLiteral("900.0"); }));
    frame->SetState(0);
}

// Scales other than the factory's frames report an overload without a weight. The bobbin that rests
// through it (the operator leaned on the scale) is one record, and the next bobbin is the next.
class LCYWeightingOnATextScale : public LCYWeightingOnAScale {};

TEST_P(LCYWeightingOnATextScale, AnOverloadIsNoSecondBobbin) {
    TLCYWeightGroup* g = AddGroup({});
    TPty pty;
    ASSERT_NO_FATAL_FAILURE(Activate(pty));
    pty.Write(Rest(0));
    ASSERT_TRUE(WaitUntil([&] { return frame->Text("lbTitle") == QStringLiteral("0.0"); }));
    Start(false);
    TScaleSample over;
    over.Count = 99999;
    over.OverRange = true;
    const QByteArray overload =
        GetParam() == TScaleProtocol::Ascii  ? QByteArray("OL,GS,+9999.999kg\r\nOL,GS,  OL  \r\n")
        : GetParam() == TScaleProtocol::Sics ? QByteArray("S +\r\nS -\r\n")
                                             : EncodeScaleSample(GetParam(), over);
    QByteArray all = Rest(0) + Rest(1300);
    for (int i = 0; i < 4; ++i)
        all += overload;
    pty.Write(all);
    ASSERT_TRUE(WaitUntil([&] { return frame->Text("lbTitle") == kOverRangeText; }));
    pty.Write(Rest(1300) + Rest(0) + Rest(1250));
    ASSERT_TRUE(WaitUntil(
        [&] { return g->Count() >= 2 && frame->Text("lbTitle") == QStringLiteral("1,250.0"); }));
    ASSERT_EQ(g->Count(), 2);
    EXPECT_EQ(g->GetRecord(0).GrossWeight, Currency::FromGrams(1300));
    EXPECT_EQ(g->GetRecord(1).GrossWeight, Currency::FromGrams(1250));
    EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重2筒"));
    EXPECT_TRUE(env.Responder.Boxes.empty());
    frame->SetState(0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, LCYWeightingOnATextScale,
                         ::testing::Values(TScaleProtocol::Ascii, TScaleProtocol::Sics,
                                           TScaleProtocol::Print, TScaleProtocol::Xk3190,
                                           TScaleProtocol::Toledo),
                         [](const auto& info) {
                             return ScaleProtocolName(info.param).toStdString();
                         });

} // namespace
