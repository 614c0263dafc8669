// One durable write failing on the road of the bobbins, for each scale screen and each file on
// its road, with a real scale simulator on a pseudo-terminal, the real screen and the
// throwaway server; and the same for the group editor's save. The operator is told once,
// naming the file; the scale is read on and the next bobbins are recorded; what the screen
// shows is what the files and lcy_weight_rec hold, each row once.
#include "lcy_db_test_support.h"
#include "lcy_weight_filtering_test_support.h"
#include "lcy_weighting_test_support.h"
#include "scale_sim_support.h"
#include "sorting_test_support.h"

#include "config/app_cfg.h"
#include "data/background_db.h"
#include "data/record_storage.h"
#include "platform/write_faults.h"
#include "scale/comm_utils.h"
#include "sorting/fra_wl_weighting.h"
#include "weighing/dlg_lcy_weight_group_editor.h"
#include "weighing/lcy_weight_groups.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

enum class TScreen { Weighing, Filtering, Partition, Editor };

// The files a fault can hit, by what their paths look like.
enum class TFile { GroupLog, QueueLog, JournalLog, CountsLog, GroupFile, GroupIndex };

bool Picks(TFile file, const QString& path) {
    switch (file) {
    case TFile::GroupLog:
        return path.startsWith(WeightDataFolder()) && path.endsWith(QStringLiteral(".xml.log"));
    case TFile::QueueLog:
        return path.endsWith(QStringLiteral("/pending.sql.log"));
    case TFile::JournalLog:
        return path.endsWith(QStringLiteral("/weights_rec.xml.log"));
    case TFile::CountsLog:
        return path.endsWith(QStringLiteral("/WPRules.xml.log"));
    case TFile::GroupFile:
        return path.startsWith(WeightDataFolder()) && path.endsWith(QStringLiteral(".xml"));
    case TFile::GroupIndex:
        return path.endsWith(QStringLiteral("/group_list.txt"));
    }
    return false;
}

const char* FileName(TFile file) {
    switch (file) {
    case TFile::GroupLog:
        return "group side log";
    case TFile::QueueLog:
        return "queue log";
    case TFile::JournalLog:
        return "journal side log";
    case TFile::CountsLog:
        return "rules counters";
    case TFile::GroupFile:
        return "group file";
    case TFile::GroupIndex:
        return "group index";
    }
    return "";
}

struct TFaultCase {
    TScreen Screen;
    TFile File;
    int Error;
};

std::ostream& operator<<(std::ostream& os, const TFaultCase& c) {
    static const char* screens[] = {"经纱称重", "经纱分拣", "维络产品称重", "称重组编辑"};
    return os << screens[int(c.Screen)] << ", " << FileName(c.File) << ", "
              << std::strerror(c.Error);
}

// Fails the first step of a write to a file `file` picks, made on the GUI thread or the
// storage thread it hands records to (the background writer's own rewrites are not what the
// operator's action wrote).
class TOneFault {
public:
    TOneFault(TFile file, int error)
        : guard_(platform::SetWriteFaultHook(
                     [this, file, error](const QString& path, platform::TWriteStep) {
                         const bool operatorsWrite = QThread::currentThread() == qApp->thread() ||
                                                     RecordStorage().OnStorageThread();
                         if (!armed_ || fired_ || !operatorsWrite || !Picks(file, path))
                             return 0;
                         fired_ = true;
                         path_ = path;
                         return error;
                     }),
                 &platform::SetWriteFaultHook) {}
    void Arm() { armed_ = true; }
    bool Fired() const { return fired_; }
    QString Path() const { return path_; }

private:
    std::atomic<bool> armed_{false};
    std::atomic<bool> fired_{false};
    QString path_; // written before fired_, read after it
    THookGuard guard_;
};

// Five bobbins on a 100 g tube, nets 1810.0 to 1850.0, each put on, left to rest, taken off.
const Currency kTube = Currency::FromGrams(100);
const int kBobbins = 5;
Currency Net(int i) {
    return Currency::FromGrams(1810 + 10 * i);
}
// At 100 frames a second: 2 s empty (the screen opens the port meanwhile), each bobbin 0.5 s
// on and 0.4 s off, 0.5 s empty at the end; the simulator stops after the last frame.
const int kRate = 100;
const int kFrames = kRate * (2 * 10 + kBobbins * 9 + 5) / 10;
QString Script() {
    QStringList steps{QStringLiteral("0:2")};
    for (int i = 0; i < kBobbins; ++i)
        steps << QStringLiteral("%1:0.5").arg(FormatCurrency(Net(i) + kTube, 1))
              << QStringLiteral("0:0.4");
    steps << QStringLiteral("0:0.5");
    return steps.join(u',');
}

