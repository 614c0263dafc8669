// The quality analysis screen on the throwaway server, offscreen: what the quality engineer
// sees after a query, a cancelled query while the screen keeps working, and the exports.
#include "weighing/fra_weight_quality_analysis.h"

#include "config/date_time.h"
#include "platform/codepage.h"
#include "platform/system_error.h"
#include "platform/write_faults.h"
#include "weighing/control_chart_view.h"
#include "weighing/fra_lcy_weighting.h"
#include "weighing/lcy_weight_groups.h"
#include "weighing/weight_histogram.h"
#include "weighing_test_support.h"

#include "db_test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTest>
#include <QToolTip>

#include <cerrno>

namespace {

class QualityScreen : public TAppSchemaTest {
protected:
    void SetUpDatabase() override {
        // Three machines over four days: BF7 steady and tight, BF12 wide, BF3 drifting.
        QSqlQuery q(Db);
        ASSERT_TRUE(q.prepare(QStringLiteral(
            "insert into lcy_weight_rec(cy_no, cy_dir, product_date, machine_num, gross_w, tube_w, "
            "weighter, rec_time) values(?, ?, ?, ?, ?, ?, ?, ?)")));
        const QDate first(2026, 4, 1);
        for (int day = 0; day < 4; ++day)
            for (int i = 0; i < 30; ++i)
                for (const auto& [machine, spread, drift] :
                     {std::tuple{"BF7", 2, 0}, std::tuple{"BF12", 12, 0},
                      std::tuple{"BF3", 3, 4}}) {
                    const double net = 1000 + (i % 7 - 3) * spread / 3.0 + day * drift;
                    q.addBindValue(QStringLiteral("L1"));
                    q.addBindValue(i % 2 ? QStringLiteral("S") : QStringLiteral("Z"));
                    q.addBindValue(first.addDays(day));
                    q.addBindValue(QString::fromLatin1(machine));
                    q.addBindValue(QString::number(net + 40, 'f', 1));
                    q.addBindValue(QStringLiteral("40.0"));
                    q.addBindValue(QStringLiteral("张伟"));
                    q.addBindValue(QDateTime(first.addDays(day), QTime(8 + i / 3, 0)));
                    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
                }
        OpenFrame();
        Find<QDateEdit>("dtpFrom")->setDate(first);
        Find<QDateEdit>("dtpTo")->setDate(first.addDays(3));
        Find<QLineEdit>("leWindowMin")->setText(QStringLiteral("990"));
        Find<QLineEdit>("leWindowMax")->setText(QStringLiteral("1010"));
    }
    void OpenFrame() {
        frame = std::make_unique<TfraWeightQualityAnalysis>(&container, nullptr);
        frame->UseDatabase(Params());
        container.resize(1200, 800);
        frame->resize(1200, 800);
        container.show();
        frame->show(); // as SetState(1) shows it, without the login it asks for
    }
    TDBParams Params() const {
        TDBParams p;
        p.Server = Server.Host;
        p.Port = uint16_t(Server.Port);
        p.Database = DatabaseName;
        p.User = Server.User;
        p.Password = Server.Password;
        return p;
    }
    void TearDown() override {
        frame.reset();
        TAppSchemaTest::TearDown();
    }

