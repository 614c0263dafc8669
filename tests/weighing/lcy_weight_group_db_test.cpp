// The exchange of weight groups with the application database, on the throwaway server.
#include "weighing/lcy_weight_group_db.h"
#include "weighing/lcy_weight_groups.h"

#include "config/app_cfg.h"
#include "config/append_log.h"
#include "data/background_db.h"
#include "data/dm.h"
#include "data/trans_query.h"
#include "platform/write_faults.h"

#include "db_test_support.h"
#include "power_cut.h"
#include "weighing_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

#include <cerrno>
#include <memory>

namespace {

// Fixture for weight groups against a real server. The tests prepare and check data through Db,
// the fixture's own connection, while the code under test uses the configuration that
// SetUpDatabase points at the same database. Tests that call the immediate upload and download
// functions run Connect() first; those that go through the queue or WeightGroups() do without it.
class WeightGroupDb : public TAppSchemaTest {
protected:
    void SetUpDatabase() override {
        env = std::make_unique<TWeighingEnv>();
        env->PointGlobalCfgAt(Server.Host, Server.Port, DatabaseName, Server.User, Server.Password);
    }
    void TearDown() override {
        // The environment goes before the base class tears down, since its configuration names the
        // server and database that the base class provides.
        env.reset();
        TAppSchemaTest::TearDown();
    }

    // ASSERT_TRUE returns only from this helper: after a failed connection the test is marked
    // failed, yet its body runs on.
    void Connect() { ASSERT_TRUE(fmDM().ConnectDatabases(false, true)); }

    // The create time is not set here. Tests that expect 2019-06-01 08:15:00, or a name beginning
    // W20190601T081500, rely on the time a new group gets within the environment.
    std::unique_ptr<TLCYWeightGroup> NewGroup(const QString& cyNo, const QString& cyDir) {
        auto g = std::make_unique<TLCYWeightGroup>();
        g->SetCyNo(cyNo);
        g->SetCyDir(cyDir);
        return g;
    }

    // The columns of one row, as text ("NULL" for null), or {} when there is none.
    QStringList Row(const QString& sql, const QVariantList& binds = {}) {
        // Reads the first row only, so a test that must rule out extra rows counts them
        // separately. The checks are EXPECT because ASSERT needs a function returning void.
        QSqlQuery q(Db);
        EXPECT_TRUE(q.prepare(sql)) << q.lastError().text().toStdString();
        for (const QVariant& v : binds)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        if (!q.next())
            return {};
        QStringList row;
        // Null is tested before toString(), which would turn both null and empty text into an
        // empty string.
        for (int i = 0; i < q.record().count(); ++i)
            row.append(q.value(i).isNull() ? QStringLiteral("NULL") : q.value(i).toString());
        return row;
    }

    // Values are bound by position to the question marks, so awkward text reaches the server
    // without any quoting here. A failed statement ends this helper, not the calling test.
    void Exec(const QString& sql, const QVariantList& binds = {}) {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.prepare(sql)) << q.lastError().text().toStdString();
        for (const QVariant& v : binds)
            q.addBindValue(v);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }

    // Waits for the background writer to bring the table to `rows` rows.
    bool WaitForRows(const QString& table, int rows) {
        QElapsedTimer t;
        t.start();
        // The count must match exactly: if more than `rows` rows arrive, the loop runs out its 20
        // seconds and the answer is false. That way duplicates fail a test just as missing rows
        // do.
        while (t.elapsed() < 20000) {
            if (ScalarQuery(Db, QStringLiteral("select count(*) from ") + table).toInt() == rows)
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    // Held by pointer so that it can be created once the database name is known and destroyed at a
    // chosen point in TearDown.
    std::unique_ptr<TWeighingEnv> env;
};

// Quotes, backslashes, semicolons and placeholder-like text in values.
const QString kAwkwardLot = QStringLiteral("A'B\\C;D\":cy_dir");

TEST_F(WeightGroupDb, DefinitionUpsertStoresAwkwardTextsUnchanged) {
    Connect();
    auto g = NewGroup(kAwkwardLot, QStringLiteral("Z"));
    // The second decimal is deliberate: the column is expected to give 50.05 back as 50.1, rounded
    // to one decimal.
    g->SetNetWeightLowLimit(G("50.05"));
    UploadDefinition(*g, false);
    // Numbers and times are turned into text by the server, so the comparison sees the column's
    // own decimals and does not depend on how the driver converts types. weights stays null
    // because uploading a definition does not send records.
    const QString sql = QStringLiteral(
        "select grp_name, grp_class, date_format(create_time, '%Y-%m-%d %H:%i:%s'), cy_no, cy_dir, "
        "cast(netw_low_limit as char), cast(filter_min as char), cast(filter_max as char), weights "
        "from lcy_weight_group");
    EXPECT_EQ(Row(sql),
              (QStringList{g->GroupName(), QStringLiteral("其它经纱"),
                           QStringLiteral("2019-06-01 08:15:00"), kAwkwardLot, QStringLiteral("Z"),
                           QStringLiteral("50.1"), QStringLiteral("0.0"), QStringLiteral("0.0"),
                           QStringLiteral("NULL")}));

    // Uploading again updates the row of the name.
    g->SetNetWeightLowLimit(G("60"));
    UploadDefinition(*g, false);
    // The count comes first because Row() would show one row and hide a second one inserted beside
    // it.
    EXPECT_EQ(ScalarQuery(Db, QStringLiteral("select count(*) from lcy_weight_group")).toInt(), 1);
    EXPECT_EQ(Row(QStringLiteral("select cast(netw_low_limit as char) from lcy_weight_group")),
              QStringList{QStringLiteral("60.0")});
}

// Nothing is uploaded explicitly here: adding records and moving the filter window must queue
// their own statements, which the background writer then delivers.
TEST_F(WeightGroupDb, QueuedRecordsAndWindowChangesReachTheServer) {
    auto g = NewGroup(kAwkwardLot, QStringLiteral("S"));
    // The tube adds 20, so a net weight of 100.04 makes a gross weight of 120.04, stored as 120.0.
    // The weigher's name carries quotes, a backslash and a semicolon to show that queued text
    // survives as well.
    TLCYWeightRec r = NetRec(G("100.04"), QStringLiteral("O'Brien\\x;\"y\""));
    g->AddRecord(r);
    g->AddRecord(NetRec(G("101")));
    g->SetFilterMinWeight(G("99.95"));
    g->SetFilterMaxWeight(G("110"));

    ASSERT_TRUE(WaitForRows(QStringLiteral("lcy_weight_rec"), 2));
    // Ordering by rec_id makes the single row that Row() returns the record queued first.
    const QStringList first = Row(
        QStringLiteral("select cy_no, cy_dir, product_date, machine_num, cast(gross_w as char), "
                       "cast(tube_w as char), "
                       "weighter, date_format(rec_time, '%Y-%m-%d %H:%i:%s') "
                       "from lcy_weight_rec order by rec_id"));
    EXPECT_EQ(first,
              (QStringList{kAwkwardLot, QStringLiteral("S"), QStringLiteral("2019-05-31"),
                           QStringLiteral("BF3"), QStringLiteral("120.0"), QStringLiteral("20.0"),
                           r.Weighter, QStringLiteral("2019-06-01 09:30:05")}));

    // The writer sends in queue order: once the last upsert is in, the window is final.
    QElapsedTimer t;
    // Both records being there says nothing about the window changes queued after them, so the
    // definition is polled until the last value set, 110, shows up. The lower limit 99.95 is
    // expected as 100.0.
    t.start();
    QStringList def;
    while (t.elapsed() < 20000) {
        def = Row(QStringLiteral("select grp_name, cast(filter_min as char), "
                                 "cast(filter_max as char) from lcy_weight_group"));
        // value(2) gives an empty string when the list is too short, so a definition row that does
        // not exist yet simply means another turn. After a timeout the last row read is what the
        // comparison below reports.
        if (def.value(2) == QStringLiteral("110.0"))
            break;
        QThread::msleep(20);
    }
    EXPECT_EQ(def, (QStringList{g->GroupName(), QStringLiteral("100.0"), QStringLiteral("110.0")}));
}

TEST_F(WeightGroupDb, RecordsTravelThroughTheWeightsColumn) {
    Connect();
    auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    // A group without records writes null rather than empty text, and HasServerRecords() then
    // answers false.
    UploadRecords(*g);
    EXPECT_EQ(Row(QStringLiteral("select weights from lcy_weight_group")),
              QStringList{QStringLiteral("NULL")});
    EXPECT_FALSE(HasServerRecords(*g));

    // The names contain the characters the encoding itself uses: the semicolon between records,
    // the comma between fields and the double quote around texts. Four records go up and three
    // come back; the one with a double quote in the weigher's name is left out on reading.
    for (const char* w : {"a;b", "Zh\"ang", "c,d", "张三"})
        g->AddRecord(NetRec(G("100.25"), QString::fromUtf8(w)));
    UploadRecords(*g);
    EXPECT_EQ(Row(QStringLiteral("select weights from lcy_weight_group")),
              QStringList{EncodeRecords(*g)});
    EXPECT_TRUE(HasServerRecords(*g));

    // Another workstation: the same name, its own records replaced by the snapshot.
    const QString name = g->GroupName();
    // The group is destroyed before its file is deleted, so that it no longer holds the file. With
    // the file gone, the records found below can only have come from the server.
    g.reset();
    QFile::remove(WeightDataFolder() + QStringLiteral("W20190601T081500_AB12_S捻.xml"));
    TLCYWeightGroup other;
    other.SetGroupName(name);
    // A local record that must disappear: the snapshot replaces the list, giving 3 records and not
    // 4.
    other.AddRecord(NetRec(G("1")));
    ASSERT_TRUE(HasServerRecords(other));
    other.DownloadRecords();
    ASSERT_EQ(other.Count(), 3);
    EXPECT_EQ(other.GetRecord(0).Weighter, QStringLiteral("a;b"));
    EXPECT_EQ(other.GetRecord(1).Weighter, QStringLiteral("c,d"));
    EXPECT_EQ(other.GetRecord(2).Weighter, QStringLiteral("张三"));
    // Net 100.25 plus tube 20 is 120.25, which the encoded text carries as 120.3.
    EXPECT_EQ(other.GetRecord(2).GrossWeight, G("120.3"));
    // Records point back to their group, so downloaded ones must name the group that now owns
    // them.
    EXPECT_EQ(other.GetRecord(2).Group, &other);
    // DownloadRecords() also saves: a second group loaded from the file sees the same three
    // records.
    TLCYWeightGroup file;
    ASSERT_TRUE(file.LoadFromFile(WeightDataFolder() + other.FileName()));
    EXPECT_EQ(file.Count(), 3);
}

TEST_F(WeightGroupDb, DownloadKeepsTheReadableLinesAndIgnoresMissingSnapshots) {
    Connect();
    const QString line1 =
        QStringLiteral("\"2019-06-01 09:30:05\",\"BF3\",\"2019-05-31\",120.0,20.0,100.0,\"甲\"");
    // This line lacks the net weight, leaving six fields instead of seven, so it has to be skipped
    // without costing its neighbours.
    const QString line2 =
        QStringLiteral("\"2019-06-01 09:31:05\",\"BF3\",\"2019-05-31\",121.0,20.0,\"乙\"");
    const QString line3 =
        QStringLiteral("\"2019-06-01 09:32:05\",\"BF4\",\"2019-05-31\",122.0,20.0,102.0,\"丙\"");
    // The first two lines are parted by a semicolon, the last two by a line break, and both must
    // separate. Were the line break not recognised, line3 would be lost with the broken line2 and
    // G3 would end with one record, not two.
    Exec(QStringLiteral("insert into lcy_weight_group(grp_name, grp_class, weights) values "
                        "('G3', '其它经纱', ?), ('GNULL', '其它经纱', NULL)"),
         {line1 + u';' + line2 + QStringLiteral("\r\n") + line3});

    // Each group starts with one local record. G3 has it replaced by the two readable lines; a
    // null column and a missing row both leave it alone.
    struct Case {
        const char* name;
        int count; // records afterwards
    } cases[] = {{"G3", 2}, {"GNULL", 1}, {"NOROW", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLCYWeightGroup g;
        g.SetGroupName(QString::fromLatin1(c.name));
        g.AddRecord(NetRec(G("1")));
        g.DownloadRecords();
        EXPECT_EQ(g.Count(), c.count);
    }
    TLCYWeightGroup g;
    g.SetGroupName(QStringLiteral("g3")); // names compare as the server's collation does
    g.DownloadRecords();
    ASSERT_EQ(g.Count(), 2);
    EXPECT_EQ(g.GetRecord(0).Weighter, QStringLiteral("甲"));
    EXPECT_EQ(g.GetRecord(1).Weighter, QStringLiteral("丙"));
    EXPECT_EQ(g.GetRecord(1).MachineNum, QStringLiteral("BF4"));
}

TEST_F(WeightGroupDb, DefinitionsAreDownloadedOnceAndOnlyOfThisClass) {
    // Three rows: an ordinary group whose weights text must not be read, a name that would lead
    // out of the data folder if used as a path, and a group of another class that must be passed
    // over.
    Exec(QStringLiteral(
        "insert into lcy_weight_group(grp_name, grp_class, create_time, cy_no, cy_dir, "
        "netw_low_limit, filter_min, filter_max, weights) values "
        "('W20240102T030405_X1_S捻', '其它经纱', '2024-01-02 03:04:05', 'X1', 'S', 50.5, 100.0, "
        "110.5, 'ignored'),"
        "('../../逃逸', '其它经纱', '2024-01-03 00:00:00', 'X2', '无', 0, 0, 0, NULL),"
        "('W20240101T000000_Y_Z捻', '纬纱', '2024-01-01 00:00:00', 'Y', 'Z', 0, 0, 0, NULL)"));
    TLCYWeightGroups& groups = WeightGroups();
    // The answer counts the groups newly created, here the two of the right class. Slashes in the
    // name become underscores in the file name, so ../../逃逸 is stored as .._.._逃逸.xml inside the
    // folder, while the index keeps the real name.
    EXPECT_EQ(groups.DownloadDefinitions(), 2);
    EXPECT_EQ(groups.IndexLines(),
              (QStringList{QStringLiteral("W20240102T030405_X1_S捻=W20240102T030405_X1_S捻.xml"),
                           QStringLiteral("../../逃逸=.._.._逃逸.xml")}));
    EXPECT_TRUE(QFile::exists(WeightDataFolder() + QStringLiteral(".._.._逃逸.xml")));

    // Dropping the list in memory makes the next WeightGroups() start from the files, so the
    // values below prove what was saved, not just what was downloaded.
    FinalizeWeightGroups();
    TLCYWeightGroup* g = WeightGroups().Find(QStringLiteral("W20240102T030405_X1_S捻"));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->CreateTime(), QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)));
    EXPECT_EQ(g->CyNo(), QStringLiteral("X1"));
    EXPECT_EQ(g->CyDir(), QStringLiteral("S"));
    EXPECT_EQ(g->NetWeightLowLimit(), G("50.5"));
    EXPECT_EQ(g->FilterMinWeight(), G("100"));
    EXPECT_EQ(g->FilterMaxWeight(), G("110.5"));
    EXPECT_EQ(g->Count(), 0);