class ScreenFaults : public TLCYDbTest, public ::testing::WithParamInterface<TFaultCase> {
protected:
    void SetUpDatabase() override {
        TLCYDbTest::SetUpDatabase();
        Exec(QStringLiteral(
            "insert into machines(machine_num, machine_class, machine_position, machine_model, "
            "machine_attr) values('BF101', '包覆机', '一车间', '伟峰', "
            "'{\"spindle_count\":\"120\"}')"));
        container = std::make_unique<QWidget>();
        container->resize(1280, 800);
        link = env->Home.Path() + QStringLiteral("/ttyScale");
        // The port is named before the scale is there: the screen retries it each second,
        // so the fault is armed before the first frame comes.
        TCommParams params;
        params.SetDefaults();
        params.Port = link;
        params.Save();
    }
    void TearDown() override {
        if (sim.state() != QProcess::NotRunning) {
            sim.terminate();
            sim.waitForFinished();
        }
        container.reset();
        FinalizeWeightPartitionRules();
        TLCYDbTest::TearDown();
    }

    // Plays the bobbins into the active screen; true once the simulator has ended.
    bool PlayBobbins(TfraWeighingFunction* frame) {
        frame->SetCommGuardInterval(50); // the port is tried again at this pace
        sim.start(QStringLiteral(SHW_TOOL_PATH),
                  {QStringLiteral("scale-sim"), QStringLiteral("--link"), link,
                   QStringLiteral("--rate"), QString::number(kRate), QStringLiteral("--frames"),
                   QString::number(kFrames), QStringLiteral("--script"), Script()});
        if (!sim.waitForStarted())
            return false;
        const bool ended =
            RunEventsUntil([&] { return sim.state() == QProcess::NotRunning; }, 60000);
        QCoreApplication::processEvents(); // what the last frames left queued
        return ended;
    }

    // The rows of lcy_weight_rec once the writer's queue has drained: their net weights
    // (`weight`: what the rows of the screen hold it in).
    QStringList ServerRows(const char* weight = "gross_w - tube_w") {
        const bool drained = WaitFor([] { return BackgroundDB().Pending().isEmpty(); }, 30000);
        EXPECT_TRUE(drained) << BackgroundDB().Pending().size() << " statements still queued";
        QStringList rows;
        QSqlQuery q(Db);
        EXPECT_TRUE(
            q.exec(QStringLiteral("select cast(%1 as char) from lcy_weight_rec order by rec_id")
                       .arg(QString::fromLatin1(weight))));
        while (q.next())
            rows << q.value(0).toString();
        return rows;
    }
    static QStringList Nets(int from) {
        QStringList nets;
        for (int i = from; i < kBobbins; ++i)
            nets << FormatCurrency(Net(i), 1);
        return nets;
    }

    // The operator was told once, in the program's words, naming the file.
    void ExpectToldOnce(const TOneFault& fault) {
        ASSERT_TRUE(fault.Fired()) << "the write never came";
        std::vector<TMsgBox> errors;
        for (const TMsgBox& box : env->Responder.Boxes)
            if (box.Kind == TMsgKind::Error)
                errors.push_back(box);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].Text.contains(fault.Path()))
            << errors[0].Text.toStdString() << " / " << fault.Path().toStdString();
    }

    void Weighing(TOneFault& fault);
    void Filtering(TOneFault& fault);
    void Partition(TOneFault& fault);
    void Editor(TOneFault& fault);

    std::unique_ptr<QWidget> container;
    QString link;
    QProcess sim;
};