    template <class T> T* Find(const char* name) {
        T* w = frame->findChild<T*>(QString::fromLatin1(name));
        // ASSERT macros need a void function, so a missing name or wrong widget type is recorded
        // here with the name, and null is still returned.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    // Clicks 查询 and waits until the table and the first machine's chart are there.
    void QueryAndWait() {
        // The spy is set up before the click so the signal can't be missed, and being local it
        // holds only this query's signal at index 0.
        QSignalSpy done(frame.get(), &TfraWeightQualityAnalysis::QueryFinished);
        QTest::mouseClick(Find<QPushButton>("sbtQuery"), Qt::LeftButton);
        ASSERT_TRUE(done.wait(20000));
        // The first signal argument is the error text; empty means the query succeeded.
        ASSERT_EQ(done[0][0].toString(), QString());
    }

    QStringList Column(int col) {
        QStringList texts;
        QTableWidget* t = Find<QTableWidget>("tvMachines");
        for (int row = 0; row < t->rowCount(); ++row)
            texts.append(t->item(row, col)->text());
        return texts;
    }

    QWidget container;
    // Declared after container, so it is destroyed first even if TearDown was not reached; the
    // container passed to its constructor must outlive it.
    std::unique_ptr<TfraWeightQualityAnalysis> frame;
};

TEST_F(QualityScreen, TableWorstCpkFirstWithTheSelectedMachinesCharts) {
    QueryAndWait();
    // BF12 spreads widest, BF3 drifts (its spread over the days is wide too), BF7 is tight.
    const QStringList machines = Column(0);
    ASSERT_EQ(machines.size(), 3);
    const QStringList cpk = Column(7);
    // Compared as numbers, with ties allowed. Only BF7's place is fixed below; the order of the
    // other two is left to their Cpk values.
    for (int i = 1; i < cpk.size(); ++i)
        EXPECT_LE(cpk[i - 1].toDouble(), cpk[i].toDouble()) << cpk.join(u' ').toStdString();
    EXPECT_EQ(machines.last(), QStringLiteral("BF7"));
    EXPECT_EQ(Column(1),
              QStringList({QStringLiteral("120"), QStringLiteral("120"), QStringLiteral("120")}));

    // The filters offer what the days hold.
    EXPECT_EQ(Find<QComboBox>("cbLot")->count(), 2);
    EXPECT_EQ(Find<QComboBox>("cbLot")->itemText(1), QStringLiteral("L1"));
    // Z and S plus one entry ahead of the values, just as the lot box holds L1 at index 1.
    EXPECT_EQ(Find<QComboBox>("cbDir")->count(), 3);
    EXPECT_EQ(Find<QListWidget>("lwMachines")->count(), 3);

    // The first row is selected: its distribution and its chart, four days.
    auto* hist = Find<TWeightHistogram>("whHistogram");
    auto* chart = Find<TControlChartView>("ccChart");
    // 120 is one machine's share of the 360 records, so the histogram must follow the selected
    // row.
    EXPECT_EQ(hist->Count(), 120);
    ASSERT_TRUE(chart->HasChart());
    EXPECT_EQ(chart->Chart().Machine, machines.first());
    EXPECT_EQ(chart->Chart().Points.size(), 4u);

    // Another row, then the shift chart of it.
    QSignalSpy done(frame.get(), &TfraWeightQualityAnalysis::QueryFinished);
    // Row 2 is BF7, the last of three. wait() counts only signals emitted after it is called, so
    // each selection or period change is followed by its own wait.
    Find<QTableWidget>("tvMachines")->selectRow(2);
    ASSERT_TRUE(done.wait(20000));
    EXPECT_EQ(chart->Chart().Machine, QStringLiteral("BF7"));
    // 1002 - 998 = 4 g, a range only BF7 has; BF12 would give 24 and BF3 18.
    EXPECT_EQ(hist->Stats().MaxNet - hist->Stats().MinNet, Currency::FromGrams(4));
    QTest::mouseClick(Find<QRadioButton>("rbShift"), Qt::LeftButton);
    ASSERT_TRUE(done.wait(20000));
    EXPECT_EQ(chart->Chart().Period, TChartPeriod::Shift);
    EXPECT_EQ(chart->Chart().Machine, QStringLiteral("BF7"));
    EXPECT_GT(chart->Chart().Points.size(), 4u);
    // The drifting machine's last day lies beyond its limits.
    Find<QTableWidget>("tvMachines")->selectRow(int(machines.indexOf(QStringLiteral("BF3"))));
    ASSERT_TRUE(done.wait(20000));
    QTest::mouseClick(Find<QRadioButton>("rbDay"), Qt::LeftButton);
    ASSERT_TRUE(done.wait(20000));
    ASSERT_EQ(chart->Chart().Points.size(), 4u);
    EXPECT_TRUE(chart->Chart().Points.back().Beyond);

    // Sorted by machine number on a click on its header.
    QHeaderView* header = Find<QTableWidget>("tvMachines")->horizontalHeader();
    // A header takes mouse events on its viewport, so the click goes there, 5 pixels into the
    // first section.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(0) + 5, header->height() / 2));
    // The number within the name decides the order; plain text sorting would put BF12 first.
    EXPECT_EQ(Column(0),
              QStringList({QStringLiteral("BF3"), QStringLiteral("BF7"), QStringLiteral("BF12")}));
}

TEST_F(QualityScreen, AWindowThatIsNoRangeIsRefusedBeforeAnyQuery) {
    Find<QLineEdit>("leWindowMax")->setText(QStringLiteral("980"));
    EXPECT_FALSE(frame->Query());
    EXPECT_EQ(Find<QLabel>("lbStatus")->text(), kAnalysisNoWindowText);
    EXPECT_FALSE(frame->Busy());
    // Said where the table would be, too.
    EXPECT_TRUE(Find<QLabel>("lbNotice")->isVisible());
    EXPECT_TRUE(Find<QLabel>("lbNotice")->text().startsWith(kAnalysisNoWindowText));
    Find<QLineEdit>("leWindowMax")->setText(QStringLiteral("1010"));
    QueryAndWait();
    EXPECT_TRUE(Find<QLabel>("lbNotice")->text().isEmpty());
}

// A server that cannot be reached is said where the table would be, and the next query
// that reaches one clears it.
TEST_F(QualityScreen, AnUnreachableServerIsSaidInTheResults) {
    TDBParams nowhere;
    nowhere.Server = QStringLiteral("127.0.0.1");
    nowhere.Port = 1;
    nowhere.Database = DatabaseName;
    frame->UseDatabase(nowhere);
    QSignalSpy done(frame.get(), &TfraWeightQualityAnalysis::QueryFinished);
    ASSERT_TRUE(frame->Query());
    ASSERT_TRUE(done.wait(20000));
    QLabel* notice = Find<QLabel>("lbNotice");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(notice->text().startsWith(QStringLiteral("连接应用数据库失败")))
        << notice->text().toStdString();
    frame->UseDatabase(Params());
    QueryAndWait();
    EXPECT_FALSE(Find<QLabel>("lbNotice")->isVisible());
}

// Opened on its own, the screen shows the last 60 days; with one lot in them it takes the
// window of that lot's newest group here and answers, and without such a group it says in
// the results what is missing.
TEST_F(QualityScreen, OpensWithSixtyDaysAndTheOneLotsGroupWindow) {
    for (const bool withGroup : {true, false}) {
        SCOPED_TRACE(withGroup ? "group" : "no group");
        frame.reset();
        TWeighingEnv env;
        env.Clock.Set(QDateTime(QDate(2026, 5, 30), QTime(9, 0)));
        QString group;
        if (withGroup) {
            AddWeighingGroup("L2", "S", "500")->SetFilterWindow(G("900"), G("950"));
            TLCYWeightGroup* g = AddWeighingGroup("L1", "Z", "500");
            g->SetFilterWindow(G("995"), G("1005"));
            group = g->GroupName();
        }
        OpenFrame();
        EXPECT_EQ(Find<QDateEdit>("dtpFrom")->date(), QDate(2026, 4, 1));
        EXPECT_EQ(Find<QDateEdit>("dtpTo")->date(), QDate(2026, 5, 30));
        QSignalSpy done(frame.get(), &TfraWeightQualityAnalysis::QueryFinished);
        frame->RefreshData();
        ASSERT_TRUE(done.wait(20000));
        if (withGroup) {
            // The choices first, then the table and the first machine's chart.
            while (!frame->ReadyForScreenshot())
                ASSERT_TRUE(done.wait(20000));
            EXPECT_EQ(frame->AutoWindowGroup(), group);
            EXPECT_EQ(Find<QLineEdit>("leWindowMin")->text(), QStringLiteral("995.0"));
            EXPECT_EQ(Find<QLineEdit>("leWindowMax")->text(), QStringLiteral("1005.0"));
            EXPECT_EQ(frame->Table().All.Count, 360);
            EXPECT_FALSE(Find<QLabel>("lbNotice")->isVisible());
        } else {
            EXPECT_TRUE(frame->Table().Machines.empty());
            EXPECT_TRUE(Find<QLabel>("lbNotice")->isVisible());
            EXPECT_TRUE(Find<QLabel>("lbNotice")->text().contains(QStringLiteral("批号 L1")))
                << Find<QLabel>("lbNotice")->text().toStdString();
        }
        frame.reset(); // before the groups go with the environment
    }
}

// The drifting machine against its first day: the limits narrow to that day's σ, the change
// is found on the second day and written beside the chart; each point tells its figures on
// hover. Against the whole range (drift included) the limits are the wide ones.
TEST_F(QualityScreen, ReferencePeriodAndChangePointOfTheDriftingMachine) {
    QueryAndWait();
    QSignalSpy done(frame.get(), &TfraWeightQualityAnalysis::QueryFinished);
    if (frame->SelectedMachine() != QStringLiteral("BF3")) {
        Find<QTableWidget>("tvMachines")->selectRow(int(Column(0).indexOf(QStringLiteral("BF3"))));
        ASSERT_TRUE(done.wait(20000));
    }
    auto* chart = Find<TControlChartView>("ccChart");
    auto* days = Find<QSpinBox>("sbReferenceDays");
    ASSERT_TRUE(days->isVisible());
    days->setValue(1);
    ASSERT_TRUE(done.wait(20000));
    const TQualityChart& q = chart->Quality();
    ASSERT_TRUE(q.Reference);
    EXPECT_EQ(q.Reference->From, QDate(2026, 4, 1));
    EXPECT_EQ(q.Reference->To, QDate(2026, 4, 1));
    EXPECT_EQ(q.Chart.Whole.Count, 30);
    EXPECT_EQ(q.Selection.Count, 120);
    ASSERT_TRUE(q.Change);
    EXPECT_EQ(q.Change->Start, 1u);
    EXPECT_TRUE(q.Change->Up);
    // Days 2–4 lie 4, 8 and 12 g over day 1: 8 g on average.
    EXPECT_NEAR(q.Change->Shift, 8.0, 1e-3);
    EXPECT_EQ(Find<QLabel>("lbChange")->text(),
              QStringLiteral("变化点：04-02 起偏重 8.0 克（累积和检验，相对中心线 999.8 克）"));
    EXPECT_TRUE(chart->Title().contains(QStringLiteral("参考期 04-01至04-01")))
        << chart->Title().toStdString();
    const double narrow = q.Chart.Points[0].Upper - q.Chart.Points[0].Lower;

    for (size_t i = 0; i < q.Chart.Points.size(); ++i) {
        SCOPED_TRACE(i);
        const QPoint at = chart->PointPosition(i).toPoint();
        ASSERT_EQ(chart->PointAt(at), i);
        QHelpEvent help(QEvent::ToolTip, at, chart->mapToGlobal(at));
        QApplication::sendEvent(chart, &help);
        const QString tip = QToolTip::text();
        const TChartPoint& p = q.Chart.Points[i];
        EXPECT_TRUE(tip.startsWith(QStringLiteral("2026-04-0%1：平均净重 %2 克，30 筒")
                                       .arg(i + 1)
                                       .arg(FormatCurrency(p.Mean, 1))))
            << tip.toStdString();
        EXPECT_EQ(tip.contains(QStringLiteral("超出控制限")), p.Beyond) << tip.toStdString();
        EXPECT_EQ(tip.contains(QStringLiteral("变化从这里开始")), i == 1) << tip.toStdString();
    }
    EXPECT_FALSE(chart->PointAt(QPoint(2, 2)));

    Find<QComboBox>("cbReference")->setCurrentIndex(2); // 整个日期范围
    ASSERT_TRUE(done.wait(20000));
    EXPECT_FALSE(chart->Quality().Reference);
    EXPECT_EQ(chart->Chart().Whole.Count, 120);
    EXPECT_GT(chart->Chart().Points[0].Upper - chart->Chart().Points[0].Lower, 2 * narrow);
    EXPECT_FALSE(days->isVisible());

    // A span chosen, offered within the range queried; days 3 and 4 as the reference find
    // the first day already below their level.
    Find<QComboBox>("cbReference")->setCurrentIndex(1);
    ASSERT_TRUE(done.wait(20000));
    auto* refFrom = Find<QDateEdit>("dtpRefFrom");
    auto* refTo = Find<QDateEdit>("dtpRefTo");
    EXPECT_TRUE(refFrom->isVisible());
    EXPECT_EQ(refFrom->date(), QDate(2026, 4, 1));
    EXPECT_EQ(refTo->date(), QDate(2026, 4, 4));
    refFrom->setDate(QDate(2026, 4, 3));
    ASSERT_TRUE(done.wait(20000));
    ASSERT_TRUE(chart->Quality().Reference);
    EXPECT_EQ(chart->Quality().Reference->From, QDate(2026, 4, 3));
    EXPECT_EQ(chart->Chart().Whole.Count, 60);
    ASSERT_TRUE(chart->Quality().Change);
    EXPECT_FALSE(chart->Quality().Change->Up);
}

TEST_F(QualityScreen, CancelWhileTheServerWaitsLeavesTheScreenWorking) {
    QSqlQuery lock(Db);
    // The write lock belongs to this test's connection and makes reads from any other session
    // wait, which holds the screen's query open for as long as the test needs.
    ASSERT_TRUE(lock.exec(QStringLiteral("lock tables lcy_weight_rec write")));
    QSignalSpy done(frame.get(), &TfraWeightQualityAnalysis::QueryFinished);
    QTest::mouseClick(Find<QPushButton>("sbtQuery"), Qt::LeftButton);
    EXPECT_TRUE(frame->Busy());
    EXPECT_TRUE(Find<QProgressBar>("pbBusy")->isVisible());
    EXPECT_FALSE(Find<QPushButton>("sbtQuery")->isEnabled());
    // The operator goes on typing while the query waits on the server.
    QLineEdit* edit = Find<QLineEdit>("leWindowMin");
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("991"));
    EXPECT_EQ(edit->text(), QStringLiteral("991"));
    QTest::mouseClick(Find<QPushButton>("sbtCancel"), Qt::LeftButton);
    ASSERT_TRUE(done.wait(20000));
    // The second signal argument tells a cancelled query from a finished one.
    EXPECT_TRUE(done[0][1].toBool());
    EXPECT_EQ(Find<QLabel>("lbStatus")->text(), QStringLiteral("查询已取消"));
    EXPECT_FALSE(Find<QProgressBar>("pbBusy")->isVisible());
    EXPECT_TRUE(Find<QPushButton>("sbtQuery")->isEnabled());
    // The lock must go before the next query, which would otherwise wait on it until the 20 second
    // limit.
    ASSERT_TRUE(lock.exec(QStringLiteral("unlock tables")));

