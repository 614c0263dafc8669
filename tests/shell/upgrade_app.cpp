// A stand-in for the program in the upgrade round trip, built twice with different build
// versions. It comes up like the program (start-up hook, main window, navigator) and then
// does what an operator would: connect, log in from the command line, check the version and
// upgrade when a newer one is stored. It appends what it sees to $SHW_TEST_REPORT:
//   box:<caption>:<text>               every message box (answered with its default)
//   registered:<0|1>                   after "--register" (the administrator's upload)
//   run:<version>:<executable>         when the navigator has appeared
//   login:<login_id or ->              after the command-line login
//   upgrading                          before StartUpgrade
//   done                               at the end of a run that did not upgrade
// With $SHW_TEST_HOLD set it first writes started-<pid> there and waits for go-<pid>, so the
// test can look at the process before it goes on; a run that started the next program of an
// upgrade writes ending-<pid> before its end and waits for end-go-<pid>, so the test can see
// the next one wait for it. $SHW_TEST_KEY is the public key (hex).
#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "data/dm.h"
#include "shell/fm_main.h"
#include "shell/pipes_manager.h"
#include "shell/self_upgrade.h"
#include "shell/single_instance.h"
#include "shell/upgrade_actions.h"
#include "users/dlg_user_login.h"
#include "users/user_session.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <unistd.h>

const char* const TARGET_OS = "LINUX64";
const char* const BUILD_VERSION = SHW_APP_VERSION;

namespace {

bool handedOver = false; // this run started the next program of an upgrade

void Report(const QString& line) {
    QFile f(qEnvironmentVariable("SHW_TEST_REPORT"));
    if (f.open(QIODevice::WriteOnly | QIODevice::Append))
        f.write(line.toUtf8() + '\n');
}

class TReportingResponder : public TMessageResponder {
public:
    TMsgResult Respond(const TMsgBox& box) override {
        Report(QStringLiteral("box:%1:%2").arg(box.Caption, box.Text));
        return box.Default;
    }
};

void Hold(const QString& held, const QString& go) {
    const QString dir = qEnvironmentVariable("SHW_TEST_HOLD");
    if (dir.isEmpty())
        return;
    const QString pid = QString::number(::getpid());
    QFile started(dir + u'/' + held + pid);
    if (started.open(QIODevice::WriteOnly))
        started.close();
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(dir + u'/' + go + pid) && t.elapsed() < 60000) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// The stand-in has no operator: a login dialog that comes up is cancelled, so only the
// launcher and the command line log in.
class TCancelDialogs : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* dialog = qobject_cast<QDialog*>(watched))
                QTimer::singleShot(0, dialog, &QDialog::reject);
        return QObject::eventFilter(watched, event);
    }
};

void Operate(TfmMain& window) {
    Report(QStringLiteral("run:%1:%2")
               .arg(QString::fromUtf8(BUILD_VERSION), QCoreApplication::applicationFilePath()));
    if (!fmDM().ConnectDatabases(false, true)) {
        Report(QStringLiteral("no database"));
        window.close();
        return;
    }
    {
        TCancelDialogs cancel;
        qApp->installEventFilter(&cancel);
        EnsureLogin(false);
        qApp->removeEventFilter(&cancel);
    }
    Report(QStringLiteral("login:%1")
               .arg(CurrentSession() ? CurrentSession()->Employee->login_id : QStringLiteral("-")));
    if (CompareModuleVersion(fmDM().AppDB()) < 0) {
        Report(QStringLiteral("upgrading"));
        handedOver = true;
        TSelfUpgradeActions().StartUpgrade(fmDM().AppDB());
        return;
    }
    Report(QStringLiteral("done"));
    window.close();
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(kVendorName);
    QCoreApplication::setApplicationName(kApplicationName);
    QDir().mkpath(TAppConfig::ProgramConfigDir());
    // As the program: the folder first, waited for when an upgrade hands over.
    TSingleInstance instance(TAppConfig::ProgramConfigDir(), QCoreApplication::arguments());
    TReportingResponder responder;
    SetMessageResponder(&responder);
    if (!instance.Owner()) {
        Report(QStringLiteral("deferred"));
        const int rc = instance.DeferToRunning();
        SetMessageResponder(nullptr);
        return rc;
    }
    GlobalConfig();
    AppConfig();
    fmDM();
    PipesManager();
    Hold(QStringLiteral("started-"), QStringLiteral("go-"));
    TUpgradeKeyOverride key(QByteArray::fromHex(qgetenv("SHW_TEST_KEY")));

    int rc = 0;
    if (QCoreApplication::arguments().contains(QStringLiteral("--register"))) {
        if (fmDM().ConnectDatabases(false, true)) {
            try {
                Report(QStringLiteral("registered:%1").arg(RegisterModule(fmDM().AppDB()) ? 1 : 0));
            } catch (const std::exception& e) {
                Report(QStringLiteral("error:%1").arg(QString::fromStdString(e.what())));
                rc = 1;
            }
        }
    } else if (RunUpgradeStartupHook()) {
        handedOver = true;
    } else {
        TfmMain window;
        QObject::connect(&window, &TfmMain::NavigatorShown, &window, [&window] {
            QTimer::singleShot(0, &window, [&window] { Operate(window); });
        });
        window.show();
        rc = app.exec();
    }
    // A program that handed over ends while the next one has started already.
    if (handedOver)
        Hold(QStringLiteral("ending-"), QStringLiteral("end-go-"));
    FinalizePipesManager();
    FinalizeDM();
    FinalizeConfigs();
    SetMessageResponder(nullptr);
    CloseLog();
    return rc;
}
