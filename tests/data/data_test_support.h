// Helpers of the data tests: schema loading through the mariadb client, extra connections
// to the test database, and killing a connection from another session.
#pragma once

#include "test_support.h"

#include <QSqlDatabase>
#include <QString>

// Runs an SQL file (DELIMITER blocks included) with the mariadb client into `database`.
// Returns the client's error output, empty on success.
QString LoadSqlFile(const TTestDbServer& server, const QString& database, const QString& file);
QString RepoFile(const QString& relative); // a file of the source tree

// A QMYSQL connection (not yet open) to the test server's `database`.
QSqlDatabase MakeConnection(const QString& name, const TTestDbServer& server,
                            const QString& database);

// The server-side id of an open connection.
qint64 ConnectionId(QSqlDatabase& db);
// KILL the connection with that id, from `admin`.
void KillConnection(QSqlDatabase& admin, qint64 id);

// Number of rows of a query's result, or -1 on error; first column of the first row.
QVariant ScalarQuery(QSqlDatabase& db, const QString& sql);