    QueryAndWait();
    EXPECT_EQ(frame->Table().Machines.size(), 3u) << Find<QLabel>("lbStatus")->text().toStdString();
}

TEST_F(QualityScreen, TableAsGbkCsvAndChartsAsPng) {
    QueryAndWait();
    TScratchHome home;
    const QString csv = home.Path() + QStringLiteral("/t.csv");
    frame->ExportCsv(csv);
    const QByteArray bytes = ReadFileBytes(csv);
    EXPECT_FALSE(bytes.contains(QStringLiteral("称重质量分析").toUtf8()));
    const QList<QByteArray> lines = bytes.split('\n');
    ASSERT_GE(lines.size(), 12);
    auto gbk = [](const QString& text) {
        return platform::EncodeText(text + QStringLiteral("\r"), QStringLiteral("GBK"));
    };
    EXPECT_EQ(lines[1], gbk(QStringLiteral("#称重质量分析")));
    EXPECT_EQ(lines[7],
              gbk(QStringLiteral("#机台号,筒数,平均净重,标准差,最小净重,最大净重,窗口外比例,Cpk")));
    // The rows in the table's order, then the whole selection.
    const QStringList machines = Column(0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(
            lines[8 + i].startsWith((u'"' + machines[i] + QStringLiteral("\",120,")).toLatin1()))
            << lines[8 + i].toStdString();
    const TMachineQuality& all = frame->Table().All;
    EXPECT_EQ(
        lines[11],
        gbk(QStringLiteral("\"全部\",360,%1,%2,%3,%4,%5,%6")
                .arg(FormatCurrency(all.Stats.AvgNet, 4), FormatCurrency(all.Stats.StdDevNet, 4),
                     FormatCurrency(all.Stats.MinNet, 4), FormatCurrency(all.Stats.MaxNet, 4),
                     QString::number(all.OutsideShare(), 'f', 4),
                     QString::number(*all.Cpk, 'f', 4))));

    // The chart shown follows point by point, with what it was judged against.
    const TQualityChart& q = Find<TControlChartView>("ccChart")->Quality();
    ASSERT_EQ(lines.size(), 17 + q.Chart.Points.size());
    EXPECT_EQ(lines[12], gbk(QStringLiteral("#控制图=%1,按日").arg(q.Chart.Machine)));
    EXPECT_EQ(lines[13],
              gbk(QStringLiteral("#控制限取自=2026-04-01至2026-04-04,中心线=%1,标准差=%2")
                      .arg(FormatCurrency(q.Chart.Whole.Stats.AvgNet, 4),
                           FormatCurrency(q.Chart.Whole.Stats.StdDevNet, 4))));
    EXPECT_TRUE(lines[14].startsWith(gbk(QStringLiteral("#变化点=")).chopped(1)));
    EXPECT_EQ(lines[15], gbk(QStringLiteral("#日期,班,筒数,平均净重,下控制限,上控制限,超出控制限,"
                                            "连续同侧,变化后")));
    for (size_t i = 0; i < q.Chart.Points.size(); ++i) {
        const TChartPoint& p = q.Chart.Points[i];
        const bool after = q.Change && i >= q.Change->Start;
        EXPECT_EQ(lines[16 + i],
                  gbk(QStringLiteral("%1,,30,%2,%3,%4,%5,%6,%7")
                          .arg(p.Day.toString(Qt::ISODate), FormatCurrency(p.Mean, 4),
                               QString::number(p.Lower, 'f', 4), QString::number(p.Upper, 'f', 4),
                               p.Beyond ? QStringLiteral("是") : QStringLiteral("否"),
                               p.InRun ? QStringLiteral("是") : QStringLiteral("否"),
                               after ? QStringLiteral("是") : QStringLiteral("否"))));
    }

    // The picture says which machine, days and window it shows, above the two charts.
    const QString caption = frame->PngCaption();
    for (const QString& part : {QStringLiteral("机台 ") + frame->SelectedMachine(),
                                QStringLiteral("生产日期 2026-04-01 至 2026-04-04"),
                                QStringLiteral("净重窗口 990.0～1010.0 克")})
        EXPECT_TRUE(caption.contains(part)) << caption.toStdString();
    const QString png = home.Path() + QStringLiteral("/c.png");
    frame->ExportPng(png);
    QImage image(png);
    ASSERT_FALSE(image.isNull());
    const int charts = Find<TWeightHistogram>("whHistogram")->height() +
                       Find<TControlChartView>("ccChart")->height();
    ASSERT_GT(image.height(), charts);
    int dark = 0;
    for (int y = 0; y < image.height() - charts; ++y)
        for (int x = 0; x < image.width(); ++x)
            dark += qGray(image.pixel(x, y)) < 128;
    EXPECT_GT(dark, 100); // the caption's letters
}

// A full disk under either export: the operator reads why, and the folder holds neither the
// file nor a temporary one; with room again the same click writes a file that loads.
TEST_F(QualityScreen, AFullDiskOnAnExportIsShownAndLeavesNoFile) {
    QueryAndWait();
    TScratchHome home;
    QString target;
    TExportPathChooser old = SetExportPathChooser([&](QWidget*, const QString&) { return target; });
    THookGuard restore(old, &SetExportPathChooser);
    const struct {
        const char* button;
        const char* file;
        QString failed;
    } cases[] = {{"sbtExportCsv", "t.csv", QStringLiteral("导出表格失败：")},
                 {"sbtExportPng", "c.png", QStringLiteral("导出图表失败：")}};
    for (const auto& c : cases) {
        const QString folder = home.Path() + u'/' + QString::fromLatin1(c.button);
        ASSERT_TRUE(QDir().mkpath(folder));
        target = folder + u'/' + QString::fromLatin1(c.file);
        TRecordingResponder responder;
        {
            TWriteFaultGuard full(
                FailWrites(QString::fromLatin1(c.file), platform::TWriteStep::Write, ENOSPC));
            QTest::mouseClick(Find<QPushButton>(c.button), Qt::LeftButton);
        }
        ASSERT_EQ(responder.Boxes.size(), 1u) << c.button;
        EXPECT_EQ(responder.Boxes[0].Kind, TMsgKind::Error) << c.button;
        const QString text = responder.Boxes[0].Text;
        EXPECT_TRUE(text.startsWith(c.failed)) << text.toStdString();
        EXPECT_TRUE(text.contains(target)) << text.toStdString();
        EXPECT_TRUE(text.contains(platform::SystemErrorText(ENOSPC))) << text.toStdString();
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList()) << c.button;

        QTest::mouseClick(Find<QPushButton>(c.button), Qt::LeftButton);
        EXPECT_EQ(responder.Boxes.size(), 1u) << c.button;
        EXPECT_GT(QFileInfo(target).size(), 0) << c.button;
    }
    EXPECT_FALSE(QImage(target).isNull());
}

} // namespace
