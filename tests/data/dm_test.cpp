#include "data/dm.h"
#include "data/splash_connecting.h"

#include "config/app_cfg.h"
#include "config/utils.h"
#include "data/trans_query.h"
#include "platform/folders.h"

#include "db_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>

namespace {

class RecordingIndicator : public TConnectingIndicator {
public:
    RecordingIndicator() : previous_(SetConnectingIndicator(this)) {}
    ~RecordingIndicator() override { SetConnectingIndicator(previous_); }
    void Begin(bool showSplash) override {
        splash = showSplash;
        timer.start();
    }
    void End() override { shownMs = timer.elapsed(); }
    void Failed(const QString& text) override { failures << text; }

    bool splash = false;
    qint64 shownMs = -1;
    QElapsedTimer timer;
    QStringList failures;

private:
    TConnectingIndicator* previous_;
};

// The GUI's indicator for one test: the splash and the error box.
class TSplashInstalled {
public:
    TSplashInstalled() { InstallConnectingSplash(); }
    ~TSplashInstalled() { SetConnectingIndicator(previous_); }

private:
    TConnectingIndicator* previous_ = SetConnectingIndicator(nullptr);
};

// Both reference schemas on the test server: the fixture's database is the application
// database, `ErpName` the production one; global.cfg in a scratch home points at them.
class DatabaseModule : public TBothSchemasTest {
protected:
    void SetUpDatabase() override {
        FinalizeConfigs();
        WriteGlobalCfg(Server.Port);
        dm = std::make_unique<TfmDM>();
    }
    void TearDown() override {
        dm.reset();
        FinalizeConfigs();
        TBothSchemasTest::TearDown();
    }

    void WriteGlobalCfg(int port) {
        WriteTestGlobalCfg(Server.Host, port, DatabaseName, Server.User, Server.Password);
        FinalizeConfigs();
    }

    void SetErpRows(const QString& server, const QString& port, const QString& name) {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.exec(QStringLiteral("delete from global_cfg")));
        ASSERT_TRUE(q.prepare(QStringLiteral("insert into global_cfg(sKey, sVal) values(:k, :v)")));
        const QString rows[][2] = {{QStringLiteral("ERPDB.SERVER"), server},
                                   {QStringLiteral("ERPDB.PORT"), port},
                                   {QStringLiteral("ERPDB.NAME"), name},
                                   {QStringLiteral("ERPDB.USER"), Server.User},
                                   {QStringLiteral("ERPDB.PASSWORD"), Server.Password}};
        for (const auto& r : rows) {
            q.bindValue(QStringLiteral(":k"), r[0]);
            q.bindValue(QStringLiteral(":v"), r[1]);
            ASSERT_TRUE(q.exec());
        }
    }

    QString CfgValue(const QString& key) {
        QSqlQuery q(Db);
        q.prepare(QStringLiteral("select sVal from global_cfg where sKey=:k"));
        q.bindValue(QStringLiteral(":k"), key);
        q.exec();
        return q.next() ? q.value(0).toString() : QStringLiteral("<missing>");
    }

    TScratchHome home;
    TRecordingResponder responder;
    std::unique_ptr<TfmDM> dm;
};

TEST_F(DatabaseModule, DemoDataLoadsOnTheSchemas) {
    QFile demo(RepoFile(QStringLiteral("db/demo_data.sql")));
    ASSERT_TRUE(demo.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(demo.readAll());
    text.replace(QStringLiteral("USE qzp_work;"), QStringLiteral("USE `%1`;").arg(DatabaseName));
    text.replace(QStringLiteral("USE newcrm;"), QStringLiteral("USE `%1`;").arg(ErpName));
    QTemporaryDir dir;
    QFile out(dir.filePath(QStringLiteral("demo.sql")));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(text.toUtf8());
    out.close();
    ASSERT_EQ(LoadSqlFile(Server, DatabaseName, out.fileName()), QString());

    struct {
        const char* sql;
        int expected;
    } checks[] = {
        {"select fnCanLogin('admin', 'admin888', 100000)", 1},
        {"select fnCanLogin('ADMIN', 'admin888', 100000)", 0},  // login names are exact
        {"select fnCanLogin('zhangwei', '123457', 100000)", 0}, // wrong password
        {"select fnCanLogin('wangfang', '123456', 100000)", 0}, // has left
        {"select fnCanLogin('liuqiang', '123456', 100000)", 0}, // forbidden
        {"select fnHasPrivilege('zhangwei', 0, 100001)", 1},
        {"select fnHasPrivilege('lina', 0, 100001)", 0},
        {"select count(*) from machines where machine_class='包覆机' and machine_spindles > 0", 4},
    };
    for (const auto& c : checks)
        EXPECT_EQ(ScalarQuery(Db, QString::fromUtf8(c.sql)).toInt(), c.expected) << c.sql;
    QSqlQuery q(Db);
    ASSERT_TRUE(q.exec(
        QStringLiteral("select `%1`.fnJsonValue(parameters_json, 'p29') from `%1`.ct_technology "
                       "where batch_num='CY2405A'")
            .arg(ErpName)));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("白色"));
}