void ScreenFaults::Weighing(TOneFault& fault) {
    TLCYWeightGroup* g = AddWeighingGroup("CY2405A", "S", "1700");
    auto* frame = new TTestWeighingFrame(container.get(), nullptr);
    frame->show();
    ASSERT_TRUE(frame->SetState(1));
    frame->Enter(QStringLiteral("101"), QStringLiteral("100"), QStringLiteral("张三"));
    frame->ClickStatus();
    ASSERT_TRUE(frame->Weighing());
    env->Responder.Boxes.clear();
    fault.Arm();
    ASSERT_TRUE(PlayBobbins(frame));
    ExpectToldOnce(fault);
    // A record that could not be written is not kept; a row that could not be queued is
    // queued with the next record.
    const bool recordLost = GetParam().File == TFile::GroupLog;
    const QStringList kept = Nets(recordLost ? 1 : 0);
    ASSERT_EQ(g->Count(), kept.size());
    EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重%1筒").arg(kept.size()));
    EXPECT_EQ(frame->GridRows(), kept.size());
    for (int i = 0; i < kept.size(); ++i)
        EXPECT_EQ(frame->Cell(i, 3), kept[i]) << i;
    TLCYWeightGroup onDisk;
    ASSERT_TRUE(onDisk.LoadFromFile(WeightDataFolder() + g->FileName()));
    QStringList stored;
    for (const TLCYWeightRec& r : onDisk.Records())
        stored << FormatCurrency(r.NetWeight(), 1);
    EXPECT_EQ(stored, kept);
    EXPECT_EQ(ServerRows(), kept);
}

void ScreenFaults::Filtering(TOneFault& fault) {
    TLCYWeightGroup* g = AddWeighingGroup("CY2405A", "S", "1700");
    g->SetFilterWindow(G("1800"), G("1900"));
    g->SaveToFile();
    auto* frame = new TTestFilteringFrame(container.get(), nullptr);
    frame->show();
    ASSERT_TRUE(frame->SetState(1));
    frame->Type("leTubeW", QStringLiteral("100"));
    frame->ClickVerdict();
    ASSERT_TRUE(frame->Sorting());
    env->Responder.Boxes.clear();
    fault.Arm();
    ASSERT_TRUE(PlayBobbins(frame));
    ExpectToldOnce(fault);
    // The first passed bobbin could not be counted; the four after it were.
    const TLCYWeightGroup* shown = frame->SelectedGroup();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->NbOfFiltered(), kBobbins - 1);
    EXPECT_TRUE(frame->Text("lbNbPassed").contains(QString::number(kBobbins - 1)))
        << frame->Text("lbNbPassed").toStdString();
    TLCYWeightGroup onDisk;
    ASSERT_TRUE(onDisk.LoadFromFile(WeightDataFolder() + shown->FileName()));
    EXPECT_EQ(onDisk.NbOfFiltered(), kBobbins - 1);
}

void ScreenFaults::Partition(TOneFault& fault) {
    TWLWeightPartitionRule* rule = AddTestRule(WeightPartitionRules(), QStringLiteral("R"));
    rule->AddRangePair(G("1800"), G("1830"), G("1900"), G("1950"));
    rule->AddRangePair(G("1830"), G("1860"), G("1950"), G("2000"));
    WeightPartitionRules().SaveToFile();
    auto* frame = new TfraWLWeighting(container.get(), nullptr);
    frame->show();
    ASSERT_TRUE(frame->SetState(1));
    frame->findChild<QRadioButton*>(QStringLiteral("rbClassA"))->click();
    frame->findChild<QLineEdit*>(QStringLiteral("leMachineNum"))->setText(QStringLiteral("101"));
    frame->findChild<QLineEdit*>(QStringLiteral("leTubeWeight"))->setText(QStringLiteral("100"));
    frame->findChild<QLineEdit*>(QStringLiteral("leWeighter"))->setText(QStringLiteral("张三"));
    frame->findChild<QToolButton*>(QStringLiteral("tbxLockInfo"))->click();
    frame->ToggleSorting();
    ASSERT_TRUE(frame->Sorting());
    env->Responder.Boxes.clear();
    fault.Arm();
    ASSERT_TRUE(PlayBobbins(frame));
    ExpectToldOnce(fault);

    // Not journaled: neither counted nor sent. Journaled but not counted: sent, and the
    // count shown is the one stored.
    const bool journalLost = GetParam().File == TFile::JournalLog;
    const QStringList journaled = Nets(journalLost ? 1 : 0);
    const int countLost = GetParam().File == TFile::CountsLog ? 1 : 0;
    ASSERT_NE(frame->Journal(), nullptr);
    QStringList inJournal;
    for (const TWeightRec& r : TWeightRecSet::ReadRecords(TWeightRecSet::DefaultFileName()))
        inJournal << FormatCurrency(r.GrossW, 1);
    EXPECT_EQ(inJournal, journaled);
    // Nets 1810, 1820 in band 1 and 1830..1850 in band 2; the first bobbin is in band 1.
    const int band1 = 2 - (journalLost || countLost ? 1 : 0);
    auto* grid = frame->findChild<QTableWidget*>(QStringLiteral("sgRanges"));
    EXPECT_EQ(grid->item(0, 3)->text(), QString::number(band1));
    EXPECT_EQ(grid->item(1, 3)->text(), QStringLiteral("3"));
    TWLWeightPartitionRules onDisk(WeightPartitionRules().FileName);
    onDisk.LoadFromFile();
    ASSERT_EQ(onDisk.Count(), 1);
    EXPECT_EQ(onDisk.Items(0)->GetCount(0, true), band1);
    EXPECT_EQ(onDisk.Items(0)->GetCount(1, true), 3);
    EXPECT_EQ(ServerRows("gross_w"), journaled); // a journal row's gross_w holds its net
}

