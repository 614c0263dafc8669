// The sorting workstation with a real database and a simulated scale: the tube weight of
// the group's twist from the tube register, and bobbins from the scale simulator judged
// and counted end to end, the count surviving a restart.
#include "lcy_weight_filtering_test_support.h"

#include "data/bf_machine.h"
#include "scale/comm_utils.h"

#include "lcy_db_test_support.h"
#include "scale_sim_support.h"
#include "weighing/lcy_weight_groups.h"

#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>

#include <memory>

namespace {

// Drives the sorting frame against a real database and a scale played by a child process. The
// fixture stores one machine and two tube rows, then builds the frame; the tests add their groups
// through AddGroup, which files each group and hands it to the shared WeightGroups() list. One
// test compares the fetched tube with those rows. The other polls the verdict while the simulator
// runs, then destroys the frame and the groups and expects both back from the files.
class LCYWeightFilteringDb : public TLCYDbTest {
protected:
    void SetUpDatabase() override {
        TLCYDbTest::SetUpDatabase();
        Exec(QStringLiteral(
            "insert into machines(machine_num, machine_class, machine_position, machine_model, "
            "machine_attr) values('BF101', '包覆机', '一车间', '伟峰', "
            "'{\"spindle_count\":\"120\"}')"));
        // The two rows differ only in twist and its data, so the group's twist decides which one
        // is taken. The expected tube weight is the middle of the range: (85.5 + 86.1) / 2 = 85.8
        // for S and (90.0 + 91.0) / 2 = 90.5 for Z.
        Exec(QStringLiteral(
            "insert into cy_tube_weights(product_date, machine_num, cy_no, cy_dir, tube_color, "
            "tube_weight_min, tube_weight_max) values "
            "('2019-05-31', 'BF101', 'CY2405A', 'S', '白色', 85.5, 86.1), "
            "('2019-05-31', 'BF101', 'CY2405A', 'Z', '蓝色', 90.0, 91.0)"));
        NewFrame();
    }
    // Undoes the set-up backwards: the widgets first, then the machine data, and the base
    // fixture's database last.
    void TearDown() override {
        container.reset();
        FinalizeBFMachines();
        TLCYDbTest::TearDown();
    }
    void NewFrame() {
        container = std::make_unique<QWidget>();
        container->resize(1200, 720);
        frame = new TTestFilteringFrame(container.get(), nullptr);
        frame->show();
        container->show();
    }
    TLCYWeightGroup* AddGroup(const char* dir, const char* lo = "1000", const char* hi = "1100") {
        auto g = std::make_unique<TLCYWeightGroup>();
        g->SetCreateTime(QDateTime(QDate(2019, 5, 31), QTime(7, 0)));
        g->SetCyNo(QStringLiteral("CY2405A"));
        g->SetCyDir(QString::fromUtf8(dir));
        g->SetFilterWindow(G(lo), G(hi));
        g->SaveToFile();
        // The pointer is taken before the move, which leaves g empty. The list owns the group from
        // then on, so callers may use the result only while the list still holds it.
        TLCYWeightGroup* p = g.get();
        WeightGroups().Add(std::move(g));
        return p;
    }

    std::unique_ptr<QWidget> container;
    TTestFilteringFrame* frame = nullptr;
};

TEST_F(LCYWeightFilteringDb, TheTubeOfTheGroupsTwistIsTakenFromTheRegister) {
    struct Case {
        const char* dir;
        const char* message; // "" for success
        const char* tube;
        const char* colour;
    } cases[] = {
        {"无", "生产系统的包纱捻向和称重规则定义的不一致！", "", ""},
        {"Z", "", "90.5", "蓝色"}, // the second row of the day
        {"S", "", "85.8", "白色"},
    };
    // The S case has to stay last, because the steps after the loop sort with the 85.8 it leaves
    // in the tube field.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        // Removes the group of the previous round by the name in front of the '=', so that the new
        // group is the one shown. With no line in the index the name is simply empty.
        WeightGroups().Remove(WeightGroups().IndexLines().value(0).section(u'=', 0, 0));
        AddGroup(c.dir);
        frame->RefreshData();
        frame->Type("leMachineNum", QStringLiteral("101"));
        env->Responder.Boxes.clear();
        frame->Click("getDataFromDB");
        auto* tube = frame->W<QLineEdit>("leTubeW");
        if (*c.message) {
            ASSERT_EQ(env->Responder.Boxes.size(), 1u);
            EXPECT_EQ(env->Responder.Boxes[0].Text, QString::fromUtf8(c.message));
            EXPECT_EQ(env->Responder.Boxes[0].Kind, TMsgKind::Error);
            EXPECT_FALSE(tube->isReadOnly());
            continue;
        }
        EXPECT_TRUE(env->Responder.Boxes.empty());
        EXPECT_EQ(tube->text(), QString::fromLatin1(c.tube));
        EXPECT_TRUE(tube->isReadOnly());
        EXPECT_EQ(frame->Text("lbTubeColor"), QString::fromUtf8(c.colour));
        EXPECT_TRUE(frame->W("lbTubeColor")->isVisibleTo(frame));
    }
    // A fetched tube sorts; a new machine number releases it.
    frame->ClickVerdict();
    ASSERT_TRUE(frame->Sorting());
    EXPECT_EQ(frame->TubeWeight(), G("85.8"));
    // The same button stops the sorting, so the machine number below is typed into a stopped
    // frame.
    frame->ClickVerdict();
    frame->Type("leMachineNum", QStringLiteral("10"));
    EXPECT_FALSE(frame->W<QLineEdit>("leTubeW")->isReadOnly());
    EXPECT_TRUE(frame->W<QLineEdit>("leTubeW")->text().isEmpty());
    EXPECT_FALSE(frame->W("lbTubeColor")->isVisibleTo(frame));
}

