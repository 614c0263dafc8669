// The journal of the partitioned weighing: its file, the statements it queues, and records
// that survive a crash through the side log.
#include "sorting/wl_weight_journal.h"
#include "sorting/wl_weight_journal_file.h"
#include "sorting/wl_weight_partitions.h"

#include "config/app_cfg.h"
#include "config/append_log.h"
#include "config/date_time.h"
#include "config/log_writer.h"
#include "data/background_db.h"
#include "data/record_storage.h"
#include "data/recording_step.h"
#include "data/row_mark.h"
#include "platform/write_faults.h"

#include "power_cut.h"
#include "recording_screen.h"
#include "sorting_test_support.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>
#include <QThread>

#include <atomic>
#include <csignal>

namespace {

// The net argument is stored in GrossW as given, while TareW is fixed at 20. All records built
// here share one weighing time, so a test that needs distinct times must change it afterwards.
TWeightRec Rec(const QString& rule, const char* cls, const char* net,
               const QString& weighter = QStringLiteral("张三")) {
    TWeightRec r;
    r.RuleName = rule;
    r.CyClass = QString::fromLatin1(cls);
    r.ProductMachine = QStringLiteral("7");
    r.ProductDate = QDate(2019, 5, 31);
    r.GrossW = G(net);
    r.TareW = G("20");
    r.WeighingTime = QDateTime(QDate(2019, 6, 1), QTime(9, 30, 5));
    r.Weighter = weighter;
    return r;
}

class Journal : public ::testing::Test {
protected:
    void SetUp() override { QDir().mkpath(TAppConfig::ProgramConfigDir()); }
    QString Path() const { return env.File("weights_rec.xml"); }

    TSortingEnv env;
};

// AddRecord returns the index of the new record. The first hundred fill indexes 0 to 99; the next
// one gets index 100 and raises the capacity to 200.
TEST_F(Journal, RoomGrowsInStepsOfAHundred) {
    TWeightRecSet journal(Path());
    EXPECT_EQ(journal.Capacity(), 100);
    for (int i = 0; i < 100; ++i)
        journal.AddRecord(Rec(QStringLiteral("R"), "A", "100"));
    EXPECT_EQ(journal.Capacity(), 100);
    EXPECT_EQ(journal.AddRecord(Rec(QStringLiteral("R"), "A", "100")), 100);
    EXPECT_EQ(journal.Capacity(), 200);
    // AddRecord alone does not mark the journal as modified, whereas AddAndInsert does, as the
    // next test checks.
    EXPECT_FALSE(journal.Modified());
}

// The recording step's jobs: a side log grown past its size is folded into the journal file
// on the storage thread, never on the GUI thread, and the records after the fold follow it
// in the new log, each once, in order, with their rows.
TEST_F(Journal, BobbinJobsFoldTheLogOnTheStorageThread) {
    TNotingScreen screen;
    AddTestRule(WeightPartitionRules(), QStringLiteral("R"));
    QObject context;
    TRecordingStep step(screen, &context, {QStringLiteral("没有记录："), {}, {}});
    // Records of 300 KB (a long weigher's name): the log passes its size within 14.
    const QString weigher(100 * 1024, u'张');
    const int bobbins = int(TWeightRecSet::kCompactLogBytes / (200 * 1024)) + 8;
    {
        TWeightRecSet journal(Path());
        TFileWriteWatch watch(Path());
        for (int i = 0; i < bobbins; ++i) {
            step.NewLoad();
            step.Record([&] {
                return journal.BobbinJob(Rec(QStringLiteral("R"), "A", "100", weigher),
                                         TAfterRecord());
            });
            if (i % 2 == 0) { // every other one is still on its way when the next comes
                ASSERT_TRUE(QTest::qWaitFor([&] { return RecordStorage().Settled(); }, 10000));
            }
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return RecordStorage().Settled(); }, 10000));
        EXPECT_EQ(screen.heard, bobbins);
        EXPECT_TRUE(screen.told.isEmpty()) << screen.told.join(u'\n').toStdString();
        EXPECT_GE(watch.Writes(), 1) << "the log was never folded";
        EXPECT_EQ(watch.OnMakingThread(), 0);
        EXPECT_EQ(journal.Count(), bobbins);
        EXPECT_EQ(TWeightRecSet::ReadRecords(Path()).size(), size_t(bobbins));
        EXPECT_EQ(journal.Owed(), 0);
    }
    EXPECT_EQ(TWeightRecSet::ReadRecords(Path()).size(), size_t(bobbins)); // after its end
}

// Each bobbin's counter goes in its record's job; a counts log grown past its size is folded
// into the rules file on the storage thread, and the counters read back are those counted.
TEST_F(Journal, BobbinCountersFoldTheirLogOnTheStorageThread) {
    TNotingScreen screen;
    // A rule whose name takes 60 KB: its counts log passes its size within 20 bobbins.
    const QString name(20 * 1024, u'规');
    TWLWeightPartitionRule* rule = AddTestRule(WeightPartitionRules(), name);
    rule->AddRangePair(G("100"), G("110"), G("100"), G("110"));
    rule->AddRangePair(G("110"), G("120"), G("110"), G("120"));
    WeightPartitionRules().SaveToFile();
    const QString rulesFile = WeightPartitionRules().FileName;
    QObject context;
    TRecordingStep step(screen, &context,
                        {QStringLiteral("没有记录："), QStringLiteral("没有计数："), {}});
    std::optional<TFileWriteWatch> watch;
    const int bobbins = int(TWLWeightPartitionRules::kCompactLogBytes / (40 * 1024)) + 4;
    QList<int> expected;
    {
        TWeightRecSet journal(Path());
        watch.emplace(rulesFile);
        for (int i = 0; i < bobbins; ++i) {
            const int band = i % 2;
            expected << i / 2 + 1;
            step.NewLoad();
            step.Record([&] {
                return journal.BobbinJob(Rec(name, "A", band ? "115" : "105"),
                                         WeightPartitionRules().CountPart(rule, band, true, true));
            });
            if (i % 3 == 0) { // some are still on their way when the next comes
                ASSERT_TRUE(QTest::qWaitFor([&] { return RecordStorage().Settled(); }, 10000));
            }
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return RecordStorage().Settled(); }, 10000));
        watch->Stop();
    }
    EXPECT_TRUE(screen.told.isEmpty()) << screen.told.join(u'\n').toStdString();
    EXPECT_EQ(screen.counts, expected);
    EXPECT_GE(watch->Writes(), 1) << "the counts log was never folded";
    EXPECT_EQ(watch->OnMakingThread(), 0);
    EXPECT_EQ(rule->GetCount(0, true), (bobbins + 1) / 2);
    EXPECT_EQ(rule->GetCount(1, true), bobbins / 2);
    TWLWeightPartitionRules onDisk(rulesFile);
    onDisk.LoadFromFile();
    ASSERT_EQ(onDisk.Count(), 1);
    EXPECT_EQ(onDisk.Items(0)->GetCount(0, true), (bobbins + 1) / 2);
    EXPECT_EQ(onDisk.Items(0)->GetCount(1, true), bobbins / 2);
}

