#include "data/trans_query.h"

#include "config/error_words.h"
#include "config/log_writer.h"

#include <QHash>
#include <QMutex>
#include <QSqlDriver>

#include <exception>

namespace {

// What Qt does not keep per connection: whether the server transaction is open, which one
// it is, and whether it has changed data yet.
struct TConnState {
    bool inTx = false;
    uint64_t serial = 0;
    int writes = 0;
    QString failureWords;
};

QMutex gStateLock;
QHash<QString, TConnState> gStates;

template <class F> auto WithState(const QSqlDatabase& db, F f) {
    QMutexLocker locker(&gStateLock);
    return f(gStates[db.connectionName()]);
}

int NativeCode(const QSqlError& e) {
    bool ok = false;
    int code = e.nativeErrorCode().toInt(&ok);
    return ok ? code : 0;
}

// Errors of prepared statements arrive as UTF-8 bytes read as Latin-1.
QString RepairText(const QString& text) {
    for (QChar c : text)
        if (c.unicode() > 0xFF)
            return text;
    const QByteArray bytes = text.toLatin1();
    QString repaired = QString::fromUtf8(bytes);
    if (repaired.toUtf8() != bytes)
        return text;
    return repaired;
}

} // namespace

QString DatabaseErrorOriginal(const QSqlError& e) {
    QString db = RepairText(e.databaseText());
    QString drv = RepairText(e.driverText());
    if (!db.isEmpty())
        return db;
    return drv.isEmpty() ? QStringLiteral("数据库错误") : drv;
}

int DatabaseErrorCode(const QSqlError& e) {
    return NativeCode(e);
}

EDatabaseError::EDatabaseError(const QSqlError& error)
    : EDatabaseError(NativeCode(error),
                     OperatorDatabaseError(NativeCode(error), DatabaseErrorOriginal(error))) {}

void SetConnectionFailureWords(const QString& connectionName, const QString& words) {
    QMutexLocker locker(&gStateLock);
    gStates[connectionName].failureWords = words;
}

namespace {

// A lost connection's error as the operator is to read it.
EDatabaseError InWords(const QSqlDatabase& db, const EDatabaseError& e) {
    const QString words = WithState(db, [](TConnState& s) { return s.failureWords; });
    return words.isEmpty()
               ? e
               : EDatabaseError(e.ErrorCode(), words + QStringLiteral("\r\n") + e.Message());
}

} // namespace

bool IsConnectionLost(int code) {
    return code == 2013 || code == 2006;
}

void ApplyDBParams(QSqlDatabase& db, const TDBParams& params) {
    db.setHostName(params.Server);
    db.setPort(params.Port);
    db.setDatabaseName(params.Database);
    db.setUserName(params.User);
    db.setPassword(params.Password);
}

void OpenConnection(QSqlDatabase& db) {
    WithState(db, [](TConnState& s) { s.inTx = false; });
    if (!db.open())
        throw EDatabaseError(db.lastError());
    try {
        PrepareSession(db);
    } catch (const EDatabaseError&) {
        db.close();
        throw;
    }
}

void PrepareSession(QSqlDatabase& db) {
    // The program's statements are written for the server's default dialect: backslashes
    // escape in string literals (the finished statements rely on it) and double quotes
    // delimit strings, not names. Factories set either mode server-wide; the session drops
    // them, and the combined modes that bring ANSI_QUOTES with them.
    QString mode = QStringLiteral("concat(',', @@session.sql_mode, ',')");
    for (const char* name : {"NO_BACKSLASH_ESCAPES", "ANSI_QUOTES", "ANSI", "DB2", "MAXDB", "MSSQL",
                             "ORACLE", "POSTGRESQL"})
        mode = QStringLiteral("replace(%1, ',%2,', ',')").arg(mode, QLatin1String(name));
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("set session sql_mode = trim(both ',' from %1)").arg(mode)))
        throw EDatabaseError(q.lastError());
}

void CloseConnection(QSqlDatabase& db) {
    WithState(db, [](TConnState& s) { s.inTx = false; });
    db.close();
}

TSQLTransaction::TSQLTransaction(const QSqlDatabase& db) : db_(db) {}

TSQLTransaction::~TSQLTransaction() {
    Rollback();
}

bool TSQLTransaction::Active() const {
    if (!db_.isOpen())
        return false;
    return WithState(db_, [this](TConnState& s) { return s.inTx && s.serial == serial_; });
}

