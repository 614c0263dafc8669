// The quality analysis screen on the throwaway server, offscreen: what the quality engineer
// sees after a query, a cancelled query while the screen keeps working, and the exports.
#include "config/error_words.h"
#include "weighing/fra_weight_quality_analysis.h"

#include "config/date_time.h"
#include "platform/codepage.h"
#include "platform/system_error.h"
#include "platform/write_faults.h"
#include "weighing/control_chart_view.h"
#include "weighing/fra_lcy_weighting.h"
#include "weighing/weight_histogram.h"

#include "db_test_support.h"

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
#include <QSqlError>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTest>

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
        frame = std::make_unique<TfraWeightQualityAnalysis>(&container, nullptr);
        TDBParams p;
        p.Server = Server.Host;
        p.Port = uint16_t(Server.Port);
        p.Database = DatabaseName;
        p.User = Server.User;
        p.Password = Server.Password;
        frame->UseDatabase(p);
        container.resize(1200, 800);
        frame->resize(1200, 800);
        container.show();
        frame->show(); // as SetState(1) shows it, without the login it asks for
        Find<QDateEdit>("dtpFrom")->setDate(first);
        Find<QDateEdit>("dtpTo")->setDate(first.addDays(3));
        Find<QLineEdit>("leWindowMin")->setText(QStringLiteral("990"));
        Find<QLineEdit>("leWindowMax")->setText(QStringLiteral("1010"));
    }
    void TearDown() override {
        frame.reset();
        TAppSchemaTest::TearDown();
    }

    template <class T> T* Find(const char* name) {
        T* w = frame->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    // Clicks 查询 and waits until the table and the first machine's chart are there.
    void QueryAndWait() {
        QSignalSpy done(frame.get(), &TfraWeightQualityAnalysis::QueryFinished);
        QTest::mouseClick(Find<QPushButton>("sbtQuery"), Qt::LeftButton);
        ASSERT_TRUE(done.wait(20000));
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
    std::unique_ptr<TfraWeightQualityAnalysis> frame;
};

TEST_F(QualityScreen, TableWorstCpkFirstWithTheSelectedMachinesCharts) {
    QueryAndWait();
    // BF12 spreads widest, BF3 drifts (its spread over the days is wide too), BF7 is tight.
    const QStringList machines = Column(0);
    ASSERT_EQ(machines.size(), 3);
    const QStringList cpk = Column(7);
    for (int i = 1; i < cpk.size(); ++i)
        EXPECT_LE(cpk[i - 1].toDouble(), cpk[i].toDouble()) << cpk.join(u' ').toStdString();
    EXPECT_EQ(machines.last(), QStringLiteral("BF7"));
    EXPECT_EQ(Column(1),
              QStringList({QStringLiteral("120"), QStringLiteral("120"), QStringLiteral("120")}));

    // The filters offer what the days hold.
    EXPECT_EQ(Find<QComboBox>("cbLot")->count(), 2);
    EXPECT_EQ(Find<QComboBox>("cbLot")->itemText(1), QStringLiteral("L1"));
    EXPECT_EQ(Find<QComboBox>("cbDir")->count(), 3);
    EXPECT_EQ(Find<QListWidget>("lwMachines")->count(), 3);

    // The first row is selected: its distribution and its chart, four days.
    auto* hist = Find<TWeightHistogram>("whHistogram");
    auto* chart = Find<TControlChartView>("ccChart");
    EXPECT_EQ(hist->Count(), 120);
    ASSERT_TRUE(chart->HasChart());
    EXPECT_EQ(chart->Chart().Machine, machines.first());
    EXPECT_EQ(chart->Chart().Points.size(), 4u);

    // Another row, then the shift chart of it.
    QSignalSpy done(frame.get(), &TfraWeightQualityAnalysis::QueryFinished);
    Find<QTableWidget>("tvMachines")->selectRow(2);
    ASSERT_TRUE(done.wait(20000));
    EXPECT_EQ(chart->Chart().Machine, QStringLiteral("BF7"));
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
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(0) + 5, header->height() / 2));
    EXPECT_EQ(Column(0),
              QStringList({QStringLiteral("BF3"), QStringLiteral("BF7"), QStringLiteral("BF12")}));
}

TEST_F(QualityScreen, AWindowThatIsNoRangeIsRefusedBeforeAnyQuery) {
    Find<QLineEdit>("leWindowMax")->setText(QStringLiteral("980"));
    EXPECT_FALSE(frame->Query());
    EXPECT_EQ(Find<QLabel>("lbStatus")->text(), kAnalysisNoWindowText);
    EXPECT_FALSE(frame->Busy());
}

TEST_F(QualityScreen, CancelWhileTheServerWaitsLeavesTheScreenWorking) {
    QSqlQuery lock(Db);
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
    EXPECT_TRUE(done[0][1].toBool());
    EXPECT_EQ(Find<QLabel>("lbStatus")->text(), QStringLiteral("查询已取消"));
    EXPECT_FALSE(Find<QProgressBar>("pbBusy")->isVisible());
    EXPECT_TRUE(Find<QPushButton>("sbtQuery")->isEnabled());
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

    const QString png = home.Path() + QStringLiteral("/c.png");
    frame->ExportPng(png);
    QImage image(png);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.height(), Find<TWeightHistogram>("whHistogram")->height() +
                                  Find<TControlChartView>("ccChart")->height());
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
        EXPECT_TRUE(text.contains(SystemErrorWords(ENOSPC))) << text.toStdString();
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList()) << c.button;

        QTest::mouseClick(Find<QPushButton>(c.button), Qt::LeftButton);
        EXPECT_EQ(responder.Boxes.size(), 1u) << c.button;
        EXPECT_GT(QFileInfo(target).size(), 0) << c.button;
    }
    EXPECT_FALSE(QImage(target).isNull());
}

} // namespace