TEST_F(Journal, RecordsAreSentWithTheirRulesLotAndDirection) {
    AddTestRule(WeightPartitionRules(), QStringLiteral("R1"));
    TWLWeightPartitionRule* gone = AddTestRule(WeightPartitionRules(), QStringLiteral("R2"));
    TWeightRecSet journal(Path());
    EXPECT_EQ(
        journal.AddAndInsert(Rec(QStringLiteral("R1"), "B", "105.04", QStringLiteral("O'Hara"))),
        0);
    EXPECT_EQ(journal.AddAndInsert(Rec(QStringLiteral("R1"), "A", "99.96")), 1);
    EXPECT_TRUE(journal.Modified());
    WeightPartitionRules().Remove(gone);
    EXPECT_EQ(journal.AddAndInsert(Rec(QStringLiteral("R2"), "A", "100")), 2);
    EXPECT_EQ(journal.Count(), 3);

    const QString insert = QStringLiteral(
        "insert into lcy_weight_rec(cy_no, cy_dir, product_date, machine_num, gross_w, tube_w, "
        "weighter, rec_time) values(%1, '2019-05-31', '7', %2, 20.0, %3, '2019-06-01 09:30:05')");
    // Each after the mark of its row.
    QStringList inserts;
    for (const QString& queued : QueuedStatements()) {
        const QString mark = RowMarkOf(queued);
        EXPECT_FALSE(mark.isEmpty()) << queued.toStdString();
        inserts << queued.mid(QStringLiteral("/*row:*/").size() + mark.size());
    }
    EXPECT_EQ(inserts,
              QStringList({insert.arg(QStringLiteral("'L2', 'Z捻'"), QStringLiteral("105.0"),
                                      QStringLiteral("'O\\'Hara'")),
                           insert.arg(QStringLiteral("'L1', 'S捻'"), QStringLiteral("100.0"),
                                      QStringLiteral("'张三'"))}));
}

TEST_F(Journal, TheFileKeepsOneDecimalAndFixedDateFormats) {
    {
        // SaveToFile is not called in this block: the journal going out of scope is what brings
        // both records into the file and removes the side log.
        TWeightRecSet journal(Path());
        journal.AddAndInsert(Rec(QStringLiteral("R\"1"), "B", "105.04"));
        TWeightRec midnight = Rec(QStringLiteral("R1"), "A", "99");
        // A time of exactly midnight is written as the bare date, and must still load as midnight
        // of that day.
        midnight.WeighingTime = QDateTime(QDate(2019, 6, 2), QTime(0, 0));
        journal.AddAndInsert(midnight);
    }
    const QByteArray xml = ReadBytes(Path());
    EXPECT_EQ(xml, QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                              "<WEIGHTS DESC=\"[朔禾纤材公司] 维络产品称重记录\">\n"
                              "    <WEIGHT RULE_NAME=\"R&quot;1\" CY_CLASS=\"B\" "
                              "PRODUCT_MACHINE=\"7\" PRODUCT_DATE=\"2019-05-31\" GROSS_W=\"105.0\" "
                              "TARE_W=\"20.0\" WEIGHTING_TIME=\"2019-06-01 09:30:05\"/>\n"
                              "    <WEIGHT RULE_NAME=\"R1\" CY_CLASS=\"A\" PRODUCT_MACHINE=\"7\" "
                              "PRODUCT_DATE=\"2019-05-31\" GROSS_W=\"99.0\" TARE_W=\"20.0\" "
                              "WEIGHTING_TIME=\"2019-06-02\"/>\n"
                              "</WEIGHTS>\n"));
    // A clean end leaves the file alone.
    EXPECT_FALSE(QFile::exists(Path() + QStringLiteral(".log")));

    TWeightRecSet back(Path());
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(back.Records(0).RuleName, QStringLiteral("R\"1"));
    EXPECT_EQ(back.Records(0).GrossW, G("105"));
    // The file has no attribute for the weigher, so the name set by Rec does not come back.
    EXPECT_TRUE(back.Records(0).Weighter.isEmpty());
    EXPECT_EQ(back.Records(1).WeighingTime, QDateTime(QDate(2019, 6, 2), QTime(0, 0)));
    EXPECT_FALSE(back.Modified());
    // Saving what was just loaded must reproduce the same bytes, so a load and save cycle cannot
    // drift.
    back.SaveToFile();
    EXPECT_EQ(ReadBytes(Path()), xml);
}

TEST_F(Journal, UnreadableValuesLoadAsZeroOrAsTheirText) {
    WriteBytes(Path(), "<ANY>\n <X RULE_NAME=\"R\" PRODUCT_DATE=\"31.05.2019\" GROSS_W=\"1,5\" "
                       "WEIGHTING_TIME=\"gestern\"/>\n <WEIGHT/>\n</ANY>");
    TWeightRecSet journal(Path());
    ASSERT_EQ(journal.Count(), 2);
    const TWeightRec& r = journal.Records(0);
    EXPECT_EQ(r.RuleName, QStringLiteral("R"));
    EXPECT_FALSE(r.ProductDate.isValid());
    EXPECT_EQ(r.ProductDateAsRead, QStringLiteral("31.05.2019"));
    EXPECT_EQ(r.GrossW, Currency());
    EXPECT_FALSE(r.WeighingTime.isValid());
    EXPECT_EQ(r.WeighingTimeAsRead, QStringLiteral("gestern"));
    EXPECT_TRUE(journal.Records(1).CyClass.isEmpty());
}

// The journal's readers: the fast one for files as the program writes them, the XML reader
// for anything else (here: a comment before the root).
enum class TReader { Fast, Xml };
QByteArray JournalFile(TReader reader, const QByteArray& records) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" +
           QByteArray(reader == TReader::Xml ? "<!-- by hand -->\n" : "") +
           "<WEIGHTS DESC=\"x\">\n" + records + "</WEIGHTS>\n";
}
QByteArray WeightXml(const QByteArray& productDate, const QByteArray& weighingTime) {
    return "    <WEIGHT RULE_NAME=\"R1\" CY_CLASS=\"A\" PRODUCT_MACHINE=\"7\" PRODUCT_DATE=\"" +
           productDate + "\" GROSS_W=\"100.0\" TARE_W=\"20.0\" WEIGHTING_TIME=\"" + weighingTime +
           "\"/>\n";
}
// The attribute's value in the first WEIGHT element of the journal file at `path`.
QString FirstRecordAttr(const QString& path, const QString& attr) {
    QDomDocument doc;
    EXPECT_TRUE(doc.setContent(ReadBytes(path)));
    return doc.documentElement().firstChildElement(QStringLiteral("WEIGHT")).attribute(attr);
}

