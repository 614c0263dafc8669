// A module started by the test launcher: the program's launcher link on its standard input
// and output. It reports what it sees on standard error, one line each:
//   ACTIVE:<0|1>                 at start
//   LOGIN:<0|1>:<login_id>:<ms>  after EnsureLogin (only with a database)
//   DIALOG                       when the login dialog would have been shown
//   MSG:<text>                   for every message handed to OnMessage
//   INACTIVE:<closed 0|1>        when the link ended, then the process exits
//   PENDING:<bytes>              without the link: bytes still waiting on its input
//   UPGRADE                      after StartUpgrade (with the argument "upgrade")
#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "data/dm.h"
#include "platform/std_pipes.h"
#include "shell/pipes_manager.h"
#include "shell/self_upgrade.h"
#include "users/dlg_user_login.h"
#include "users/user_session.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <cstdio>

namespace {

void Report(const QString& line) {
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

// Reports the login dialog when it comes up and cancels it.
class TNoLogin : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && qobject_cast<TdlgUserLogin*>(watched)) {
            Report(QStringLiteral("DIALOG"));
            QTimer::singleShot(
                0, watched, [dialog = static_cast<TdlgUserLogin*>(watched)] { dialog->reject(); });
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TNoLogin noLogin;
    app.installEventFilter(&noLogin);
    if (!qEnvironmentVariableIsEmpty("SHW_CHILD_LOG"))
        OpenLogFile(qEnvironmentVariable("SHW_CHILD_LOG"));
    TPipesManager& link = PipesManager();
    Report(QStringLiteral("ACTIVE:%1").arg(link.IsActive() ? 1 : 0));
    link.SetOnMessage([](const QString& text) { Report(QStringLiteral("MSG:") + text); });

    if (!link.IsActive()) {
        QTimer::singleShot(300, [&] {
            Report(QStringLiteral("PENDING:%1")
                       .arg(platform::PipeBytesAvailable(platform::StdInHandle())));
            app.quit();
        });
        return app.exec();
    }

    if (app.arguments().contains(QStringLiteral("upgrade")))
        QTimer::singleShot(0, [] {
            StartUpgrade(fmDM().AppDB()); // the launcher's job: no database needed
            Report(QStringLiteral("UPGRADE"));
        });
    const bool withDb = app.arguments().contains(QStringLiteral("login"));
    QTimer::singleShot(0, [&] {
        if (!withDb)
            return;
        if (!fmDM().ConnectDatabases(false, true)) {
            Report(QStringLiteral("NODB"));
            return;
        }
        QElapsedTimer t;
        t.start();
        const bool ok = EnsureLogin(false);
        Report(QStringLiteral("LOGIN:%1:%2:%3")
                   .arg(ok ? 1 : 0)
                   .arg(CurrentSession() ? CurrentSession()->Employee->login_id : QString())
                   .arg(t.elapsed()));
    });
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (link.IsActive())
            return;
        Report(QStringLiteral("INACTIVE:%1").arg(link.Closed() ? 1 : 0));
        TUserSession::stopSession(kLogoutUserExit);
        app.quit();
    });
    watch.start(10);
    const int rc = app.exec();
    FinalizePipesManager();
    FinalizeDM();
    FinalizeConfigs();
    return rc;
}
