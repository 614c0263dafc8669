// Shared pieces of the test suites: a recording message responder, a database fixture
// on the throwaway server of scripts/test.sh, and a scratch folder.
#pragma once

#include "config/msg_dlg.h"

#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <vector>

// The offscreen platform and a private runtime folder, before the application object exists.
void PrepareTestEnvironment();

// Installs itself for its lifetime; records every box and answers with the queued
// answers in order, then with each box's default.
class TRecordingResponder : public TMessageResponder {
public:
    TRecordingResponder();
    ~TRecordingResponder() override;
    TMsgResult Respond(const TMsgBox& box) override;
    // Input boxes are recorded too and answered with the queued texts in order (nullopt:
    // Cancel), then with Cancel.
    bool Input(TInputBox& box) override;

    std::vector<TMsgBox> Boxes;
    std::deque<TMsgResult> Answers;
    std::vector<TInputBox> Inputs;
    std::deque<std::optional<QString>> InputAnswers;

private:
    TMessageResponder* previous_;
};

// Connection data of the throwaway server (SHW_TEST_DB_* environment variables).
struct TTestDbServer {
    QString Host;
    int Port = 0;
    QString User;
    QString Password;
    QString Socket;
    bool Available() const { return Port > 0; }
};
TTestDbServer TestDbServer();

// A test that needs the server: skipped when scripts/test.sh did not start one, a failure
// when CI=true. Each test gets a fresh database of its own (dropped afterwards) and an
// open QMYSQL connection to it.
class TDbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    TTestDbServer Server;
    QString DatabaseName;   // created for this test
    QString ConnectionName; // of Db
    QSqlDatabase Db;
};

// A folder that lives as long as the test; XDG_DATA_HOME and HOME point into it so the
// program's folders land there.
class TScratchHome {
public:
    TScratchHome();
    ~TScratchHome();
    QString Path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray oldData_, oldHome_, oldConfig_;
};