// Dates typed by hand or written by another program, in any year-month-day form: read the
// same by both readers, written back in the journal's own forms and sent with that day.
TEST_F(Journal, DatesInEveryYearMonthDayFormLoadAndAreWrittenInTheFilesForms) {
    AddTestRule(WeightPartitionRules(), QStringLiteral("R1"));
    const struct {
        QByteArray productDate, weighingTime;
        QDate date;
        QDateTime time;
        QString writtenTime;
    } cases[] = {
        {"2019-5-31", "2019-6-1 9:30:05", QDate(2019, 5, 31),
         QDateTime(QDate(2019, 6, 1), QTime(9, 30, 5)), QStringLiteral("2019-06-01 09:30:05")},
        {"2019-05-1", "2019-06-01 09:30", QDate(2019, 5, 1),
         QDateTime(QDate(2019, 6, 1), QTime(9, 30)), QStringLiteral("2019-06-01 09:30:00")},
        {" 2019-5-31 ", "2019-6-2", QDate(2019, 5, 31), QDateTime(QDate(2019, 6, 2), QTime(0, 0)),
         QStringLiteral("2019-06-02")},
        {"2019-05-31", "2019-6-2 0:00", QDate(2019, 5, 31),
         QDateTime(QDate(2019, 6, 2), QTime(0, 0)), QStringLiteral("2019-06-02")},
    };
    for (TReader reader : {TReader::Fast, TReader::Xml}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.weighingTime.toStdString() + (reader == TReader::Xml ? " (XML)" : ""));
            WriteBytes(Path(), JournalFile(reader, WeightXml(c.productDate, c.weighingTime)));
            {
                TWeightRecSet journal(Path());
                ASSERT_EQ(journal.Count(), 1);
                EXPECT_EQ(journal.Records(0).ProductDate, c.date);
                EXPECT_EQ(journal.Records(0).WeighingTime, c.time);
                const qsizetype before = QueuedStatements().size();
                TWeightRecSet::InsertIntoDB(journal.Records(0));
                const QStringList queued = QueuedStatements().mid(before);
                ASSERT_EQ(queued.size(), 1);
                EXPECT_TRUE(
                    queued[0].endsWith(QStringLiteral("'%1', '7', 100.0, 20.0, '', '%2')")
                                           .arg(FormatDate(c.date), FormatDateTime(c.time))))
                    << queued[0].toStdString();
            }
            EXPECT_EQ(FirstRecordAttr(Path(), QStringLiteral("PRODUCT_DATE")), FormatDate(c.date));
            EXPECT_EQ(FirstRecordAttr(Path(), QStringLiteral("WEIGHTING_TIME")), c.writtenTime);
        }
    }
}

// A date that reads in no form is never taken as another day: its record stays, with the
// text as it was (written back so), the log names the file and the record, and no row is
// sent for it, also when the side log hands it over without the mark of its queued row.
TEST_F(Journal, ADateThatDoesNotReadKeepsItsRecordAndTextAndIsNeverSentWithAnotherDay) {
    AddTestRule(WeightPartitionRules(), QStringLiteral("R1"));
    const QString logFile = env.Home.Path() + QStringLiteral("/test.log");
    const QByteArray records = WeightXml("2019-05-31", "2019-06-01 09:30:05") +
                               WeightXml("31.05.2019", "2019-06-01 09:31:00") +
                               WeightXml("2019-05-31", "gestern 9:30") +
                               "    <WEIGHT RULE_NAME=\"R1\"/>\n";
    for (TReader reader : {TReader::Fast, TReader::Xml}) {
        SCOPED_TRACE(reader == TReader::Xml ? "XML reader" : "fast reader");
        ASSERT_TRUE(OpenLogFile(logFile));
        const QByteArray file = JournalFile(reader, records);
        WriteBytes(Path(), file);
        // Two records the side log holds without their marks: each row would be queued again.
        WriteBytes(TAppendLog::SideLogOf(Path()),
                   TAppendLog::Header(TLogBase::Of(file)) +
                       TAppendLog::Frame(WeightXml("2019-5-30", "2019-06-01 10:00")) +
                       TAppendLog::Frame(WeightXml("2019-05-30", "10:01")));
        const qsizetype before = QueuedStatements().size();
        {
            TWeightRecSet journal(Path());
            ASSERT_EQ(journal.Count(), 6);
            EXPECT_FALSE(journal.Records(1).ProductDate.isValid());
            EXPECT_EQ(journal.Records(1).ProductDateAsRead, QStringLiteral("31.05.2019"));
            EXPECT_EQ(journal.Records(1).WeighingTime, QDateTime(QDate(2019, 6, 1), QTime(9, 31)));
            EXPECT_FALSE(journal.Records(2).WeighingTime.isValid());
            EXPECT_EQ(journal.Records(2).WeighingTimeAsRead, QStringLiteral("gestern 9:30"));
            EXPECT_FALSE(journal.Records(3).ProductDate.isValid());
            EXPECT_FALSE(journal.Records(3).WeighingTime.isValid());
            EXPECT_EQ(journal.Records(4).ProductDate, QDate(2019, 5, 30));
            EXPECT_FALSE(journal.Records(5).WeighingTime.isValid());

            // Only the replayed record that reads is queued again.
            const QStringList queued = QueuedStatements().mid(before);
            ASSERT_EQ(queued.size(), 1);
            EXPECT_TRUE(queued[0].endsWith(
                QStringLiteral("'2019-05-30', '7', 100.0, 20.0, '', '2019-06-01 10:00:00')")))
                << queued[0].toStdString();
            for (int i = 1; i < 4; ++i)
                TWeightRecSet::InsertIntoDB(journal.Records(i));
            EXPECT_EQ(QueuedStatements().size(), before + 1);

            const QString log = QString::fromUtf8(ReadBytes(logFile));
            const QString told[] = {
                QStringLiteral("称重记录第2条的生产日期PRODUCT_DATE“31.05.2019”不能读出") +
                    QStringLiteral("，按原文保留，不发送到数据库：") + Path(),
                QStringLiteral("称重记录第3条的称重时间WEIGHTING_TIME“gestern 9:30”"),
                QStringLiteral("称重记录第4条的生产日期PRODUCT_DATE“”"),
                QStringLiteral("称重记录第4条的称重时间WEIGHTING_TIME“”"),
                QStringLiteral("称重记录第6条的称重时间WEIGHTING_TIME“10:01”不能读出") +
                    QStringLiteral("，按原文保留，不发送到数据库：") +
                    TAppendLog::SideLogOf(Path()),
            };
            for (const QString& line : told)
                EXPECT_TRUE(log.contains(line))
                    << log.toStdString() << " lacks " << line.toStdString();
            EXPECT_FALSE(log.contains(QStringLiteral("称重记录第1条"))) << log.toStdString();
        }
        // Folded at the load and saved again at the end: the texts as they were.
        const QString saved = QString::fromUtf8(ReadBytes(Path()));
        for (const char* kept :
             {"PRODUCT_DATE=\"31.05.2019\" GROSS_W=\"100.0\" TARE_W=\"20.0\" "
              "WEIGHTING_TIME=\"2019-06-01 09:31:00\"",
              "PRODUCT_DATE=\"2019-05-31\" GROSS_W=\"100.0\" TARE_W=\"20.0\" "
              "WEIGHTING_TIME=\"gestern 9:30\"",
              "PRODUCT_DATE=\"\" GROSS_W=\"0.0\" TARE_W=\"0.0\" WEIGHTING_TIME=\"\"",
              "PRODUCT_DATE=\"2019-05-30\" GROSS_W=\"100.0\" TARE_W=\"20.0\" "
              "WEIGHTING_TIME=\"10:01\""})
            EXPECT_TRUE(saved.contains(QString::fromUtf8(kept))) << saved.toStdString() << kept;
        CloseLog();
    }
}

