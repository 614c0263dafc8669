// The program's query class on Qt SQL: each query brings its own transaction (committed
// when the query is released) or shares one it is given; a statement that fails because
// the connection was lost is retried once on a reopened connection; any other database
// error rolls the transaction back before it reaches the caller.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include "config/app_cfg.h"
#include "config/msg_dlg.h"
#include "platform/app_error.h"
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// A database failure: the driver's native error code (0 when it gave none) and the text
// the operator is shown.
class EDatabaseError : public EAppError {
public:
    EDatabaseError(int code, const QString& message) : EAppError(message), code_(code) {}
    explicit EDatabaseError(const QSqlError& error);
    int ErrorCode() const { return code_; }
    // Titled as the database module titles a failed connect, wherever a database failure
    // reaches the operator.
    QString Caption() const override { return kErrorCaption; }

private:
    int code_;
};

// The database client's own text of a failure (English, for the log) and its code; an
// EDatabaseError made of it carries the operator's words instead.
QString DatabaseErrorOriginal(const QSqlError& e);
int DatabaseErrorCode(const QSqlError& e);

// 2013 "lost connection during query" and 2006 "server has gone away" (what a statement
// on a connection that was killed while idle reports).
bool IsConnectionLost(int code);

// Where the connection goes and as whom: server, port, database, user and password.
void ApplyDBParams(QSqlDatabase& db, const TDBParams& params);
// Opens the connection and prepares its session: backslash escapes honoured (no
// NO_BACKSLASH_ESCAPES in sql_mode), as the finished statements of the background writer
// assume, and double quotes around strings (no ANSI_QUOTES). Throws EDatabaseError; the
// connection is closed then.
void OpenConnection(QSqlDatabase& db);
// The session part of OpenConnection, for a connection that is already open.
void PrepareSession(QSqlDatabase& db);
// What the operator reads before the driver's text when the connection of that name is lost
// and cannot be reopened ("连接应用数据库失败"): the same words as when it is first opened.
void SetConnectionFailureWords(const QString& connectionName, const QString& words);
// Closes the connection forcibly: its transaction ends (the server rolls back what was not
// committed) and its open queries become inactive.
void CloseConnection(QSqlDatabase& db);

// A transaction bound to a connection. The server has one transaction per connection, so
// transaction objects on the same connection share it: starting one while another is
// active joins it, and committing or rolling back ends it for all of them.
class TSQLTransaction {
public:
    explicit TSQLTransaction(const QSqlDatabase& db);
    TSQLTransaction(const TSQLTransaction&) = delete;
    TSQLTransaction& operator=(const TSQLTransaction&) = delete;
    ~TSQLTransaction(); // rolls back when still active

    QSqlDatabase Database() const { return db_; }
    bool Active() const;
    void StartTransaction(); // throws EDatabaseError
    void Commit();           // throws EDatabaseError; nothing when not active
    // Nothing when not active. A failure (the connection is gone) is not an error: the
    // server rolls back a transaction whose connection ends.
    void Rollback();

private:
    QSqlDatabase db_;
    uint64_t serial_ = 0; // which of the connection's transactions this object is in
};

class TSQLQueryEx {
public:
    // Without a transaction the query creates its own, committed when the query is
    // released; a given one is shared and never committed here.
    explicit TSQLQueryEx(const QSqlDatabase& db, TSQLTransaction* trans = nullptr);
    TSQLQueryEx(const TSQLQueryEx&) = delete;
    TSQLQueryEx& operator=(const TSQLQueryEx&) = delete;
    // Commits an own transaction that is still active; a failing commit is only logged (and
    // rolled back). Keep queries on the stack.
    ~TSQLQueryEx();
    // Commits an own transaction now: throws EDatabaseError when the commit fails. Nothing
    // for a shared transaction or one that is not active.
    void Commit();

    bool OwnsTrans() const { return ownTrans_ != nullptr; }
    TSQLTransaction& Trans() const { return *trans_; }
    QSqlDatabase Database() const { return db_; }

    // Setting the text closes the query and forgets the parameters.
    void SetSQL(const QString& sql);
    QString SQL() const { return sql_; }
    // Off: the text reaches the server unchanged, ":" included (no parameters).
    void SetParamCheck(bool on) { paramCheck_ = on; }
    void SetParam(const QString& name, const QVariant& value); // name without ":"

    void Open();    // a statement with a result set; positioned before the first row
    void ExecSQL(); // a statement without one
    // The id generated by the last insert on this connection (run it on the query that did
    // the insert, before releasing it). Replaces the query's text.
    int64_t LastInsertID();
    void Close();

    bool Next();
    bool IsActive() const { return query_.isActive(); }
    QVariant Value(int index) const { return query_.value(index); }
    QVariant Value(const QString& name) const { return query_.value(name); }
    int RowsAffected() const { return query_.numRowsAffected(); }
    QSqlQuery& Query() { return query_; }

private:
    void Run();
    void RunOnce();
    [[noreturn]] void Raise();

    QSqlDatabase db_;
    std::unique_ptr<TSQLTransaction> ownTrans_;
    TSQLTransaction* trans_;
    QSqlQuery query_;
    QString sql_;
    bool paramCheck_ = true;
    std::vector<std::pair<QString, QVariant>> params_;
};