    // Groups already known are not created again. Removing one locally leaves its row on the
    // server, so the next download brings back just that one.
    EXPECT_EQ(WeightGroups().DownloadDefinitions(), 0);
    WeightGroups().Remove(QStringLiteral("../../逃逸"));
    EXPECT_EQ(WeightGroups().DownloadDefinitions(), 1);
    EXPECT_FALSE(WeightGroups().Exists(QStringLiteral("W20240101T000000_Y_Z捻")));
    EXPECT_TRUE(env->Responder.Boxes.empty());
}

// Two names that differ only in characters a file name cannot hold: the downloaded group gets
// a file of its own, and the local group's records stay where they are.
TEST_F(WeightGroupDb, ADownloadedGroupNeverOverwritesAnotherGroupsFile) {
    auto local = NewGroup(QStringLiteral("A_B"), QStringLiteral("S"));
    local->SetCreateTime(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)));
    for (const char* net : {"100", "101", "102"})
        local->AddRecord(NetRec(G(net)));
    local->CloseFiles();
    // The name is copied now because the move in the next statement leaves `local` empty.
    const QString localName = local->GroupName();
    WeightGroups().Add(std::move(local));
    // With the colon replaced by an underscore, this name yields W20240102T030405_A_B_S捻.xml,
    // exactly the file the local group already uses.
    const QString downloaded = QStringLiteral("W20240102T030405_A:B_S捻");
    Exec(QStringLiteral("insert into lcy_weight_group(grp_name, grp_class, create_time, cy_no, "
                        "cy_dir) values(?, '其它经纱', '2024-01-02 03:04:05', 'A:B', 'S')"),
         {downloaded});
    ASSERT_EQ(WeightGroups().DownloadDefinitions(), 1);
    const QStringList lines = WeightGroups().IndexLines();
    ASSERT_EQ(lines.size(), 2);
    // The file name is whatever follows the last equals sign of an index line.
    EXPECT_NE(lines[0].section(u'=', -1), lines[1].section(u'=', -1))
        << lines.join(u'|').toStdString();

    FinalizeWeightGroups();
    struct {
        QString name;
        int count;
    } expected[] = {{localName, 3}, {downloaded, 0}};
    for (const auto& e : expected) {
        QString error;
        TLCYWeightGroup* g = WeightGroups().Find(e.name, &error);
        ASSERT_NE(g, nullptr) << error.toStdString();
        EXPECT_EQ(g->GroupName(), e.name);
        EXPECT_EQ(g->Count(), e.count);
        g->AddRecord(NetRec(G("90"))); // and it goes on in its own file
    }
    // Reloading once more shows where the added records went: 3 + 1 = 4 for the local group and 0
    // + 1 = 1 for the downloaded one. Had they shared a file, the counts would not both hold.
    FinalizeWeightGroups();
    for (const auto& e : expected)
        EXPECT_EQ(WeightGroups().Find(e.name)->Count(), e.count + 1);
    EXPECT_EQ(QDir(WeightDataFolder()).entryList({QStringLiteral("*.xml")}).size(), 2);
    EXPECT_EQ(WeightGroups().DownloadDefinitions(), 0);
}