void ScreenFaults::Editor(TOneFault& fault) {
    auto newGroup = [&](const char* cyNo, TLCYWeightGroup*& group) {
        QTimer::singleShot(0, [cyNo] {
            auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            dlg->findChild<QLineEdit*>(QStringLiteral("leCyNo"))
                ->setText(QString::fromLatin1(cyNo));
            dlg->findChild<QRadioButton*>(QStringLiteral("rbDirS"))->setChecked(true);
            dlg->findChild<QLineEdit*>(QStringLiteral("leNetWLowLimit"))
                ->setText(QStringLiteral("1500"));
            QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("bbtOK")),
                              Qt::LeftButton);
        });
        TdlgLCYWeightGroupEditor dialog;
        return dialog.NewGroup(group);
    };
    TLCYWeightGroup* group = nullptr;
    fault.Arm();
    const bool created = newGroup("AB12", group);
    ExpectToldOnce(fault);
    // The group's own file or the index failing: nothing is created, nothing is left over. The
    // queue failing: the group is created; its definition reaches the server with its next
    // change.
    const bool kept = GetParam().File == TFile::QueueLog;
    EXPECT_EQ(created, kept);
    QStringList names;
    WeightGroups().FillNames(names);
    EXPECT_EQ(names.size(), kept ? 1 : 0);
    const QStringList files = QDir(WeightDataFolder()).entryList({QStringLiteral("*.xml*")});
    EXPECT_EQ(files.size(), kept ? 1 : 0) << files.join(u' ').toStdString();

    // The next save goes through, and the index names exactly the files there are.
    env->Clock.AdvanceMs(1000);
    TLCYWeightGroup* second = nullptr;
    ASSERT_TRUE(newGroup("CD34", second));
    ASSERT_NE(second, nullptr);
    TLCYWeightGroups reread;
    EXPECT_EQ(reread.IndexLines().size(), kept ? 2 : 1);
    for (const QString& line : reread.IndexLines())
        EXPECT_TRUE(QFileInfo::exists(WeightDataFolder() + line.section(u'=', 1)))
            << line.toStdString();
    if (kept) {
        group->SetFilterWindow(G("1800"), G("1900")); // its next change uploads it again
        EXPECT_TRUE(WaitFor(
            [&] {
                return ScalarQuery(Db, QStringLiteral("select count(*) from lcy_weight_group"))
                           .toInt() == 2;
            },
            30000));
    }
}

TEST_P(ScreenFaults, OneFailedWriteIsToldOnceAndNothingShownThatIsNotStored) {
    TOneFault fault(GetParam().File, GetParam().Error);
    switch (GetParam().Screen) {
    case TScreen::Weighing:
        Weighing(fault);
        break;
    case TScreen::Filtering:
        Filtering(fault);
        break;
    case TScreen::Partition:
        Partition(fault);
        break;
    case TScreen::Editor:
        Editor(fault);
        break;
    }
}

std::vector<TFaultCase> Cases() {
    const struct {
        TScreen Screen;
        TFile File;
    } roads[] = {
        {TScreen::Weighing, TFile::GroupLog},  {TScreen::Weighing, TFile::QueueLog},
        {TScreen::Filtering, TFile::GroupLog}, {TScreen::Partition, TFile::JournalLog},
        {TScreen::Partition, TFile::QueueLog}, {TScreen::Partition, TFile::CountsLog},
        {TScreen::Editor, TFile::GroupFile},   {TScreen::Editor, TFile::GroupIndex},
        {TScreen::Editor, TFile::QueueLog},
    };
    std::vector<TFaultCase> cases;
    for (const auto& r : roads)
        for (int error : {ENOSPC, EIO, EACCES})
            cases.push_back({r.Screen, r.File, error});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryWriteOnTheRoad, ScreenFaults, ::testing::ValuesIn(Cases()));

} // namespace