void TSQLTransaction::StartTransaction() {
    if (Active())
        return;
    bool joined = WithState(db_, [this](TConnState& s) {
        if (!s.inTx)
            return false;
        serial_ = s.serial;
        return true;
    });
    if (joined && db_.isOpen())
        return;
    if (!db_.transaction())
        throw EDatabaseError(db_.lastError());
    WithState(db_, [this](TConnState& s) {
        s.inTx = true;
        s.writes = 0;
        serial_ = ++s.serial;
    });
}

void TSQLTransaction::Commit() {
    if (!Active())
        return;
    bool ok = db_.commit();
    QSqlError err = db_.lastError();
    if (!ok)
        db_.rollback();
    WithState(db_, [](TConnState& s) { s.inTx = false; });
    if (!ok)
        throw EDatabaseError(err);
}

void TSQLTransaction::Rollback() {
    if (!Active())
        return;
    db_.rollback();
    WithState(db_, [](TConnState& s) { s.inTx = false; });
}

TSQLQueryEx::TSQLQueryEx(const QSqlDatabase& db, TSQLTransaction* trans)
    : db_(db), trans_(trans), query_(db) {
    if (!trans_) {
        ownTrans_ = std::make_unique<TSQLTransaction>(db);
        trans_ = ownTrans_.get();
    }
}

TSQLQueryEx::~TSQLQueryEx() {
    // A destructor has nobody to tell: a writer that must know calls Commit() first.
    try {
        Commit();
    } catch (const EDatabaseError& e) {
        LogError(QStringLiteral("提交事务失败: %1").arg(e.Message()));
    }
}

void TSQLQueryEx::Commit() {
    query_.finish();
    if (ownTrans_)
        ownTrans_->Commit();
}

void TSQLQueryEx::SetSQL(const QString& sql) {
    Close();
    sql_ = sql;
    params_.clear();
}

void TSQLQueryEx::SetParam(const QString& name, const QVariant& value) {
    for (auto& p : params_)
        if (p.first.compare(name, Qt::CaseInsensitive) == 0) {
            p.second = value;
            return;
        }
    params_.emplace_back(name, value);
}

void TSQLQueryEx::Close() {
    query_.finish();
}

bool TSQLQueryEx::Next() {
    return query_.next();
}

void TSQLQueryEx::Open() {
    Run();
}

void TSQLQueryEx::ExecSQL() {
    Run();
}

void TSQLQueryEx::Raise() {
    QSqlError e = query_.lastError();
    throw EDatabaseError(e);
}

void TSQLQueryEx::RunOnce() {
    if (!trans_->Active())
        trans_->StartTransaction();
    query_ = QSqlQuery(db_); // a reconnect elsewhere leaves an older one without a result
    query_.setForwardOnly(true);
    if (paramCheck_ && !params_.empty()) {
        if (!query_.prepare(sql_))
            Raise();
        for (const auto& [name, value] : params_)
            query_.bindValue(QLatin1Char(':') + name, value);
        if (!query_.exec())
            Raise();
    } else if (!query_.exec(sql_)) {
        Raise();
    }
    if (!query_.isSelect())
        WithState(db_, [](TConnState& s) { ++s.writes; });
}

void TSQLQueryEx::Run() {
    // Whether the transaction this statement joins has already changed data: after a lost
    // connection the server has rolled that back, and running only this statement again
    // would store part of a save. Then the caller gets the error instead.
    const int writesBefore =
        trans_->Active() ? WithState(db_, [](TConnState& s) { return s.writes; }) : 0;
    try {
        RunOnce();
        return;
    } catch (const EDatabaseError& e) {
        if (!IsConnectionLost(e.ErrorCode())) {
            trans_->Rollback();
            throw;
        }
        query_ = QSqlQuery();
        CloseConnection(db_);
        if (writesBefore > 0) {
            try {
                OpenConnection(db_);
            } catch (const EDatabaseError&) {
            }
            query_ = QSqlQuery(db_);
            throw InWords(db_, e);
        }
    }
    try {
        OpenConnection(db_);
    } catch (const EDatabaseError& e) {
        throw InWords(db_, e);
    }
    try {
        RunOnce();
    } catch (const EDatabaseError& e) {
        if (!IsConnectionLost(e.ErrorCode())) {
            trans_->Rollback();
            throw;
        }
        throw InWords(db_, e);
    }
}

int64_t TSQLQueryEx::LastInsertID() {
    SetSQL(QStringLiteral("select last_insert_id()"));
    Open();
    int64_t id = 0;
    if (query_.next())
        id = query_.value(0).toLongLong();
    Close();
    return id;
}
