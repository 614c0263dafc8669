#include "db_test_support.h"

#include "config/app_cfg.h"

#include <QDir>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

TAppSchemaTest::TAppSchemaTest() {
    OnServer([this] {
        ASSERT_EQ(LoadSqlFile(Server, DatabaseName, RepoFile(QStringLiteral("db/app_schema.sql"))),
                  QString());
    });
}

TBothSchemasTest::TBothSchemasTest() {
    OnServer([this] {
        ErpName = DatabaseName + QStringLiteral("_erp");
        QSqlQuery q(Db);
        ASSERT_TRUE(
            q.exec(QStringLiteral("create database `%1` character set utf8mb4").arg(ErpName)));
        ASSERT_EQ(LoadSqlFile(Server, ErpName, RepoFile(QStringLiteral("db/erp_schema.sql"))),
                  QString());
    });
}

void TBothSchemasTest::TearDown() {
    if (!ErpName.isEmpty() && Db.isOpen())
        QSqlQuery(Db).exec(QStringLiteral("drop database if exists `%1`").arg(ErpName));
    TAppSchemaTest::TearDown();
}

TBothConnectionsTest::TBothConnectionsTest() {
    OnServer([this] {
        Erp = MakeConnection(ConnectionName + QStringLiteral("_erp"), Server, ErpName);
        ASSERT_TRUE(Erp.open()) << Erp.lastError().text().toStdString();
        UseProgramDialect(Erp);
    });
}

void TBothConnectionsTest::TearDown() {
    if (Erp.isValid()) {
        Erp.close();
        Erp = {};
        QSqlDatabase::removeDatabase(ConnectionName + QStringLiteral("_erp"));
    }
    TBothSchemasTest::TearDown();
}

void TBothConnectionsTest::Exec(QSqlDatabase& db, const QString& sql) {
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
}

void TBothConnectionsTest::WriteErpCfg() {
    Exec(Db, QStringLiteral("insert into global_cfg(sKey, sVal) values ('ERPDB.SERVER', "
                            "'%1'), ('ERPDB.PORT', '%2'), ('ERPDB.NAME', '%3'), "
                            "('ERPDB.USER', '%4'), ('ERPDB.PASSWORD', '%5')")
                 .arg(Server.Host)
                 .arg(Server.Port)
                 .arg(ErpName, Server.User, Server.Password));
}

void AddTestEmployee(QSqlDatabase& db, const QString& loginId, const QList<int>& privileges) {
    // One role per employee, numbered after the employee, so several can be added.
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec(QStringLiteral("select IFNULL(max(emp_id), 0) + 1 from org_employees")) &&
                q.next())
        << q.lastError().text().toStdString();
    const int id = q.value(0).toInt();
    auto exec = [&db](const QString& sql) {
        QSqlQuery e(db);
        ASSERT_TRUE(e.exec(sql)) << sql.toStdString() << ": " << e.lastError().text().toStdString();
    };
    exec(QStringLiteral("insert into sys_roles(role_id, role_name, all_privileges) values "
                        "(%1, '%2', 0)")
             .arg(id)
             .arg(loginId));
    for (int privilege : privileges)
        exec(QStringLiteral("insert into sys_role_privileges(role_id, priv_id) values (%1, %2)")
                 .arg(id)
                 .arg(privilege));
    exec(QStringLiteral("insert into org_employees(emp_id, disp_ord, emp_name, card_no, login_id, "
                        "login_passwd, left_flag, login_forbidden) values "
                        "(%1, %1, '%2', NULL, '%2', 'pw', 0, 0)")
             .arg(id)
             .arg(loginId));
    exec(QStringLiteral("insert into org_employee_role_map(emp_id, role_id) values (%1, %1)")
             .arg(id));
}

