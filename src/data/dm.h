// The program's database module: the application database connection (users, privileges,
// weight groups, rules, tube weights, the suite's tables) and the production database
// connection (machines, production orders), opened on demand; the GUI's indicator shows the
// "connecting" splash and the failures.
#pragma once

#include "data/db_client_lib.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>

// What the operator sees while the module connects and when it fails. The GUI installs the
// splash window and its error box (splash_connecting); without one, connecting shows nothing.
class TConnectingIndicator {
public:
    virtual ~TConnectingIndicator() = default;
    virtual void Begin(bool showSplash) = 0; // hourglass, and the splash unless silent
    virtual void End() = 0;                  // splash freed, cursor restored
    // After End: the connect failed with the operator's message `text`.
    virtual void Failed(const QString& text) = 0;
};
// Returns the previous one; the caller keeps ownership.
TConnectingIndicator* SetConnectingIndicator(TConnectingIndicator* indicator);

class TfmDM {
public:
    TfmDM();
    TfmDM(const TfmDM&) = delete;
    TfmDM& operator=(const TfmDM&) = delete;
    ~TfmDM(); // closes ErpDB, then AppDB, then unloads the client library

    // Invalid (and so not open) until the first connect attempt has loaded the library.
    QSqlDatabase AppDB() const;
    QSqlDatabase ErpDB() const;
    bool AppConnected() const { return AppDB().isOpen(); }
    bool ErpConnected() const { return ErpDB().isOpen(); }

    // Connects AppDB (always afresh) and, with needErp, ErpDB. Unless silent, the splash
    // stays up for at least 500 ms. A failure is reported to the indicator (the GUI's shows
    // it in a "错误" box) and kept in LastConnectFailure; both connections are closed then and
    // the result is false.
    bool ConnectDatabases(bool needErp, bool silent);
    QString LastConnectFailure() const { return lastConnectFailure_; } // empty after success
    // ConnectDatabases when AppDB, or with needErp ErpDB, is not open; true when they are.
    bool ConnectDatabasesOnNeed(bool needErp, bool silent);
    // The steps; they throw EDatabaseError with the operator's message.
    void ConnectAppDB();
    void ConnectErpDB();
    void SeedErpParams();

    // "<computer>(<client IP as the server sees it>)"; empty while AppDB is closed.
    QString ClientIdentity() const { return clientIdentity_; }

    // Where the client library is taken from (TAppConfig::DBClientLibPath by default).
    void SetClientLibPathProvider(std::function<QString()> provider);
    // The deployment's production server address and password (deploy.cfg keys
    // "ERPDB.DEFAULT_SERVER" and "ERPDB.DEFAULT_PASSWORD", the latter scrambled); read at
    // creation, settable for tests.
    void SetErpDefaults(const QString& server, const QString& password);

private:
    void loadDBLibOnNeed();
    void AppDBAfterConnect();
    void AppDBAfterDisconnect();
    void CloseAppDB();
    void CloseErpDB();

    QString appName_, erpName_;
    TDBClientLibrary lib_;
    std::function<QString()> libPath_;
    QString erpDefaultServer_, erpDefaultPassword_;
    QString clientIdentity_;
    QString lastConnectFailure_;
};

// The program's one module; created on first use, released by FinalizeDM at program end.
TfmDM& fmDM();
void FinalizeDM();