// A download whose index write fails creates nothing and leaves no file; one cut short
// between the group's file and its index line leaves a file the next download takes back.
// Neither makes the next download step around to a second file.
TEST_F(WeightGroupDb, ADownloadThatDidNotReachTheIndexLeavesNoSecondFile) {
    const QString name = QStringLiteral("W20240102T030405_X1_S捻");
    Exec(QStringLiteral("insert into lcy_weight_group(grp_name, grp_class, create_time, cy_no, "
                        "cy_dir) values(?, '其它经纱', '2024-01-02 03:04:05', 'X1', 'S')"),
         {name});
    const QString own = WeightDataFolder() + QStringLiteral("W20240102T030405_X1_S捻.xml");
    {
        // The fault lasts until the end of this block, so the same download can succeed right
        // after it.
        TWriteFaultGuard fault(
            FailWrites(QStringLiteral("group_list.txt"), platform::TWriteStep::Write, EIO));
        EXPECT_THROW(WeightGroups().DownloadDefinitions(), EWeightGroup);
    }
    EXPECT_FALSE(WeightGroups().Exists(name));
    // The trailing star in the pattern also catches files written beside a group's file under a
    // longer name.
    EXPECT_TRUE(QDir(WeightDataFolder()).entryList({QStringLiteral("*.xml*")}).isEmpty());
    ASSERT_EQ(WeightGroups().DownloadDefinitions(), 1);
    EXPECT_EQ(WeightGroups().IndexLines(), QStringList{name + u'=' + QFileInfo(own).fileName()});

    // The program ended after the group's file, before its index line.
    const QByteArray written = ReadBytes(own);
    // The list is dropped before the index is deleted, so that the next download knows the group
    // only by the file left behind.
    FinalizeWeightGroups();
    QFile::remove(WeightDataFolder() + QStringLiteral("group_list.txt"));
    ASSERT_EQ(WeightGroups().DownloadDefinitions(), 1);
    EXPECT_EQ(WeightGroups().IndexLines(), QStringList{name + u'=' + QFileInfo(own).fileName()});
    // Unchanged bytes show that the existing file was taken back as it was.
    EXPECT_EQ(ReadBytes(own), written);
    EXPECT_EQ(QDir(WeightDataFolder()).entryList({QStringLiteral("*.xml*")}),
              QStringList{QFileInfo(own).fileName()});

    // A file of the name that holds records is never what a download left: it stays.
    WeightGroups().Find(name)->AddRecord(NetRec(G("100")));
    FinalizeWeightGroups();
    QFile::remove(WeightDataFolder() + QStringLiteral("group_list.txt"));
    ASSERT_EQ(WeightGroups().DownloadDefinitions(), 1);
    // The group must now be indexed under another file name, because its usual one belongs to a
    // file holding a record. Two files are therefore right here, unlike above.
    EXPECT_NE(WeightGroups().IndexLines(), QStringList{name + u'=' + QFileInfo(own).fileName()});
    TLCYWeightGroup kept;
    ASSERT_TRUE(kept.LoadFromFile(own));
    EXPECT_EQ(kept.Count(), 1);
    EXPECT_EQ(QDir(WeightDataFolder()).entryList({QStringLiteral("*.xml")}).size(), 2);
}