void WriteTestGlobalCfg(const QString& host, int port, const QString& database, const QString& user,
                        const QString& password) {
    QDir().mkpath(TAppConfig::GlobalConfigDir());
    QFile f(TAppConfig::GlobalConfigDir() + QStringLiteral("global.cfg"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QStringLiteral("APPDB.SERVER=%1\r\nAPPDB.PORT=%2\r\nAPPDB.NAME=%3\r\n"
                           "APPDB.USER=%4\r\nAPPDB.PASSWORD=%5\r\n")
                .arg(host)
                .arg(port)
                .arg(database, user, ScrambleText(password))
                .toUtf8());
}

void WriteTestGlobalCfg(const TTestDbServer& server, const QString& database) {
    WriteTestGlobalCfg(server.Host, server.Port, database, server.User, server.Password);
}

QString RepoFile(const QString& relative) {
    return QStringLiteral(SHW_SOURCE_DIR "/") + relative;
}

QString AppSchemaTable(const QString& table) {
    QFile f(RepoFile(QStringLiteral("db/app_schema.sql")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QString schema = QString::fromUtf8(f.readAll());
    const qsizetype from = schema.indexOf(QStringLiteral("CREATE TABLE %1 (").arg(table));
    const qsizetype to = from < 0 ? -1 : schema.indexOf(u';', from);
    return to < 0 ? QString() : schema.mid(from, to - from);
}

QString LoadSqlFile(const TTestDbServer& server, const QString& database, const QString& file) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MYSQL_PWD"), server.Password);
    p.setProcessEnvironment(env);
    p.setStandardInputFile(file);
    p.start(QStringLiteral("mariadb"),
            {QStringLiteral("--no-defaults"), QStringLiteral("--protocol=tcp"),
             QStringLiteral("-h") + server.Host, QStringLiteral("-P%1").arg(server.Port),
             QStringLiteral("-u") + server.User, database});
    if (!p.waitForFinished(60000))
        return QStringLiteral("mariadb client did not finish");
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QString::fromUtf8(p.readAllStandardError()) +
               QStringLiteral(" (exit %1)").arg(p.exitCode());
    return {};
}

QString CreateAppDatabase(const TTestDbServer& server, const QString& database) {
    const QString connection = QStringLiteral("create-app-database");
    QString error;
    {
        QSqlDatabase admin = MakeConnection(connection, server, {});
        if (!admin.open()) {
            error = admin.lastError().text();
        } else {
            QSqlQuery q(admin);
            if (!q.exec(QStringLiteral("create database `%1`").arg(database)))
                error = q.lastError().text();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    if (!error.isEmpty())
        return error;
    return LoadSqlFile(server, database, RepoFile(QStringLiteral("db/app_schema.sql")));
}

QSqlDatabase MakeConnection(const QString& name, const TTestDbServer& server,
                            const QString& database) {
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
    return q.next() ? q.value(0) : QVariant();
}

int UnusedLocalPort() {
    int port = 0;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

TPrivateServer::TPrivateServer() {}

TPrivateServer::~TPrivateServer() {
    Stop();
}

TTestDbServer TPrivateServer::Address() const {
    TTestDbServer s;
    s.Host = QStringLiteral("127.0.0.1");
    s.Port = port_;
    s.User = QStringLiteral("root");
    return s;
}

bool TPrivateServer::Start(QString* error) {
    const QString d = dir_.path();
    // Every server that starts clears the temporary tables left in its temporary folder: one of
    // its own keeps this server and the shared one out of each other's way.
    const QString tmp = d + QStringLiteral("/tmp");
    QDir().mkpath(tmp);
    if (!QFile::exists(d + QStringLiteral("/data/mysql"))) {
        QProcess install;
        install.start(QStringLiteral("mariadb-install-db"),
                      {QStringLiteral("--no-defaults"), QStringLiteral("--user=root"),
                       QStringLiteral("--datadir=") + d + QStringLiteral("/data"),
                       QStringLiteral("--tmpdir=") + tmp,
                       QStringLiteral("--auth-root-authentication-method=normal"),
                       QStringLiteral("--skip-test-db")});
        if (!install.waitForFinished(120000) || install.exitCode() != 0) {
            *error = QStringLiteral("mariadb-install-db: ") +
                     QString::fromUtf8(install.readAllStandardError());
            return false;
        }
    }
    if (port_ == 0)
        port_ = UnusedLocalPort();
    QProcess server;
    server.setProgram(QStringLiteral("mariadbd"));
    server.setArguments({QStringLiteral("--no-defaults"), QStringLiteral("--user=root"),
                         QStringLiteral("--datadir=") + d + QStringLiteral("/data"),
                         QStringLiteral("--tmpdir=") + tmp,
                         QStringLiteral("--bind-address=127.0.0.1"),
                         QStringLiteral("--port=%1").arg(port_),
                         QStringLiteral("--socket=") + d + QStringLiteral("/mysqld.sock"),
                         QStringLiteral("--log-error=") + d + QStringLiteral("/mysqld.err"),
                         QStringLiteral("--skip-name-resolve"), QStringLiteral("--skip-log-bin"),
                         QStringLiteral("--character-set-server=utf8mb4"),
                         QStringLiteral("--innodb-buffer-pool-size=16M")});
    server.setStandardInputFile(QProcess::nullDevice());
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    if (!server.startDetached(&pid_)) {
        *error = QStringLiteral("mariadbd did not start");
        return false;
    }
    QSqlDatabase db = MakeConnection(QStringLiteral("private-probe"), Address(), QString());
    bool up = WaitFor([&] { return db.open(); }, 30000);
    QString other;
    if (up) {
        // The port was free when it was chosen; another server may have taken it since, and
        // then this one did not start. A test must never run against someone else's data.
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("select @@datadir")) && q.next() &&
            QDir::cleanPath(q.value(0).toString()) !=
                QDir::cleanPath(d + QStringLiteral("/data"))) {
            other = q.value(0).toString();
            up = false;
        }
    }
    if (up) {
        // Logins over TCP from 127.0.0.1 do not match root@localhost without name resolution.
        QSqlQuery q(db);
        q.exec(QStringLiteral("create user if not exists 'root'@'127.0.0.1' identified by ''"));
        q.exec(
            QStringLiteral("grant all privileges on *.* to 'root'@'127.0.0.1' with grant option"));
        db.close();
    }
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("private-probe"));
    if (!other.isEmpty())
        *error = QStringLiteral("port %1 belongs to the server of %2").arg(port_).arg(other);
    else if (!up)
        *error = QString::fromUtf8(ReadFileBytes(d + QStringLiteral("/mysqld.err")).right(2000));
    return up;
}

void TPrivateServer::Stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_t(pid_), SIGTERM);
    WaitFor([&] { return ::kill(pid_t(pid_), 0) != 0; }, 30000);
    pid_ = 0;
}

bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(20);
    }
    return true;
}

QByteArray ReadFileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