// Light, passing, heavy and unsteady bobbins from the simulated scale, put on and taken
// off; window 1000.0-1100.0 net on a 100.0 g tube.
TEST_F(LCYWeightFilteringDb, BobbinsFromTheScaleAreJudgedAndOnlyNewPassingLoadsCounted) {
    const QString script =
        QStringLiteral("0:1.5,"
                       "1050:0.4,0:0.3,"                                // light
                       "1150:0.4,0:0.3,"                                // passes
                       "1300:0.4,0:0.3,"                                // heavy
                       "1160:0.04,1230:0.04,1180:0.04,1250:0.04,0:0.3," // never comes to rest
                       "1199.9:0.4,0:0.3,"                              // passes
                       "1100:0.4,1120:0.4,0:0.3," // passes, resettles within 50 g
                       "1200:0.4,0:1");           // heavy
    QProcess sim;
    // An empty string means that the simulator started. It has to run before SetState(1), after
    // which the scale's port is required to be open.
    ASSERT_EQ(StartScaleSim(sim, QStringLiteral(SHW_TOOL_PATH),
                            env->Home.Path() + QStringLiteral("/ttyScale"), script, 50),
              QString());

    TLCYWeightGroup* g = AddGroup("S");
    ASSERT_TRUE(frame->SetState(1));
    ASSERT_EQ(frame->ScalePort()->State(), csOpened);
    frame->Type("leTubeW", QStringLiteral("100"));
    frame->ClickVerdict();
    ASSERT_TRUE(frame->Sorting());

    // Every verdict the operator got to see, in order.
    QStringList seen;
    // Only a changed verdict is recorded, so repeated readings of one load make one entry. The
    // wait ends early once the last load, 1200 gross, has been rejected and taken off again; that
    // verdict occurs nowhere else in the script.
    const bool done = WaitFor(
        [&] {
            QCoreApplication::processEvents();
            const QString v = frame->Verdict();
            if (seen.isEmpty() || seen.constLast() != v)
                seen << v;
            return sim.state() == QProcess::NotRunning ||
                   (seen.count(QStringLiteral("净重：1,100.0克\n太重，剔除")) > 0 &&
                    seen.constLast() == QStringLiteral("等待新数据"));
        },
        30000);
    // The simulator and the frame are stopped before the assertion, which would return from the
    // test at once on failure.
    sim.terminate();
    sim.waitForFinished();
    frame->SetState(0);
    ASSERT_TRUE(done) << seen.join(u'|').toStdString();

    QStringList judged;
    for (const QString& v : seen)
        if (v.startsWith(QStringLiteral("净重")))
            judged << v;
    const QStringList expected = {
        QStringLiteral("净重：950.0克\n太轻，剔除"),   QStringLiteral("净重：1,050.0克\n通过"),
        QStringLiteral("净重：1,200.0克\n太重，剔除"), QStringLiteral("净重：1,099.9克\n通过"),
        QStringLiteral("净重：1,000.0克\n通过"),       QStringLiteral("净重：1,020.0克\n通过"),
        QStringLiteral("净重：1,100.0克\n太重，剔除")};
    EXPECT_EQ(judged, expected) << seen.join(u'|').toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("等待数据稳定")));
    // Four verdicts pass but three are counted: 1,050.0, 1,099.9 and 1,000.0. The 1,020.0 is the
    // same bobbin after moving by 20 g, which is no new load.
    EXPECT_EQ(g->NbOfFiltered(), 3);
    EXPECT_EQ(frame->Text("lbNbPassed"), QStringLiteral("已拣出   3筒"));

    // The count is the group file's: a restarted program shows it again.
    const QString name = g->GroupName();
    // The group behind g goes with the list, so its name was copied beforehand and g must not be
    // used from here on.
    container.reset();
    FinalizeWeightGroups();
    NewFrame();
    frame->RefreshData();
    ASSERT_NE(frame->SelectedGroup(), nullptr);
    EXPECT_EQ(frame->SelectedGroup()->GroupName(), name);
    EXPECT_EQ(frame->SelectedGroup()->NbOfFiltered(), 3);
    EXPECT_EQ(frame->Text("lbNbPassed"), QStringLiteral("已拣出   3筒"));
    EXPECT_EQ(frame->W<QLineEdit>("leFilterMax")->text(), QStringLiteral("1100.0"));
}

} // namespace
