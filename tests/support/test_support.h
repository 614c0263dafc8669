// Shared pieces of the test suites: a recording message responder, a database fixture
// on the throwaway server of scripts/test.sh, and a scratch folder.
#pragma once

#include "config/msg_dlg.h"
#include "platform/write_faults.h"

#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

// GoogleTest shows texts as text, not as UTF-16 code units.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

// The offscreen platform and a private runtime folder, before the application object exists.
void PrepareTestEnvironment();

class QWidget;

// Puts back what a hook held before the test replaced it, also when an assertion ends the
// test early: `THookGuard g(SetClock(&clock), SetClock);` (the setter returns the old value).
class THookGuard {
public:
    THookGuard() = default;
    template <class T, class Setter>
    THookGuard(T old, Setter setter)
        : restore_([old = std::move(old), setter]() mutable { setter(std::move(old)); }) {}
    THookGuard(THookGuard&& other) noexcept : restore_(std::exchange(other.restore_, {})) {}
    THookGuard& operator=(THookGuard&& other) noexcept {
        Restore();
        restore_ = std::exchange(other.restore_, {});
        return *this;
    }
    ~THookGuard() { Restore(); }
    void Restore() {
        if (auto restore = std::exchange(restore_, {}))
            restore();
    }

private:
    std::function<void()> restore_;
};

// Makes durable writes fail as `hook` says while it lives; the hook it replaced comes back.
class TWriteFaultGuard {
public:
    explicit TWriteFaultGuard(platform::TWriteFaultHook hook)
        : guard_(platform::SetWriteFaultHook(std::move(hook)), &platform::SetWriteFaultHook) {}

private:
    THookGuard guard_;
};

// Counts the durable writes opened on `path` from now until Stop (or its end), and those of
// them opened on the thread that made it.
class TFileWriteWatch {
public:
    explicit TFileWriteWatch(QString path);
    void Stop() { guard_.reset(); }
    int Writes() const { return writes_; }
    int OnMakingThread() const { return onMaker_; }

private:
    std::atomic<int> writes_{0}, onMaker_{0};
    std::optional<TWriteFaultGuard> guard_;
};

// A hook that fails `step` of writes to files whose name ends with `suffix` with `err`:
// `times` times (then lets them run), or always when `times` is negative. Thread-safe.
platform::TWriteFaultHook FailWrites(const QString& suffix, platform::TWriteStep step, int err,
                                     int times = -1);

// Qt's event delivery is not written for exceptions passing through it: what it holds for a
// click (and the shown window's extra data) is lost when an error unwinds it. That is Qt's
// loss, once per escaped error, so the sanitizer build does not count it as ours.
struct TQtUnwindLeaksIgnored {
#if defined(__SANITIZE_ADDRESS__)
    TQtUnwindLeaksIgnored() {
        __lsan_disable();
    }
    ~TQtUnwindLeaksIgnored() {
        __lsan_enable();
    }
#endif
};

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

// Runs `act` on every modal window that comes up, once the window's own event loop runs:
// how a test answers a dialog it cannot reach otherwise, with no timer racing the window.
class TOnModal : public QObject {
public:
    explicit TOnModal(std::function<void(QWidget*)> act);
    ~TOnModal() override;
    int Shown() const { return shown_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void(QWidget*)> act_;
    int shown_ = 0;
};

// Runs the event loop until `done` holds (asked every 10 ms) or `ms` milliseconds have passed.
// The thread never sleeps meanwhile: its timers and the hand-overs of other threads keep
// their pace, as in the running program.
bool RunEventsUntil(const std::function<bool()>& done, int ms);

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

// The fixtures' own statements are written as the program writes its statements (backslash
// escapes, double-quoted strings): a connection of a fixture on a server set up otherwise
// gets the session change the program's connections make.
void UseProgramDialect(QSqlDatabase& db);

// HOME and the XDG data and config folders of this process (and so of the children it
// starts) below `home` while it lives; put back as they were when it goes.
class THomeVariables {
public:
    explicit THomeVariables(const QString& home);
    ~THomeVariables();
    THomeVariables(const THomeVariables&) = delete;
    THomeVariables& operator=(const THomeVariables&) = delete;

private:
    QByteArray oldData_, oldHome_, oldConfig_;
};

// A folder that lives as long as the test; XDG_DATA_HOME and HOME point into it so the
// program's folders land there.
class TScratchHome {
public:
    TScratchHome() : variables_(dir_.path()) {}
    QString Path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    THomeVariables variables_;
};

// A test that needs the server: skipped when scripts/test.sh did not start one, a failure
// when CI=true. Each test gets a fresh database of its own (dropped afterwards), an open
// QMYSQL connection to it, and a scratch home: the global.cfg a test writes for the program
// names the test's own database, and tests running side by side do not read each other's.
class TDbTest : public ::testing::Test {
protected:
    void SetUp() final;
    void TearDown() override;

    // The fixture's own preparation: runs only when the server is there, after the test
    // database and the steps of the support classes are ready.
    virtual void SetUpDatabase() {}
    // For the support classes: a step before SetUpDatabase, in the order of registration
    // (base classes first); a fatal failure in one ends the set-up.
    void OnServer(std::function<void()> step) { steps_.push_back(std::move(step)); }

    TTestDbServer Server;
    QString DatabaseName;   // created for this test
    QString ConnectionName; // of Db
    QSqlDatabase Db;

private:
    TScratchHome home_;
    std::vector<std::function<void()>> steps_;
};

// A text file's content as UTF-8; empty when it cannot be read.
QString ReadTextFile(const QString& path);

// The English words of a text an operator reads: runs of two or more Latin letters, except
// a model or lot number (letters followed by digits, "XK3190", "CY2406E") and the words a
// Chinese operator reads as they stand (the covering machines' "BF", the line speed's "bps",
// the data bits' "bit(s)", the scale's pound unit "Lb") and a form's placeholder for digits
// ("X,XXX").
QStringList EnglishWords(const QString& text);
