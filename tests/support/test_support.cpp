#include "test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <QDir>
#include <QFile>

#include <atomic>
#include <memory>
#include <unistd.h>

TRecordingResponder::TRecordingResponder() : previous_(SetMessageResponder(this)) {}

TRecordingResponder::~TRecordingResponder() {
    SetMessageResponder(previous_);
}

TMsgResult TRecordingResponder::Respond(const TMsgBox& box) {
    Boxes.push_back(box);
    if (Answers.empty())
        return box.Default;
    TMsgResult r = Answers.front();
    Answers.pop_front();
    return r;
}

TOnModal::TOnModal(std::function<void(QWidget*)> act) : act_(std::move(act)) {
    qApp->installEventFilter(this);
}

TOnModal::~TOnModal() {
    qApp->removeEventFilter(this);
}

bool TOnModal::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        if (w->isWindow() && w->windowModality() != Qt::NonModal) {
            ++shown_;
            QTimer::singleShot(0, w, [this, w] { act_(w); });
        }
    }
    return QObject::eventFilter(watched, event);
}

bool TRecordingResponder::Input(TInputBox& box) {
    Inputs.push_back(box);
    if (InputAnswers.empty())
        return false;
    const std::optional<QString> answer = InputAnswers.front();
    InputAnswers.pop_front();
    if (!answer)
        return false;
    box.Value = *answer;
    return true;
}

bool RunEventsUntil(const std::function<bool()>& done, int ms) {
    if (done())
        return true;
    QEventLoop loop;
    QElapsedTimer elapsed;
    elapsed.start();
    bool met = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        met = done();
        if (met || elapsed.elapsed() > ms)
            loop.quit();
    });
    poll.start();
    loop.exec();
    return met;
}

TTestDbServer TestDbServer() {
    TTestDbServer s;
    s.Host = qEnvironmentVariable("SHW_TEST_DB_HOST", QStringLiteral("127.0.0.1"));
    s.Port = qEnvironmentVariableIntValue("SHW_TEST_DB_PORT");
    s.User = qEnvironmentVariable("SHW_TEST_DB_USER", QStringLiteral("root"));
    s.Password = qEnvironmentVariable("SHW_TEST_DB_PASSWORD");
    s.Socket = qEnvironmentVariable("SHW_TEST_DB_SOCKET");
    return s;
}

void UseProgramDialect(QSqlDatabase& db) {
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec(QStringLiteral(
        "set session sql_mode = trim(both ',' from replace(replace(replace(concat(',', "
        "@@session.sql_mode, ','), ',NO_BACKSLASH_ESCAPES,', ','), ',ANSI_QUOTES,', ','), "
        "',ANSI,', ','))")))
        << q.lastError().text().toStdString();
}

void TDbTest::SetUp() {
    Server = TestDbServer();
    if (!Server.Available()) {
        if (qEnvironmentVariable("CI") == QStringLiteral("true"))
            FAIL() << "no test database server (SHW_TEST_DB_PORT) although CI=true";
        GTEST_SKIP() << "no test database server; run scripts/test.sh";
    }
    DatabaseName = QStringLiteral("t_") + QUuid::createUuid().toString(QUuid::Id128).left(16);
    ConnectionName = QStringLiteral("test-") + DatabaseName;
    Db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), ConnectionName);
    Db.setHostName(Server.Host);
    Db.setPort(Server.Port);
    Db.setUserName(Server.User);
    Db.setPassword(Server.Password);
    ASSERT_TRUE(Db.open()) << Db.lastError().text().toStdString();
    QSqlQuery q(Db);
    ASSERT_TRUE(
        q.exec(QStringLiteral("create database `%1` character set utf8mb4").arg(DatabaseName)))
        << q.lastError().text().toStdString();
    ASSERT_TRUE(q.exec(QStringLiteral("use `%1`").arg(DatabaseName)));
    Db.close();
    Db.setDatabaseName(DatabaseName);
    ASSERT_TRUE(Db.open()) << Db.lastError().text().toStdString();
    UseProgramDialect(Db);
    for (const auto& step : steps_) {
        step();
        if (HasFatalFailure())
            return;
    }
    SetUpDatabase();
}

void TDbTest::TearDown() {
    if (Db.isValid() && Db.isOpen()) {
        QSqlQuery q(Db);
        q.exec(QStringLiteral("drop database if exists `%1`").arg(DatabaseName));
    }
    Db = QSqlDatabase();
    if (!ConnectionName.isEmpty())
        QSqlDatabase::removeDatabase(ConnectionName);
}

THomeVariables::THomeVariables(const QString& home)
    : oldData_(qgetenv("XDG_DATA_HOME")), oldHome_(qgetenv("HOME")),
      oldConfig_(qgetenv("XDG_CONFIG_HOME")) {
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
}

THomeVariables::~THomeVariables() {
    auto restore = [](const char* name, const QByteArray& v) {
        if (v.isNull())
            qunsetenv(name);
        else
            qputenv(name, v);
    };
    restore("XDG_DATA_HOME", oldData_);
    restore("HOME", oldHome_);
    restore("XDG_CONFIG_HOME", oldConfig_);
}

void PrepareTestEnvironment() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        QByteArray dir = QDir::tempPath().toUtf8() + "/shw-runtime-" + QByteArray::number(getuid());
        QDir().mkpath(QString::fromUtf8(dir));
        QFile::setPermissions(QString::fromUtf8(dir),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", dir);
    }
}

platform::TWriteFaultHook FailWrites(const QString& suffix, platform::TWriteStep step, int err,
                                     int times) {
    auto left = std::make_shared<std::atomic<int>>(times);
    return [=](const QString& path, platform::TWriteStep at) {
        if (at != step || !path.endsWith(suffix))
            return 0;
        if (times < 0)
            return err;
        int n = left->load();
        while (n > 0 && !left->compare_exchange_weak(n, n - 1)) {
        }
        return n > 0 ? err : 0;
    };
}

QString ReadTextFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

QStringList EnglishWords(const QString& text) {
    static const QStringList kept = {QStringLiteral("BF"), QStringLiteral("bps"),
                                     QStringLiteral("bit"), QStringLiteral("Lb")};
    static const QRegularExpression word(QStringLiteral("[A-Za-z]{2,}(?![A-Za-z0-9])"));
    QStringList words;
    for (auto it = word.globalMatch(text); it.hasNext();) {
        const QString w = it.next().captured();
        // "X,XXX": a design's placeholder for digits
        if (!kept.contains(w) && w != QString(w.size(), u'X'))
            words << w;
    }
    return words;
}

TFileWriteWatch::TFileWriteWatch(QString path) {
    guard_.emplace([this, path = std::move(path), maker = QThread::currentThreadId()](
                       const QString& p, platform::TWriteStep stage) {
        if (p == path && stage == platform::TWriteStep::Open) {
            ++writes_;
            if (QThread::currentThreadId() == maker)
                ++onMaker_;
        }
        return 0;
    });
}