// Whatever a row of the database holds, the group written from it reads back as the same
// group, under one file, and the next download finds it.
TEST_F(WeightGroupDb, DownloadedRowsReadBackAsTheGroupsWritten) {
    Exec(QStringLiteral("set session sql_mode = ''")); // lets the zero date in
    // Each pair gives the name in the database and the name expected locally. XML 1.0 cannot hold
    // most control characters, U+0000 or U+FFFF, so these are dropped; tab, line feed and carriage
    // return stay. The equals sign matters because it also separates name and file in the index.
    // The last two names differ only at the very end and are longer than the 255 bytes many file
    // systems allow, so shortening them must still give two different files.
    const struct {
        QString stored, local;
    } rows[] = {
        {QStringLiteral("控制\x01字符"), QStringLiteral("控制字符")},
        {QStringLiteral("非字符") + QChar(0xFFFF), QStringLiteral("非字符")},
        {QStringLiteral("空") + QChar(0) + QStringLiteral("字符"), QStringLiteral("空字符")},
        {QStringLiteral("制表\t换行\n回车\r=等号\\反斜"),
         QStringLiteral("制表\t换行\n回车\r=等号\\反斜")},
        {QString(100, QChar(0x7EB1)), QString(100, QChar(0x7EB1))}, // 300 bytes in UTF-8
        {QString(99, QChar(0x7EB1)) + u'1', QString(99, QChar(0x7EB1)) + u'1'},
    };
    // Every row also has a control character in its lot and a zero create time. The lot must come
    // back as 批号, and the group must still have a valid time.
    for (const auto& r : rows)
        Exec(QStringLiteral("insert into lcy_weight_group(grp_name, grp_class, create_time, cy_no, "
                            "cy_dir) values(?, '其它经纱', '0000-00-00 00:00:00', ?, 'S')"),
             {r.stored, QStringLiteral("批\x02号")});
    ASSERT_EQ(WeightGroups().DownloadDefinitions(), int(std::size(rows)));
    // The first round reads the files as the download wrote them and adds a record to each group;
    // the second reads them after that change. The number of files must equal the number of rows
    // both times.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "as downloaded" : "after a change and a fold");
        FinalizeWeightGroups();
        for (const auto& r : rows) {
            QString error;
            TLCYWeightGroup* g = WeightGroups().Find(r.local, &error);
            ASSERT_NE(g, nullptr) << error.toStdString();
            EXPECT_EQ(g->GroupName(), r.local);
            EXPECT_EQ(g->CyNo(), QStringLiteral("批号"));
            EXPECT_TRUE(g->CreateTime().isValid());
            g->AddRecord(NetRec(G("100")));
        }
        EXPECT_EQ(QDir(WeightDataFolder()).entryList({QStringLiteral("*.xml")}).size(),
                  std::size(rows));
    }
    // The cleaned local names must still be matched with the stored ones, otherwise the altered
    // rows would be downloaded again.
    EXPECT_EQ(WeightGroups().DownloadDefinitions(), 0);
}

