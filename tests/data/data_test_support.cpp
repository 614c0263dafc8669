/*
 * Helpers for tests on a real MariaDB server: schema files go through the command-line client,
 * while connections and queries go through Qt. LoadSqlFile hands its error back as text; the query
 * helpers record a test failure and let the test run on.
 */
#include "data_test_support.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlError>
#include <QSqlQuery>

QString RepoFile(const QString& relative) {
    return QStringLiteral(SHW_SOURCE_DIR "/") + relative;
}

QString LoadSqlFile(const TTestDbServer& server, const QString& database, const QString& file) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Added to the inherited environment, which still supplies PATH, and keeps the password off
    // the command line.
    env.insert(QStringLiteral("MYSQL_PWD"), server.Password);
    p.setProcessEnvironment(env);
    p.setStandardInputFile(file);
    // The client accepts --no-defaults only as its first option. Without TCP forced, the host
    // "localhost" would use the socket and ignore the port.
    p.start(QStringLiteral("mariadb"),
            {QStringLiteral("--no-defaults"), QStringLiteral("--protocol=tcp"),
             QStringLiteral("-h") + server.Host, QStringLiteral("-P%1").arg(server.Port),
             QStringLiteral("-u") + server.User, database});
    // Also false when the client could not be started.
    if (!p.waitForFinished(60000))
        return QStringLiteral("mariadb client did not finish");
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QString::fromUtf8(p.readAllStandardError()) +
               QStringLiteral(" (exit %1)").arg(p.exitCode());
    return {};
}

QSqlDatabase MakeConnection(const QString& name, const TTestDbServer& server,
                            const QString& database) {
    // The caller must release every copy before calling removeDatabase with this name.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
    db.setHostName(server.Host);
    db.setPort(server.Port);
    db.setUserName(server.User);
    db.setPassword(server.Password);
    db.setDatabaseName(database);
    return db;
}

qint64 ConnectionId(QSqlDatabase& db) {
    return ScalarQuery(db, QStringLiteral("select connection_id()")).toLongLong();
}

void KillConnection(QSqlDatabase& admin, qint64 id) {
    QSqlQuery q(admin);
    if (!q.exec(QStringLiteral("kill %1").arg(id)))
        ADD_FAILURE() << "kill failed: " << q.lastError().text().toStdString();
}

QVariant ScalarQuery(QSqlDatabase& db, const QString& sql) {
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return {};
    }
    // No row gives an invalid QVariant, which toInt turns into 0.
    return q.next() ? q.value(0) : QVariant();
}