// A wall-clock time the clock skips (a clock set by hand, a zone changed since): the journal
// and a group file read it as the same moment, the time as written, and write it back as it
// was; no record is dropped or given another time.
TEST_F(Journal, ATimeInASkippedHourReadsAsWrittenInJournalAndGroup) {
    // TZ belongs to the whole process, so the old value has to come back even when an ASSERT
    // leaves the test early; the destructor sees to that. The member initializers run before the
    // constructor body and so capture the value before it is overwritten.
    struct TZone {
        QByteArray old = qgetenv("TZ");
        bool had = qEnvironmentVariableIsSet("TZ");
        TZone() {
            qputenv("TZ", "America/Santiago"); // 2024-09-08 00:00 became 01:00
            tzset();
        }
        ~TZone() {
            // A variable that was unset is removed again, since an empty TZ is not the same as
            // none.
            had ? qputenv("TZ", old) : qunsetenv("TZ");
            tzset();
        }
    } zone;
    // Both times fall in the skipped hour, the second at its very first moment. Read with the
    // offset of UTC-4 from before the jump, 00:30 is 04:30 UTC and 00:00 is 04:00 UTC.
    const QString times[] = {QStringLiteral("2024-09-08 00:30:00"),
                             QStringLiteral("2024-09-08 00:00:00")};
    // Santiago's standard time, in force before the jump.
    const qint64 moments[] = {
        QDateTime(QDate(2024, 9, 8), QTime(4, 30), Qt::UTC).toSecsSinceEpoch(),
        QDateTime(QDate(2024, 9, 8), QTime(4, 0), Qt::UTC).toSecsSinceEpoch()};

    QByteArray journalXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<WEIGHT_RECORDS>\n";
    // Midnight is cut to its first 10 characters, the bare date, which is how the journal writes
    // it; the other time keeps all 19.
    for (const QString& t : times)
        journalXml += "<WEIGHT RULE_NAME=\"R\" WEIGHTING_TIME=\"" +
                      t.left(t.endsWith(QStringLiteral("00:00:00")) ? 10 : 19).toUtf8() + "\"/>\n";
    journalXml += "</WEIGHT_RECORDS>\n";
    WriteBytes(Path(), journalXml);
    {
        TWeightRecSet journal(Path());
        ASSERT_EQ(journal.Count(), 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(journal.Records(i).WeighingTime.toSecsSinceEpoch(), moments[i]) << i;
            EXPECT_EQ(FormatDateTime(journal.Records(i).WeighingTime), times[i]);
        }
        journal.AddRecord(Rec(QStringLiteral("R"), "A", "100"));
        journal.SaveToFile(); // the fold
    }
    const QString folded = QString::fromUtf8(ReadBytes(Path()));
    EXPECT_TRUE(folded.contains(QStringLiteral("WEIGHTING_TIME=\"2024-09-08 00:30:00\"")))
        << folded.toStdString();
    // The closing quote right after the date proves that no time of day, such as a shifted
    // 01:00:00, was written.
    EXPECT_TRUE(folded.contains(QStringLiteral("WEIGHTING_TIME=\"2024-09-08\"")))
        << folded.toStdString();
    EXPECT_EQ(TWeightRecSet(Path()).Records(0).WeighingTime.toSecsSinceEpoch(), moments[0]);

    const QString groupPath = env.File("group.xml");
    WriteGroupFile(groupPath, {"100", "101"});
    QByteArray doc = ReadBytes(groupPath);
    const QByteArray written = "2019-06-01 09:30:05";
    // Each pass replaces the first remaining occurrence of the original time. After the first pass
    // record 0 no longer matches, so the second pass reaches record 1.
    for (const QString& t : times)
        doc.replace(doc.indexOf(written), written.size(), t.toUtf8());
    WriteBytes(groupPath, doc);
    TLCYWeightGroup group;
    QString error;
    ASSERT_TRUE(group.LoadFromFile(groupPath, &error)) << error.toStdString();
    ASSERT_EQ(group.Count(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(group.GetRecord(i).RecTime.toSecsSinceEpoch(), moments[i]) << i;
        EXPECT_EQ(FormatDateTime(group.GetRecord(i).RecTime), times[i]);
    }
    group.SaveToFile();
    // The group is saved under its own file name in the weight data folder, not at the path it was
    // loaded from.
    const QString saved = QString::fromUtf8(ReadBytes(WeightDataFolder() + group.FileName()));
    // Unlike the journal, a group file writes midnight in full, so both times are expected with
    // their time of day.
    for (const QString& t : times)
        EXPECT_TRUE(saved.contains(QStringLiteral("REC_TIME=\"%1\"").arg(t)))
            << saved.toStdString();
}

TEST_F(Journal, HandWrittenFilesReadAsAnyXmlReaderReadsThem) {
    const struct {
        const char* what;
        QByteArray xml;
        QString name;
    } cases[] = {
        {"character references",
         "<WEIGHTS><WEIGHT RULE_NAME=\"a&#10;b&#x4E2D;&amp;&apos;\"/></WEIGHTS>",
         QStringLiteral("a\nb中&'")},
        {"single quotes and a raw line break",
         "<?xml version='1.0'?>\r\n<WEIGHTS>\r\n<WEIGHT RULE_NAME='x\ny' />\r\n</WEIGHTS>",
         QStringLiteral("x y")},
        {"an element inside a record",
         "<WEIGHTS><WEIGHT RULE_NAME=\"n\"><NOTE/></WEIGHT></WEIGHTS>", QStringLiteral("n")},
        {"a CDATA section inside a record",
         "<WEIGHTS><WEIGHT RULE_NAME=\"c\"><![CDATA[<]]></WEIGHT></WEIGHTS>", QStringLiteral("c")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(Path(), c.xml);
        const std::vector<TWeightRec> records = TWeightRecSet::ReadRecords(Path());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].RuleName, c.name);
        EXPECT_FALSE(records[0].ProductDate.isValid());
        EXPECT_FALSE(records[0].WeighingTime.isValid());
    }
}