// A statement the queue could not take is queued again with the next change, and arrives
// once: the failed append left nothing behind that would be sent as well.
TEST_F(WeightGroupDb, ARowWhoseQueueingFailedArrivesOnce) {
    // The server out of reach while weighing, so that only the weighings write the queue.
    env->PointGlobalCfgAt(QStringLiteral("127.0.0.1"), UnusedLocalPort(), DatabaseName, Server.User,
                          Server.Password);
    auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    {
        // Every third append of the queue's log finds the disk full.
        auto calls = std::make_shared<int>(0);
        // The counter rises only for writes to the queue's log, because && stops at the first
        // condition that fails. Writes 3, 6, 9 and so on get ENOSPC. It is shared so that copies
        // of the lambda count together.
        TWriteFaultGuard fault([calls](const QString& path, platform::TWriteStep step) {
            return path.endsWith(QStringLiteral("pending.sql.log")) &&
                           step == platform::TWriteStep::Write && ++*calls % 3 == 0
                       ? ENOSPC
                       : 0;
        });
        // Weights one gram apart give each bobbin its own gross weight. Ten rows with ten distinct
        // values then rule out a lost row hidden by a doubled one.
        for (int i = 0; i < 10; ++i)
            g->AddRecord(NetRec(G("100") + Currency::FromGrams(i)));
    }
    g->CloseFiles(); // the rows still owed
    const QString log =
        QString::fromUtf8(ReadBytes(env->Home.Path() + QStringLiteral("/test.log")));
    // Makes sure that at least one append really failed; without that the counts below would prove
    // nothing about queueing again.
    ASSERT_GE(log.count(QStringLiteral("未能排队")), 1) << log.toStdString();
    env->PointGlobalCfgAt(Server.Host, Server.Port, DatabaseName, Server.User, Server.Password);
    ASSERT_TRUE(WaitFor([] { return BackgroundDB().Pending().isEmpty(); }, 20000));
    EXPECT_EQ(ScalarQuery(Db, QStringLiteral("select count(*) from lcy_weight_rec")).toInt(), 10);
    EXPECT_EQ(ScalarQuery(Db, QStringLiteral("select count(distinct gross_w) from lcy_weight_rec"))
                  .toInt(),
              10);
}

