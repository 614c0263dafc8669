/*
 * Opens and closes the two database connections and turns each connect failure into one message
 * for the operator. ConnectDatabases runs the steps in a fixed order: ConnectAppDB loads the
 * client library, creates both Qt connections and opens the first; ConnectErpDB then reads the
 * production server's parameters from the global_cfg table over that first connection, so it
 * cannot run alone. The steps throw, and ConnectDatabases catches, logs, tells the indicator and
 * closes both. The connections live in Qt's registry under names that the module owns, and AppDB
 * and ErpDB look them up there.
 */
#include "data/dm.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "config/utils.h"
#include "data/sql_literal.h"
#include "data/trans_query.h"
#include "platform/folders.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QTimer>

#include <memory>

namespace {

TConnectingIndicator* gIndicator = nullptr;

const QString kDefaultErpName = QStringLiteral("newcrm");
const QString kDefaultErpUser = QStringLiteral("qzpadm");
constexpr int kDefaultErpPort = 33066;
constexpr int kMinSplashMs = 500;

// The rest of the splash's minimum time in an event loop of its own: the scale, the card
// reader and the launcher link are served meanwhile; clicks and keys wait, so nothing starts
// a second connect underneath this one.
void KeepSplashUp(const QElapsedTimer& started) {
    if (!QCoreApplication::instance())
        return;
    // The time left is computed again after each round, so a timer that fires early only leads to
    // another short wait. A connect that took 180 ms waits 320 ms more; one of 500 ms or longer
    // does not wait.
    for (qint64 rest; (rest = kMinSplashMs - started.elapsed()) > 0;) {
        QEventLoop loop;
        QTimer::singleShot(int(rest), Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
}
const QString kAppConnectFailed = QStringLiteral("连接应用数据库失败");
const QString kErpConnectFailed = QStringLiteral("连接生产系统数据库失败");
const QString kConnectOptions = QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=10");

QString DeployValue(const char* key) {
    TAppConfig deploy(platform::ExecutableFolder() + QStringLiteral("/deploy.cfg"), false);
    return deploy.ReadString(QLatin1String(key));
}

// The false keeps Qt from opening the connection as a side effect of looking it up. An unknown
// name gives an invalid QSqlDatabase, whose isOpen() is false.
QSqlDatabase Connection(const QString& name) {
    return QSqlDatabase::contains(name) ? QSqlDatabase::database(name, false) : QSqlDatabase();
}

std::unique_ptr<TfmDM> gDM;

} // namespace

TConnectingIndicator* SetConnectingIndicator(TConnectingIndicator* indicator) {
    TConnectingIndicator* previous = gIndicator;
    gIndicator = indicator;
    return previous;
}

TfmDM::TfmDM() : libPath_([] { return TAppConfig::DBClientLibPath(); }) {
    // Qt's connection names are global to the process, so each module numbers its own ("AppDB#1",
    // "AppDB#2"); with a shared name, a second module would replace the first one's connection.
    static QAtomicInt instances;
    const int n = instances.fetchAndAddRelaxed(1) + 1;
    appName_ = QStringLiteral("AppDB#%1").arg(n);
    erpName_ = QStringLiteral("ErpDB#%1").arg(n);
    erpDefaultServer_ = DeployValue("ERPDB.DEFAULT_SERVER").trimmed();
    erpDefaultPassword_ = UnscrambleText(DeployValue("ERPDB.DEFAULT_PASSWORD")).trimmed();
}

TfmDM::~TfmDM() {
    CloseErpDB();
    CloseAppDB();
    // The connections, and with them their drivers, go before the library is unloaded, since the
    // driver's code calls into it. The close methods' local handles are gone by now, as
    // removeDatabase requires.
    for (const QString& name : {erpName_, appName_})
        if (QSqlDatabase::contains(name))
            QSqlDatabase::removeDatabase(name);
    lib_.Disable();
}

QSqlDatabase TfmDM::AppDB() const {
    return Connection(appName_);
}

QSqlDatabase TfmDM::ErpDB() const {
    return Connection(erpName_);
}

void TfmDM::SetClientLibPathProvider(std::function<QString()> provider) {
    libPath_ = std::move(provider);
}

void TfmDM::SetErpDefaults(const QString& server, const QString& password) {
    erpDefaultServer_ = server;
    erpDefaultPassword_ = password;
}

void TfmDM::loadDBLibOnNeed() {
    if (!lib_.Enabled())
        lib_.Enable(libPath_());
    // The driver is created only now, so that it binds to the library just loaded.
    for (const QString& name : {appName_, erpName_})
        if (!QSqlDatabase::contains(name)) {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
            db.setConnectOptions(kConnectOptions);
        }
    SetConnectionFailureWords(appName_, kAppConnectFailed);
    SetConnectionFailureWords(erpName_, kErpConnectFailed);
}

void TfmDM::CloseAppDB() {
    QSqlDatabase db = AppDB();
    if (db.isValid())
        CloseConnection(db);
    AppDBAfterDisconnect();
}

void TfmDM::CloseErpDB() {
    QSqlDatabase db = ErpDB();
    if (db.isValid())
        CloseConnection(db);
}

void TfmDM::ConnectAppDB() {
    const QString prefix = kAppConnectFailed + QStringLiteral("\r\n");
    if (AppConnected())
        CloseAppDB();
    TDBParams params;
    GlobalConfig().GetAppDBParams(params);
    try {
        // A library failure is rethrown as EDatabaseError with code 0, so callers of this step
        // handle one exception type for both causes.
        loadDBLibOnNeed();
    } catch (const EDBClientLibrary& e) {
        throw EDatabaseError(0, prefix + e.Message());
    }
    QSqlDatabase db = AppDB();
    ApplyDBParams(db, params);
    try {
        OpenConnection(db);
        // Inside the same try on purpose: if the identity query fails, the connection just opened
        // is closed again and the whole connect counts as failed.
        AppDBAfterConnect();
    } catch (const EDatabaseError& e) {
        CloseAppDB();
        throw EDatabaseError(e.ErrorCode(), prefix + e.Message());
    }
}

void TfmDM::AppDBAfterConnect() {
    TSQLQueryEx q(AppDB());
    q.SetParamCheck(false);
    // The server lists a client as host and port: for "pc7:51234" the colon is at 4, so the first
    // 3 characters, "pc7", remain. Without a colon the length is -1 and the result is empty.
    q.SetSQL(QStringLiteral("select Left(host, POSITION(':' IN host) - 1) as host_ip from "
                            "INFORMATION_SCHEMA.PROCESSLIST where ID=connection_id()"));
    q.Open();
    const QString ip = q.Next() ? q.Value(0).toString() : QString();
    clientIdentity_ = QStringLiteral("%1(%2)").arg(ComputerName(), ip);
}

void TfmDM::AppDBAfterDisconnect() {
    clientIdentity_.clear();
}

void TfmDM::SeedErpParams() {
    TSQLParams p;
    p.Text(QStringLiteral("server"), erpDefaultServer_)
        .Number(QStringLiteral("port"), QString::number(kDefaultErpPort))
        .Text(QStringLiteral("name"), kDefaultErpName)
        .Text(QStringLiteral("user"), kDefaultErpUser)
        .Text(QStringLiteral("password"), erpDefaultPassword_);
    TSQLQueryEx q(AppDB());
    // With "insert ignore", a key that already exists keeps its stored value, so the defaults fill
    // gaps and never overwrite a configured server.
    q.SetSQL(FinishSQL(u"insert ignore into global_cfg(sKey, sVal) values\r\n"
                       u"('ERPDB.SERVER', :server),\r\n"
                       u"('ERPDB.PORT', :port),\r\n"
                       u"('ERPDB.NAME', :name),\r\n"
                       u"('ERPDB.USER', :user),\r\n"
                       u"('ERPDB.PASSWORD', :password)",
                       p));
    q.ExecSQL();
    q.Commit();
}

void TfmDM::ConnectErpDB() {
    if (!AppConnected())
        throw EDatabaseError(0, QStringLiteral("应用数据库未连接，无法获取生产系统服务器的参数"));
    SeedErpParams();
    CloseErpDB();
    QHash<QString, QString> values;
    {
        TSQLQueryEx q(AppDB());
        q.SetSQL(QStringLiteral(
            "select SKey, SVal from global_cfg where SKey in "
            "('ERPDB.SERVER','ERPDB.PORT','ERPDB.NAME','ERPDB.USER','ERPDB.PASSWORD')"));
        q.Open();
        // Keys are stored here in upper case because the lookups below are case-sensitive,
        // whatever spelling the table returns.
        while (q.Next())
            values.insert(q.Value(0).toString().toUpper(), q.Value(1).toString());
    }
    auto text = [&](const char* key, const QString& fallback) {
        QString v = values.value(QLatin1String(key)).trimmed();
        return v.isEmpty() ? fallback : v;
    };
    bool portOk = false;
    int port = values.value(QStringLiteral("ERPDB.PORT")).trimmed().toInt(&portOk);
    // The range is checked before the cast to uint16_t, which would silently turn 70000 into 4464.
    // Text that is no number, zero and negative values take the default port as well.
    if (!portOk || port <= 0 || port > 65535)
        port = kDefaultErpPort;

    QSqlDatabase db = ErpDB();
    ApplyDBParams(db, {text("ERPDB.SERVER", erpDefaultServer_), uint16_t(port),
                       text("ERPDB.NAME", kDefaultErpName), text("ERPDB.USER", kDefaultErpUser),
                       text("ERPDB.PASSWORD", erpDefaultPassword_)});
    try {
        OpenConnection(db);
    } catch (const EDatabaseError& e) {
        throw EDatabaseError(e.ErrorCode(),
                             kErpConnectFailed + QStringLiteral("\r\n") + e.Message());
    }
}

bool TfmDM::ConnectDatabases(bool needErp, bool silent) {
    if (gIndicator)
        gIndicator->Begin(!silent);
    QElapsedTimer started;
    started.start();
    QString failure;
    bool failed = false;
    try {
        ConnectAppDB();
        if (needErp)
            ConnectErpDB();
        // Waits only after success; a failed connect jumps to the catch and takes the splash down
        // without delay.
        if (!silent)
            KeepSplashUp(started);
    } catch (const EAppError& e) {
        failed = true;
        failure = e.Message();
    } catch (const std::exception& e) { // not one of the program's: its own words
        failed = true;
        failure = QString::fromUtf8(e.what());
    }
    if (gIndicator)
        gIndicator->End();
    // Stored before Failed is called, so the indicator can already read it through
    // LastConnectFailure; a success stores an empty text.
    lastConnectFailure_ = failure;
    if (!failed)
        return true;
    LogError(failure);
    if (gIndicator)
        gIndicator->Failed(failure);
    // When only the production side failed, the application connection is given up too, so a false
    // result never leaves one of the two open.
    CloseErpDB();
    CloseAppDB();
    return false;
}

bool TfmDM::ConnectDatabasesOnNeed(bool needErp, bool silent) {
    // Looks only at the local open state and sends nothing to the server. If just ErpDB is
    // missing, ConnectDatabases still reopens AppDB, and handles or queries on the old session
    // must not be kept across this call.
    if (AppConnected() && (!needErp || ErpConnected()))
        return true;
    return ConnectDatabases(needErp, silent);
}

TfmDM& fmDM() {
    if (!gDM)
        gDM = std::make_unique<TfmDM>();
    return *gDM;
}

void FinalizeDM() {
    gDM.reset();
}