TEST_F(DatabaseModule, ConnectsBothAndKeepsExistingProductionSettings) {
    SetErpRows(Server.Host, QString::number(Server.Port), ErpName);
    RecordingIndicator indicator;
    ASSERT_TRUE(dm->ConnectDatabases(true, false)) << responder.Boxes.size();
    EXPECT_TRUE(dm->AppConnected());
    EXPECT_TRUE(dm->ErpConnected());
    EXPECT_TRUE(indicator.splash);
    EXPECT_GE(indicator.shownMs, 500);
    EXPECT_EQ(dm->ErpDB().databaseName(), ErpName);
    EXPECT_EQ(CfgValue(QStringLiteral("ERPDB.PORT")), QString::number(Server.Port));
    EXPECT_EQ(dm->ClientIdentity(), ComputerName() + QStringLiteral("(127.0.0.1)"));
    EXPECT_TRUE(responder.Boxes.empty());

    // Connecting again always reopens the application connection.
    QSqlDatabase app = dm->AppDB();
    const qint64 before = ConnectionId(app);
    ASSERT_TRUE(dm->ConnectDatabases(true, true));
    EXPECT_FALSE(indicator.splash);
    app = dm->AppDB();
    EXPECT_NE(ConnectionId(app), before);
    // Connections the module opens honour backslash escapes.
    EXPECT_FALSE(ScalarQuery(app, QStringLiteral("select @@session.sql_mode"))
                     .toString()
                     .contains(QStringLiteral("NO_BACKSLASH_ESCAPES")));
}

// Only what is closed is connected; an open application connection is kept as it is.
TEST_F(DatabaseModule, ConnectsOnNeedOnlyWhenAConnectionIsClosed) {
    SetErpRows(Server.Host, QString::number(Server.Port), ErpName);
    ASSERT_TRUE(dm->ConnectDatabasesOnNeed(false, true));
    EXPECT_FALSE(dm->ErpConnected());
    QSqlDatabase app = dm->AppDB();
    const qint64 first = ConnectionId(app);
    ASSERT_TRUE(dm->ConnectDatabasesOnNeed(false, true));
    app = dm->AppDB();
    EXPECT_EQ(ConnectionId(app), first);

    ASSERT_TRUE(dm->ConnectDatabasesOnNeed(true, true));
    EXPECT_TRUE(dm->ErpConnected());
    app = dm->AppDB();
    const qint64 second = ConnectionId(app);
    EXPECT_NE(second, first) << "a missing production connection connects both afresh";
    ASSERT_TRUE(dm->ConnectDatabasesOnNeed(true, true));
    app = dm->AppDB();
    EXPECT_EQ(ConnectionId(app), second);
    EXPECT_TRUE(responder.Boxes.empty());
}

TEST_F(DatabaseModule, SeedsTheFiveProductionSettingsOnceAndKeepsExistingValues) {
    QSqlQuery(Db).exec(QStringLiteral("insert into global_cfg values('ERPDB.PORT', '3306')"));
    dm->SetErpDefaults(QStringLiteral("erp.example"), QStringLiteral("o'pen\\sesame"));
    ASSERT_TRUE(dm->ConnectDatabases(false, true));
    dm->SeedErpParams();
    dm->SeedErpParams();
    EXPECT_EQ(ScalarQuery(Db, QStringLiteral("select count(*) from global_cfg")).toInt(), 5);
    EXPECT_EQ(CfgValue(QStringLiteral("ERPDB.SERVER")), QStringLiteral("erp.example"));
    EXPECT_EQ(CfgValue(QStringLiteral("ERPDB.PORT")), QStringLiteral("3306"));
    EXPECT_EQ(CfgValue(QStringLiteral("ERPDB.NAME")), QStringLiteral("newcrm"));
    EXPECT_EQ(CfgValue(QStringLiteral("ERPDB.USER")), QStringLiteral("qzpadm"));
    EXPECT_EQ(CfgValue(QStringLiteral("ERPDB.PASSWORD")), QStringLiteral("o'pen\\sesame"));
}