// The power goes after bobbins were stored (one sync each, their rows queued unsynced):
// whether their rows had reached the server or not, each bobbin is one row once the program
// has started again on what the disk kept.
TEST_F(WeightGroupDb, EachStoredBobbinIsOneRowAfterAPowerCut) {
    // Different lots give the two cases different group files. The table is emptied at the start
    // of each, so the expected three rows are counted from zero.
    struct Case {
        const char* what;
        const char* lot;
        bool arrived;
    } cases[] = {{"the rows had arrived", "AB12", true},
                 {"the rows had not arrived", "CD34", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exec(QStringLiteral("delete from lcy_weight_rec"));
        if (c.arrived)
            env->PointGlobalCfgAt(Server.Host, Server.Port, DatabaseName, Server.User,
                                  Server.Password);
        else
            env->PointGlobalCfgAt(QStringLiteral("127.0.0.1"), UnusedLocalPort(), DatabaseName,
                                  Server.User, Server.Password);
        auto g = NewGroup(QString::fromLatin1(c.lot), QStringLiteral("S"));
        g->AddRecord(NetRec(G("100"))); // the file and its log; this row synced in the queue
        const QString path = WeightDataFolder() + g->FileName();
        const QString queue = TAppConfig::ProgramConfigDir() + QStringLiteral("pending.sql");
        // Created after the first record, so that the group's file, the queue and their logs are
        // already in place when tracking begins.
        TPowerCut power({path, TAppendLog::SideLogOf(path), queue, TAppendLog::SideLogOf(queue),
                         TAppConfig::ProgramConfigDir() + QStringLiteral("pending.progress")});
        g->StoreRecord(NetRec(G("101")));
        g->StoreRecord(NetRec(G("102")));
        if (c.arrived) {
            // Without this wait the cut could come before delivery, and the case would quietly
            // turn into the other one.
            ASSERT_TRUE(WaitForRows(QStringLiteral("lcy_weight_rec"), 3));
        }
        // The group and the background writer are shut down between Cut() and Restore(), so
        // nothing they write while closing can end up over the restored files.
        power.Cut();
        g.reset();
        FinalizeBackgroundDB();
        power.Restore();

        // From here the server is reachable in both cases, as after a normal start.
        env->PointGlobalCfgAt(Server.Host, Server.Port, DatabaseName, Server.User, Server.Password);
        TLCYWeightGroup back;
        ASSERT_TRUE(back.LoadFromFile(path));
        EXPECT_EQ(back.Count(), 3);
        // Opening comes before the wait, so that any rows it queues again are included in what
        // must be delivered before the table is read.
        back.OpenForAppending();
        ASSERT_TRUE(WaitFor([] { return BackgroundDB().Pending().isEmpty(); }, 20000));
        back.CloseFiles();
        // Net weights 100, 101 and 102 plus the tube of 20 give 120, 121 and 122. The whole list
        // is compared, so a row sent twice shows as a repeated value and a lost one as a gap.
        QStringList gross;
        QSqlQuery q(Db);
        ASSERT_TRUE(q.exec(QStringLiteral("select gross_w from lcy_weight_rec order by gross_w")));
        while (q.next())
            gross << q.value(0).toString();
        EXPECT_EQ(gross, (QStringList{QStringLiteral("120"), QStringLiteral("121"),
                                      QStringLiteral("122")}));
    }
}

TEST_F(WeightGroupDb, DownloadDefinitionsAnswersMinusOneWithoutADatabase) {
    // The database module is dropped first, so that the download has to connect anew with the
    // unreachable address set next instead of using a connection already open.
    FinalizeDM();
    env->PointGlobalCfgAt(QStringLiteral("127.0.0.1"), 1, DatabaseName, Server.User,
                          Server.Password);
    // -1 sets a missing database apart from 0, which means that there was nothing new.
    EXPECT_EQ(WeightGroups().DownloadDefinitions(), -1);
    EXPECT_EQ(env->Responder.Boxes.size(), 1u); // the database module's own message
    EXPECT_TRUE(WeightGroups().IndexLines().isEmpty());
}

TEST_F(WeightGroupDb, ImmediateStatementsRaiseTheirFailure) {
    // The connection is made before the table is dropped, so the exceptions come from the
    // statements themselves. Unlike queued statements, these report their failure straight to the
    // caller.
    Connect();
    Exec(QStringLiteral("drop table lcy_weight_group"));
    auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    EXPECT_THROW(UploadRecords(*g), EDatabaseError);
    EXPECT_THROW(HasServerRecords(*g), EDatabaseError);
    EXPECT_THROW(g->DownloadRecords(), EDatabaseError);
}

} // namespace