// One file gives one result, whichever reader reads it: the fast reader runs on files as
// the program writes them, the XML reader once anything else is in the file (a comment before
// the root, here), and both follow XML's rules (line ends become one line feed before an
// attribute's blanks become spaces; what XML forbids is refused).
TEST_F(Journal, BothReadersGiveOneResultForOneFile) {
    const struct {
        const char* what;
        QByteArray declaration, element;
        std::optional<QString> ruleName; // none: the file is refused
        bool fast = false;               // the fast reader reads the file itself
    } cases[] = {
        {"a CR LF", "", "<WEIGHT RULE_NAME=\"a\r\nb\"/>", QStringLiteral("a b"), true},
        {"two CR LF", "", "<WEIGHT RULE_NAME=\"a\r\n\r\nb\"/>", QStringLiteral("a  b"), true},
        {"a CR alone", "", "<WEIGHT RULE_NAME=\"a\rb\"/>", QStringLiteral("a b"), true},
        {"LF CR", "", "<WEIGHT RULE_NAME=\"a\n\rb\"/>", QStringLiteral("a  b"), true},
        {"a tab and a LF", "", "<WEIGHT RULE_NAME='a\tb\nc'/>", QStringLiteral("a b c"), true},
        {"line ends by reference", "", "<WEIGHT RULE_NAME=\"a&#13;&#10;b&#9;\"/>",
         QStringLiteral("a\r\nb\t"), true},
        {"references", "", "<WEIGHT RULE_NAME=\"&#65;&#x4e2d;&lt;&gt;&amp;&quot;&apos;>\"/>",
         QStringLiteral("A中<>&\"'>"), true},
        {"a line end in the tag", "", "<WEIGHT\r\nRULE_NAME\r\n=\r\n\"a\"\r\n/>",
         QStringLiteral("a"), true},
        {"an attribute given twice", "", "<WEIGHT RULE_NAME=\"a\" RULE_NAME=\"b\"/>", std::nullopt},
        {"an attribute name starting with a digit", "", "<WEIGHT RULE_NAME=\"a\" 1X=\"b\"/>",
         std::nullopt},
        {"an undeclared prefix", "", "<WEIGHT RULE_NAME=\"a\" p:X=\"b\"/>", std::nullopt},
        {"a control character", "", "<WEIGHT RULE_NAME=\"a\x01\"/>", std::nullopt},
        {"a NUL", "", QByteArrayLiteral("<WEIGHT RULE_NAME=\"a\0\"/>"), std::nullopt},
        {"a reference to a control character", "", "<WEIGHT RULE_NAME=\"a&#1;\"/>", std::nullopt},
        {"a reference to a surrogate", "", "<WEIGHT RULE_NAME=\"a&#xD800;\"/>", std::nullopt},
        {"a reference with a sign", "", "<WEIGHT RULE_NAME=\"a&#+65;\"/>", std::nullopt},
        {"a reference with blanks", "", "<WEIGHT RULE_NAME=\"a&# 65;\"/>", std::nullopt},
        {"U+FFFE", "", "<WEIGHT RULE_NAME=\"a\xEF\xBF\xBE\"/>", std::nullopt},
        {"the last character by reference", "", "<WEIGHT RULE_NAME=\"&#x10FFFF;&#00065;\"/>",
         QStringLiteral("\U0010FFFFA"), true},
        {"a C1 control character", "", "<WEIGHT RULE_NAME=\"a\xC2\x85\"/>",
         QStringLiteral("a\u0085"), true},
        {"a declared prefix", "", "<WEIGHT xmlns:p=\"urn:p\" p:X=\"b\" RULE_NAME=\"a\"/>",
         QStringLiteral("a")},
        {"a record with an end tag", "", "<WEIGHT RULE_NAME=\"a\" ></WEIGHT>", QStringLiteral("a")},
        {"blanks in the declaration",
         "<?xml version = '1.0'  encoding=\"utf-8\" standalone='yes' ?>",
         "<WEIGHT RULE_NAME=\"a\"/>", QStringLiteral("a"), true},
        {"XML 1.1", "<?xml version=\"1.1\"?>", "<WEIGHT RULE_NAME=\"a\"/>", std::nullopt},
        {"a latin-1 declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n",
         "<WEIGHT RULE_NAME=\"\xC3\xA9\"/>", QStringLiteral("\u00C3\u00A9")},
        {"a UTF-8 declaration in capitals", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
         "<WEIGHT RULE_NAME=\"\xC3\xA9\"/>", QStringLiteral("\u00E9"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<QString> results[2];
        for (int xml = 0; xml < 2; ++xml) {
            const QByteArray file =
                (c.declaration.isEmpty()
                     ? QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n")
                     : c.declaration) +
                (xml ? "<!-- by hand -->\n" : "") + "<WEIGHTS>\n" + c.element + "\n</WEIGHTS>\n";
            if (!xml) {
                EXPECT_EQ(ReadJournalFast(file).has_value(), c.fast);
            }
            WriteBytes(Path(), file);
            try {
                const std::vector<TWeightRec> records = TWeightRecSet::ReadRecords(Path());
                if (records.size() == 1)
                    results[xml] = records[0].RuleName;
                else
                    results[xml] = QStringLiteral("%1 records").arg(records.size());
            } catch (const EWeightPartition& e) {
                EXPECT_TRUE(e.Message().contains(Path())) << e.Message().toStdString();
            }
        }
        EXPECT_EQ(results[0], results[1])
            << "fast reader: " << results[0].value_or(QStringLiteral("refused")).toStdString()
            << ", XML reader: " << results[1].value_or(QStringLiteral("refused")).toStdString();
        EXPECT_EQ(results[1], c.ruleName);
    }
}

// The cases are a comment between records, stray text and a root that is not closed. Each also
// holds a good record, yet Open gives back no journal at all rather than a part of one.
TEST_F(Journal, ADamagedFileIsReportedByNameAndKept) {
    const QByteArray damaged[] = {
        "<WEIGHTS><WEIGHT RULE_NAME=\"R\"/><!-- note --><WEIGHT/></WEIGHTS>",
        "<WEIGHTS><WEIGHT RULE_NAME=\"R\"/>text</WEIGHTS>",
        "<WEIGHTS><WEIGHT RULE_NAME=\"R\"/>",
    };
    for (const QByteArray& bytes : damaged) {
        SCOPED_TRACE(bytes.toStdString());
        WriteBytes(Path(), bytes);
        QString error;
        EXPECT_EQ(TWeightRecSet::Open(Path(), &error), nullptr);
        EXPECT_TRUE(error.startsWith(QStringLiteral("读入称重记录失败："))) << error.toStdString();
        EXPECT_TRUE(error.contains(Path())) << error.toStdString();
        // The bytes must be unchanged, since a later save over them would destroy what could still
        // be recovered by hand.
        EXPECT_EQ(ReadBytes(Path()), bytes);
    }
    QFile::remove(Path());
    // Here the main file does not exist and the side log cannot be read. The error has to name the
    // log, and no new, empty main file may appear beside it.
    WriteBytes(Path() + QStringLiteral(".log"), "damaged side log, long enough to hold a header");
    QString error;
    EXPECT_EQ(TWeightRecSet::Open(Path(), &error), nullptr);
    EXPECT_TRUE(error.contains(Path() + QStringLiteral(".log"))) << error.toStdString();
    EXPECT_FALSE(QFile::exists(Path()));
}

// The files as a crash would leave them: copied while the journal is still open.
void CopyAsCrashed(const QString& from, const QString& to) {
    // The file and its side log are copied as a pair, because the log is read against the contents
    // of the file it belongs to.
    for (const QString& suffix : {QString(), QStringLiteral(".log")}) {
        // QFile::copy does not overwrite, so an earlier copy has to go first. This also keeps a
        // stale log from surviving when the source has none.
        QFile::remove(to + suffix);
        if (QFile::exists(from + suffix)) {
            ASSERT_TRUE(QFile::copy(from + suffix, to + suffix));
        }
    }
}

TEST_F(Journal, RecordsAddedBeforeACrashAreReadBackAndFolded) {
    const QString crashed = env.File("crashed.xml");
    // Kept open to the end of the test, so its file and log stay in the crashed state and can be
    // copied a second time for the torn case.
    TWeightRecSet journal(Path());
    journal.AddAndInsert(Rec(QStringLiteral("R"), "A", "100"));
    journal.SaveToFile();
    journal.AddAndInsert(Rec(QStringLiteral("R"), "A", "101"));
    journal.AddAndInsert(Rec(QStringLiteral("R"), "B", "102"));
    CopyAsCrashed(Path(), crashed);
    {
        TWeightRecSet after(crashed);
        // One record comes from the saved file and two from the side log.
        ASSERT_EQ(after.Count(), 3);
        EXPECT_EQ(after.Records(2).GrossW, G("102"));
        EXPECT_EQ(after.Records(2).CyClass, QStringLiteral("B"));
        // Folded at once: the file alone holds them, the log starts again.
        QDomDocument doc;
        ASSERT_TRUE(doc.setContent(ReadBytes(crashed)));
        EXPECT_EQ(doc.documentElement().childNodes().count(), 3);
        EXPECT_TRUE(
            TAppendLog::Read(crashed + QStringLiteral(".log"), TLogBase::Of(ReadBytes(crashed)))
                .Entries.empty());
    }

    // A torn last record (the mark of its queued insert after it is gone too) loses that
    // record alone.
    CopyAsCrashed(Path(), crashed);
    // Works on a second copy, because loading the first one already folded its log.
    QFile log(crashed + QStringLiteral(".log"));
    const auto entries = TAppendLog::Read(log.fileName(), TLogBase::Of(ReadBytes(crashed))).Entries;
    ASSERT_TRUE(entries.back().startsWith("<QUEUED "));
    // Cuts off the whole frame of the final mark and three more bytes, which belong to the entry
    // before it. That entry, the record of 102, is thereby left incomplete.
    ASSERT_TRUE(log.resize(log.size() - (TAppendLog::Frame(entries.back()).size() + 3)));
    TWeightRecSet torn(crashed);
    // What remains is the saved record of 100 and the complete log entry of 101.
    ASSERT_EQ(torn.Count(), 2);
    EXPECT_EQ(torn.Records(1).GrossW, G("101"));
}

// The power goes after a fold wrote the file but before the log started again: the old log
// holds nothing the file lacks, so it is started again rather than kept as damaged. A log
// that still holds records the file lacks (an older copy put in the file's place) is kept.
TEST_F(Journal, ALogAlreadyFoldedIntoTheFileIsNotTakenForDamaged) {
    const QString cut = env.File("cut.xml");
    const QString older = env.File("older.xml");
    TWeightRecSet journal(Path());
    journal.AddAndInsert(Rec(QStringLiteral("R"), "A", "100"));
    journal.SaveToFile();
    CopyAsCrashed(Path(), older);
    journal.AddAndInsert(Rec(QStringLiteral("R"), "B", "100.5"));
    journal.SaveToFile();
    journal.AddAndInsert(Rec(QStringLiteral("R"), "A", "101"));
    journal.AddAndInsert(Rec(QStringLiteral("R"), "B", "102"));
    journal.SaveToFile(); // the next entry would start the log afresh
    CopyAsCrashed(Path(), cut);
    QFile::remove(older + QStringLiteral(".log"));
    ASSERT_TRUE(QFile::copy(cut + QStringLiteral(".log"), older + QStringLiteral(".log")));

    const struct {
        QString file;
        int records;
        bool keptAside;
    } cases[] = {{cut, 4, false}, {older, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        TWeightRecSet after(c.file);
        EXPECT_EQ(after.Count(), c.records);
        EXPECT_EQ(QFile::exists(c.file + QStringLiteral(".log.damaged")), c.keptAside);
    }
}

// Writes of the journal, the rules file and their side logs cut short leave temporary files;
// loading each removes its own.
TEST_F(Journal, LoadingRemovesTheTemporaryFilesOfWritesCutShort) {
    const QString journalFolder = QFileInfo(Path()).absolutePath() + u'/';
    const QString rulesFolder = QFileInfo(WeightPartitionRules().FileName).absolutePath() + u'/';
    const struct {
        QString path;
        bool removed;
    } cases[] = {
        {journalFolder + QStringLiteral("weights_rec.xml.a1B2c3"), true},
        {journalFolder + QStringLiteral("weights_rec.xml.log.a1B2c3"), true},
        {rulesFolder + QStringLiteral("WPRules.xml.Zz9Yy8"), true},
        {rulesFolder + QStringLiteral("WPRules.xml.log.Zz9Yy8"), true},
        {journalFolder + QStringLiteral("weights_rec.xml.log.damaged"), false},
        {journalFolder + QStringLiteral("other.xml.a1B2c3"), false},
        {rulesFolder + QStringLiteral("weights_rec.csv.a1B2c3"), false},
    };
    for (const auto& c : cases)
        WriteBytes(c.path, "<half");
    TWeightRecSet journal(Path());
    WeightPartitionRules().LoadFromFile();
    for (const auto& c : cases)
        EXPECT_EQ(QFile::exists(c.path), !c.removed) << c.path.toStdString();
}

// A crash between a record's entry and the queueing of its insert: the next load queues that
// insert (and no other again), then folds the log.
TEST_F(Journal, AnInsertNotQueuedBeforeACrashIsQueuedAtTheNextLoad) {
    // An insert takes its lot and direction from the rule, so without this one nothing would be
    // queued.
    AddTestRule(WeightPartitionRules(), QStringLiteral("R"));
    const QString crashed = env.File("crashed.xml");
    TWeightRecSet journal(Path());
    // Saved while still empty, so that a main file exists for the copied log to be based on.
    journal.SaveToFile();
    journal.AddAndInsert(Rec(QStringLiteral("R"), "A", "100"));
    CopyAsCrashed(Path(), crashed);
    {
        // The entry of the next record alone reached the log.
        TAppendLog log(crashed + QStringLiteral(".log"));
        // The log is opened against the bytes of the copied file, the same base that the next load
        // will use to read it.
        log.Open(TLogBase::Of(ReadBytes(crashed)));
        // Appended without the mark that AddAndInsert leaves once the insert is queued, so this
        // record still counts as owed.
        log.Append(JournalRecordXml(Rec(QStringLiteral("R"), "B", "102")));
    }
    ASSERT_EQ(QueuedStatements().size(), 1);
    TWeightRecSet after(crashed);
    ASSERT_EQ(after.Count(), 2);
    EXPECT_EQ(after.Owed(), 0);
    const QStringList queued = QueuedStatements();
    // Two and not three: the record of 100 has its mark and must not be queued again, while the
    // one of 102 is queued by the load.
    ASSERT_EQ(queued.size(), 2);
    EXPECT_TRUE(queued[0].contains(QStringLiteral("100.0"))) << queued[0].toStdString();
    EXPECT_TRUE(queued[1].contains(QStringLiteral("102.0"))) << queued[1].toStdString();
    EXPECT_TRUE(TAppendLog::Read(crashed + QStringLiteral(".log"), TLogBase::Of(ReadBytes(crashed)))
                    .Entries.empty());
    // The tools read the same records, marks or not.
    EXPECT_EQ(TWeightRecSet::ReadRecords(Path()).size(), 1u);
}

// After a power cut a record's row is queued again from the side log: it must be the
// statement first queued, row mark and all, so that the writer can leave out the copy of a
// row that had arrived; also when the rule's lot and twist changed meanwhile, and with the
// weigher, whom the file does not keep.
TEST_F(Journal, ARowQueuedAgainAfterAPowerCutIsTheStatementFirstQueued) {
    TWLWeightPartitionRule* rule = AddTestRule(WeightPartitionRules(), QStringLiteral("R1"));
    const QString queue = TAppConfig::ProgramConfigDir() + QStringLiteral("pending.sql");
    TPowerCut power({Path(), TAppendLog::SideLogOf(Path()), queue, TAppendLog::SideLogOf(queue),
                     TAppConfig::ProgramConfigDir() + QStringLiteral("pending.progress")});
    auto journal = std::make_unique<TWeightRecSet>(Path());
    auto rows = [] {
        QStringList out;
        for (const QString& sql : QueuedStatements())
            if (sql.contains(QStringLiteral("lcy_weight_rec")))
                out << sql;
        return out;
    };
    journal->Store(Rec(QStringLiteral("R1"), "A", "100.04", QStringLiteral("O'Hara")));
    journal->Store(Rec(QStringLiteral("R1"), "B", "99.96"));
    const QStringList first = rows();
    ASSERT_EQ(first.size(), 2);

    power.Cut(); // the two rows were queued unsynced
    journal.reset();
    FinalizeBackgroundDB();
    rule->CyNoA = QStringLiteral("L9");
    rule->CyDirB = kDirS;
    power.Restore();
    TWeightRecSet back(Path());
    EXPECT_EQ(back.Count(), 2);
    EXPECT_EQ(rows(), first);
    for (const QString& row : first)
        EXPECT_FALSE(RowMarkOf(row).isEmpty()) << row.toStdString();
    EXPECT_NE(RowMarkOf(first[0]), RowMarkOf(first[1]));
}

// A child process records bobbins and is killed at random points, now and then while it
// folds its log into the file; every record it reported as added is there afterwards.
TEST_F(Journal, EveryReturnedAddSurvivesAKill) {
    // The fixed seed repeats the same targets and waits in every run; the exact moment of each
    // kill still varies with scheduling.
    QRandomGenerator random(20190601);
    int expected = 0; // records known to be in the journal
    for (int cycle = 0; cycle < 60; ++cycle) {
        SCOPED_TRACE(cycle);
        QProcess child;
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QStringLiteral(JOURNAL_CHILD_PATH),
                    {Path(), QString::number(expected), QString::number(7)});
        ASSERT_TRUE(child.waitForStarted());
        // Holds the index of the last record reported, not a count, so it starts one below the
        // number of records known.
        int acked = expected - 1;
        const int want = int(random.bounded(40));
        QByteArray out;
        if (cycle % 5 == 4) {
            // Early, while the child may still be loading and folding.
            child.waitForReadyRead(int(random.bounded(30)));
        } else {
            // Waits until index expected + want is reported, which is want + 1 new records. With
            // 10 known and want 3 it stops after index 13.
            while (acked < expected + want && child.state() == QProcess::Running) {
                child.waitForReadyRead(5000);
                out += child.readAllStandardOutput();
                // Takes complete lines alone; a partly received number stays in the buffer until
                // the rest arrives.
                while (out.contains('\n')) {
                    const qsizetype nl = out.indexOf('\n');
                    acked = out.left(nl).toInt();
                    out.remove(0, nl + 1);
                }
            }
        }
        ::kill(pid_t(child.processId()), SIGKILL);
        child.waitForFinished();
        // Lines written before the kill may still be in the pipe. They were reported as added, so
        // they have to count towards what must survive.
        out += child.readAllStandardOutput();
        for (const QByteArray& line : out.split('\n')) {
            if (!line.isEmpty())
                acked = line.toInt();
        }

        // An early kill can come before the first save, so the file need not exist. If it does, it
        // must parse even when the kill fell during a fold.
        if (QFile::exists(Path())) {
            QDomDocument doc;
            ASSERT_TRUE(doc.setContent(ReadBytes(Path()))) << "the file does not parse";
        }
        // Opened after the child has ended and closed again at the end of the cycle, so parent and
        // child do not hold the journal at the same time.
        TWeightRecSet journal(Path());
        // With index 13 as the last one reported, the journal must hold at least 14 records, and
        // by the next check at most 15.
        ASSERT_GE(journal.Count(), acked + 1);
        // Only the one in flight at the kill may be there beyond what was reported.
        ASSERT_LE(journal.Count(), std::max(acked + 1, expected) + 1);
        // The machine number is expected to equal the index, so a lost, repeated or reordered
        // record shows up here even if the count is right.
        for (int i = 0; i < journal.Count(); ++i)
            ASSERT_EQ(journal.Records(i).ProductMachine, QString::number(i)) << i;
        // Takes over a record that was stored but not reported, so the next child goes on from the
        // true end of the journal.
        expected = journal.Count();
    }
    // Guards against a run in which the children were killed before adding much, which would pass
    // the checks above without proving anything.
    EXPECT_GT(expected, 200);
}

// The counters follow the journal: a bobbin's counter entry is not synced, so a power cut may
// take the latest ones, and the journal's records after the last place the side log still
// names are counted again, once.
TEST_F(Journal, CounterEntriesAPowerCutTookAreCountedAgainFromTheJournalOnce) {
    const QString rulesPath = env.File("WPRules.xml");
    const QString logPath = TAppendLog::SideLogOf(rulesPath);
    struct {
        // Class A gets 105 and 101 in band 0 and 115 in band 1, class B gets 116 in band 1, and
        // 130 lies outside both bands. The final counts are therefore 2 and 1 for A, 0 and 1 for
        // B.
        const char* net;
        const char* cls;
    } const bobbins[] = {{"105", "A"}, {"115", "A"}, {"116", "B"}, {"101", "A"}, {"130", "A"}};
    QByteArray leftByPowerCut;
    {
        TWLWeightPartitionRules rules(rulesPath);
        TWLWeightPartitionRule* r = AddTestRule(rules, QStringLiteral("R"));
        r->AddRangePair(G("100"), G("110"), G("100"), G("110"));
        r->AddRangePair(G("110"), G("120"), G("110"), G("120"));
        rules.SaveToFile();
        TWeightRecSet journal(Path());
        EXPECT_EQ(rules.CatchUpCounts(journal), 0);

        std::atomic<int> counterSyncs = 0;
        // The hook watches for sync steps on the rules' side log and returns 0 each time, so it
        // observes the writes without making them fail.
        THookGuard syncs(platform::SetWriteFaultHook([&](const QString& p, platform::TWriteStep s) {
                             if (p == logPath && s == platform::TWriteStep::Sync)
                                 ++counterSyncs;
                             return 0;
                         }),
                         &platform::SetWriteFaultHook);
        QObject context;
        for (size_t i = 0; i < std::size(bobbins); ++i) {
            TWeightRec rec = Rec(QStringLiteral("R"), bobbins[i].cls, bobbins[i].net);
            // One second apart, so that each journal place, made of index and time, is distinct in
            // both parts.
            rec.WeighingTime = rec.WeighingTime.addSecs(qint64(i));
            const int index = journal.Store(rec);
            const bool a = rec.CyClass == QStringLiteral("A");
            int band = -1;
            if (!r->FindRange(a, rec.GrossW, band))
                continue; // out of every band: journaled, not counted
            bool done = false;
            rules.CountBobbinLater(r, band, a,
                                   TJournalPlace{index, FormatDateTime(rec.WeighingTime)}, &context,
                                   [&](int32_t, const QString& error) {
                                       EXPECT_EQ(error, QString());
                                       done = true;
                                   });
            // The callback arrives through the event loop and writes to the local variable done,
            // so the wait must finish before this pass of the loop ends. It also keeps the counter
            // entries in the order of the bobbins.
            ASSERT_TRUE(QTest::qWaitFor([&] { return done; }));
            // Keeps the log as it stood after the first bobbin, when it named journal place 0 as
            // the last one counted.
            if (i == 0)
                leftByPowerCut = ReadBytes(logPath);
        }
        EXPECT_EQ(counterSyncs, 0);
        EXPECT_EQ(r->GetCount(0, true), 2);
    } // no save at the end
    // Puts the log back to one counted bobbin, while the journal keeps all five. This has to
    // follow the block above, where the rule list still had the log in use.
    WriteBytes(logPath, leftByPowerCut);

    auto expectCounts = [](TWLWeightPartitionRules& rules) {
        const TWLWeightPartitionRule* r = rules.FindRule(QStringLiteral("R"), false);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->GetCount(0, true), 2);
        EXPECT_EQ(r->GetCount(1, true), 1);
        EXPECT_EQ(r->GetCount(0, false), 0);
        EXPECT_EQ(r->GetCount(1, false), 1);
    };
    TWeightRecSet journal(Path());
    ASSERT_EQ(journal.Count(), 5);
    TWLWeightPartitionRules rules(rulesPath);
    rules.LoadFromFile();
    // Before catching up, the counters know the first bobbin alone.
    EXPECT_EQ(rules.FindRule(QStringLiteral("R"), false)->GetCount(0, true), 1);
    // Records 1 to 4 follow the last counted place. The one of 130 fits no band, so four records
    // are gone through but three are counted.
    EXPECT_EQ(rules.CatchUpCounts(journal), 3);
    expectCounts(rules);
    EXPECT_EQ(rules.CatchUpCounts(journal), 0);
    TWLWeightPartitionRules reread(rulesPath);
    reread.LoadFromFile();
    // A fresh list read from disk has nothing left to count, so the catch-up stored its counts and
    // its place without a call to SaveToFile.
    EXPECT_EQ(reread.CatchUpCounts(journal), 0);
    expectCounts(reread);
}

// A journal begun afresh (the old one set aside) is not the one the counters followed: none
// of its records is counted on the strength of the old place, and counting goes on from its
// end.
TEST_F(Journal, AJournalBegunAfreshIsTakenUpFromItsEnd) {
    const QString rulesPath = env.File("WPRules.xml");
    TWLWeightPartitionRules rules(rulesPath);
    TWLWeightPartitionRule* r = AddTestRule(rules, QStringLiteral("R"));
    r->AddRangePair(G("100"), G("110"), G("100"), G("110"));
    rules.SaveToFile();
    {
        TWeightRecSet old(Path());
        EXPECT_EQ(rules.CatchUpCounts(old), 0);
        // Store leaves the counters alone; the catch-up after the loop is what counts these three.
        for (int i = 0; i < 3; ++i)
            old.Store(Rec(QStringLiteral("R"), "A", "105"));
        EXPECT_EQ(rules.CatchUpCounts(old), 3);
    }
    ASSERT_TRUE(QFile::remove(Path()));
    // The old side log has to go too, or its entries could be taken for part of the new journal.
    // The result is not asserted because the log may already be gone.
    QFile::remove(TAppendLog::SideLogOf(Path()));
    TWeightRecSet fresh(Path());
    TWeightRec rec = Rec(QStringLiteral("R"), "A", "106");
    // A day later than the old records, so the new record cannot be mistaken for the old one at
    // the same index.
    rec.WeighingTime = rec.WeighingTime.addDays(1);
    fresh.Store(rec);
    // 106 lies within the band, but the old place does not fit this journal, so the record is
    // passed over and the count stays at 3.
    EXPECT_EQ(rules.CatchUpCounts(fresh), 0);
    EXPECT_EQ(r->GetCount(0, true), 3);
    ASSERT_TRUE(rules.CountedThrough().has_value());
    // The place has moved to the end of the new journal, index 0 with the new time, and later
    // records are counted from there.
    EXPECT_EQ(*rules.CountedThrough(), (TJournalPlace{0, FormatDateTime(rec.WeighingTime)}));
    // This record carries an earlier time than the one before it and is still counted, so what
    // decides is its position after the last place, not its time.
    fresh.Store(Rec(QStringLiteral("R"), "A", "107"));
    EXPECT_EQ(rules.CatchUpCounts(fresh), 1);
    EXPECT_EQ(r->GetCount(0, true), 4);
}

} // namespace