TEST_F(DatabaseModule, FailuresShowThePartsTextAndLeaveBothClosed) {
    TSplashInstalled gui;
    // The production database cannot be opened; a blank name falls back to "newcrm".
    SetErpRows(Server.Host, QStringLiteral("1"), QStringLiteral("   "));
    EXPECT_FALSE(dm->ConnectDatabases(true, false));
    ASSERT_EQ(responder.Boxes.size(), 1u);
    EXPECT_EQ(responder.Boxes[0].Kind, TMsgKind::Error);
    EXPECT_EQ(responder.Boxes[0].Caption, QStringLiteral("错误"));
    EXPECT_TRUE(responder.Boxes[0].Text.startsWith(QStringLiteral("连接生产系统数据库失败\r\n")))
        << responder.Boxes[0].Text.toStdString();
    EXPECT_GT(responder.Boxes[0].Text.size(), 14);
    EXPECT_EQ(dm->ErpDB().databaseName(), QStringLiteral("newcrm"));
    EXPECT_EQ(dm->ErpDB().port(), 1);
    EXPECT_FALSE(dm->AppConnected());
    EXPECT_FALSE(dm->ErpConnected());
    EXPECT_EQ(dm->ClientIdentity(), QString());

    // The production parameters need the application connection.
    try {
        dm->ConnectErpDB();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("应用数据库未连接，无法获取生产系统服务器的参数"));
    }

    // The application database cannot be opened.
    WriteGlobalCfg(1);
    EXPECT_FALSE(dm->ConnectDatabases(false, true));
    ASSERT_EQ(responder.Boxes.size(), 2u);
    EXPECT_TRUE(responder.Boxes[1].Text.startsWith(QStringLiteral("连接应用数据库失败\r\n")));
    EXPECT_GT(responder.Boxes[1].Text.size(), 12);
    EXPECT_FALSE(dm->AppConnected());

    // The module itself shows nothing: it tells its indicator and keeps the text.
    RecordingIndicator indicator;
    EXPECT_FALSE(dm->ConnectDatabases(false, true));
    EXPECT_EQ(responder.Boxes.size(), 2u);
    ASSERT_EQ(indicator.failures.size(), 1);
    EXPECT_EQ(indicator.failures[0], responder.Boxes[1].Text);
    EXPECT_EQ(dm->LastConnectFailure(), responder.Boxes[1].Text);
    WriteGlobalCfg(Server.Port);
    EXPECT_TRUE(dm->ConnectDatabases(false, true));
    EXPECT_EQ(dm->LastConnectFailure(), QString());
    EXPECT_EQ(indicator.failures.size(), 1);
}

// A server that goes away after the connections were made: the first statement that finds
// it gone is reported in the same words as a failed connect, not in the driver's English.
TEST_F(DatabaseModule, AServerGoneAfterConnectingIsReportedInTheProgramsWordsAtOnce) {
    SetErpRows(Server.Host, QString::number(Server.Port), ErpName);
    ASSERT_TRUE(dm->ConnectDatabases(true, true)) << responder.Boxes.size();
    struct {
        const char* Name;
        QSqlDatabase Db;
        QString Words;
    } cases[] = {{"application", dm->AppDB(), QStringLiteral("连接应用数据库失败\r\n")},
                 {"production", dm->ErpDB(), QStringLiteral("连接生产系统数据库失败\r\n")}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Killed on the server, and nothing answers where it would be reopened.
        c.Db.setPort(UnusedLocalPort());
        KillConnection(Db, ConnectionId(c.Db));
        try {
            TSQLQueryEx q(c.Db);
            q.SetSQL(QStringLiteral("select 1"));
            q.Open();
            ADD_FAILURE() << "no error";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.Message().startsWith(c.Words)) << e.Message().toStdString();
            EXPECT_GT(e.Message().size(), c.Words.size()); // the driver's text follows
        }
    }
    EXPECT_FALSE(dm->AppConnected());
    EXPECT_FALSE(dm->ErpConnected());
}

TEST_F(DatabaseModule, MissingClientLibraryCanBePlacedWithoutARestart) {
    const QString system = platform::SystemDBClientLibrary();
    ASSERT_FALSE(system.isEmpty());
    TSplashInstalled gui;
    const QString path = home.Path() + QStringLiteral("/DBClient/libmariadb.so.3");
    dm->SetClientLibPathProvider([path] { return path; });
    EXPECT_FALSE(dm->ConnectDatabases(false, false));
    ASSERT_EQ(responder.Boxes.size(), 1u);
    EXPECT_EQ(responder.Boxes[0].Text,
              QStringLiteral("连接应用数据库失败\r\n加载数据库连接动态库失败，文件不存在：") +
                  path);
    EXPECT_FALSE(dm->AppConnected());

    QDir().mkpath(home.Path() + QStringLiteral("/DBClient"));
    ASSERT_TRUE(QFile::link(system, path));
    EXPECT_TRUE(dm->ConnectDatabases(false, true));
    EXPECT_TRUE(dm->AppConnected());
}

} // namespace
