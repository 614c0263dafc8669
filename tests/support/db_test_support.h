// Helpers of the data tests: schema loading through the mariadb client, extra connections
// to the test database, and killing a connection from another session.
#pragma once

#include "test_support.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>

#include <functional>

// The fixture's database holds the application schema.
class TAppSchemaTest : public TDbTest {
protected:
    TAppSchemaTest();
};

// ... and `ErpName` is a second database with the production schema, dropped afterwards.
class TBothSchemasTest : public TAppSchemaTest {
protected:
    TBothSchemasTest();
    void TearDown() override;

    QString ErpName;
};

// ... with `Erp`, an open connection to the production database.
class TBothConnectionsTest : public TBothSchemasTest {
protected:
    TBothConnectionsTest();
    void TearDown() override;
    // Runs a statement on `db`; a failure fails the test.
    void Exec(QSqlDatabase& db, const QString& sql);
    void Exec(QSqlDatabase& db, const char* sql) { Exec(db, QString::fromUtf8(sql)); }
    // The application database's global_cfg names `ErpName` on the test server as the
    // production database.
    void WriteErpCfg();

    QSqlDatabase Erp;
};

// global.cfg in the global folder so that the program's database module reaches `database`
// there. A loaded GlobalConfig() keeps its copy (FinalizeConfigs() makes the next use read it).
void WriteTestGlobalCfg(const QString& host, int port, const QString& database, const QString& user,
                        const QString& password);
void WriteTestGlobalCfg(const TTestDbServer& server, const QString& database);

// Runs an SQL file (DELIMITER blocks included) with the mariadb client into `database`.
// Returns the client's error output, empty on success.
QString LoadSqlFile(const TTestDbServer& server, const QString& database, const QString& file);
// Creates `database` on the server and loads the application schema into it. Returns what
// went wrong, empty on success.
QString CreateAppDatabase(const TTestDbServer& server, const QString& database);
QString RepoFile(const QString& relative); // a file of the source tree
// The CREATE TABLE statement of `table` in db/app_schema.sql, for a fixture that needs that
// table alone.
QString AppSchemaTable(const QString& table);

// A QMYSQL connection (not yet open) to the test server's `database`.
QSqlDatabase MakeConnection(const QString& name, const TTestDbServer& server,
                            const QString& database);

// An employee "loginId" (password "pw") whose role grants exactly `privileges`, for the
// functions' entry conditions: the test then starts the session itself.
void AddTestEmployee(QSqlDatabase& db, const QString& loginId, const QList<int>& privileges);

// The server-side id of an open connection.
qint64 ConnectionId(QSqlDatabase& db);
// KILL the connection with that id, from `admin`.
void KillConnection(QSqlDatabase& admin, qint64 id);

// Number of rows of a query's result, or -1 on error; first column of the first row.
QVariant ScalarQuery(QSqlDatabase& db, const QString& sql);

// A TCP port on 127.0.0.1 that nothing listens on (free when it was chosen): a server that
// is away, as a client sees it.
int UnusedLocalPort();

// A MariaDB server of one test, for outages: stopped and started again on the same port.
// Its data folder is created on the first Start (a few seconds).
class TPrivateServer {
public:
    TPrivateServer();
    ~TPrivateServer();
    bool Start(QString* error); // waits until it accepts connections
    void Stop();                // SIGTERM, waits for the end
    TTestDbServer Address() const;

private:
    QTemporaryDir dir_;
    int port_ = 0;
    qint64 pid_ = 0;
};

// Polls `done` every 20 ms for at most `ms` milliseconds.
bool WaitFor(const std::function<bool()>& done, int ms);
QByteArray ReadFileBytes(const QString& path);
