// A program on the data folder of $HOME that comes up as the program does: folders, then
// the folder's lock, and only then its files. It appends what it sees to REPORT:
//   owner | deferred           whether this start got the folder
//   box:<kind>:<text>          every message box (answered with its default)
//   group:<file>               the group file it works on
//   ACK <name>                 each record whose AddRecord returned (append)
//   ready                      hold: the files are written and stay as they are
//   front                      a later start asked for the window
//   ended                      after the program-wide objects were finalized
//   instance_child hold REPORT [args]    a group of three records, pending.sql, both .cfg
//                                        files; then waits for REPORT.stop
//   instance_child append REPORT [args]  appends records until killed or REPORT.stop
//   instance_child visit REPORT [args]   what an operator's visit to 经纱称重 does to the
//                                        files: loads the group, queues, and ends
// $SHW_TEST_HAND_OVER_MS: how long an upgrade's program waits for the folder.
#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "data/background_db.h"
#include "shell/single_instance.h"
#include "weighing/lcy_weight_groups.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString gReport;

void Report(const QString& line) {
    // One write per line: what was said before a kill is never lost or torn.
    const int fd = ::open(QFile::encodeName(gReport).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const QByteArray text = line.toUtf8() + '\n';
    (void)!::write(fd, text.constData(), size_t(text.size()));
    ::close(fd);
}

class TReportingResponder : public TMessageResponder {
public:
    TMsgResult Respond(const TMsgBox& box) override {
        const char* kind = box.Kind == TMsgKind::Error ? "error" : "info";
        Report(QStringLiteral("box:%1:%2").arg(QLatin1String(kind), box.Text));
        return box.Default;
    }
};

const QDateTime kCreated(QDate(2026, 3, 2), QTime(6, 30));

TLCYWeightGroup* OpenGroup() {
    TLCYWeightGroups& groups = WeightGroups();
    auto g = std::make_unique<TLCYWeightGroup>();
    g->SetCreateTime(kCreated);
    g->SetCyNo(QStringLiteral("TWO"));
    g->SetCyDir(QStringLiteral("Z"));
    TLCYWeightGroup* group = nullptr;
    if (groups.Exists(g->GroupName())) {
        group = groups.Find(g->GroupName());
    } else {
        g->SaveToFile();
        group = g.get();
        groups.Add(std::move(g));
    }
    if (group)
        Report(QStringLiteral("group:") + WeightDataFolder() + group->FileName());
    return group;
}

void Add(TLCYWeightGroup& group, const QString& name, int i) {
    TLCYWeightRec r;
    r.RecTime = QDateTime::currentDateTime();
    r.MachineNum = QStringLiteral("BF2");
    r.ProductDate = QDate(2026, 3, 1);
    r.Weighter = name;
    r.TubeWeight = Currency::FromGrams(20);
    r.GrossWeight = Currency::FromGrams(150 + i % 40);
    group.AddRecord(r);
}

void Finalize() {
    FinalizeWeightGroups();
    FinalizeBackgroundDB();
    FinalizeConfigs();
    Report(QStringLiteral("ended"));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("朔禾纤材公司"));
    QCoreApplication::setApplicationName(QStringLiteral("朔禾智慧生产系统\\纱衡通"));
    const QString mode = app.arguments().value(1);
    gReport = app.arguments().value(2);
    TReportingResponder responder;
    SetMessageResponder(&responder);

    PrepareProgramFolders();
    bool ok = false;
    const int wait = qEnvironmentVariableIntValue("SHW_TEST_HAND_OVER_MS", &ok);
    TSingleInstance instance(TAppConfig::ProgramConfigDir(), app.arguments(),
                             ok ? wait : kHandOverWaitMs);
    if (!instance.Owner()) {
        Report(QStringLiteral("deferred"));
        return instance.DeferToRunning();
    }
    Report(QStringLiteral("owner"));
    QObject::connect(&instance, &TSingleInstance::FrontRequested, &app,
                     [] { Report(QStringLiteral("front")); });
    OpenLogFile(TAppConfig::ProgramConfigDir() + QStringLiteral("instance-child.log"));
    GlobalConfig();
    AppConfig();
    TLCYWeightGroup* group = OpenGroup();
    if (!group)
        return 3;

    if (mode == QStringLiteral("visit")) {
        BackgroundDB();
        Finalize();
        return 0;
    }
    if (mode == QStringLiteral("hold")) {
        for (int i = 0; i < 3; ++i)
            Add(*group, QStringLiteral("hold-%1").arg(i), i);
        FinalizeBackgroundDB(); // pending.sql written, and nothing touches it any more
        AppConfig().WriteString(QStringLiteral("COMM.PORT"), QStringLiteral("ttyS3"));
        AppConfig().Save();
        GlobalConfig().WriteString(QStringLiteral("LOGIN.LAST"), QStringLiteral("zhang"));
        GlobalConfig().Save();
        Report(QStringLiteral("ready"));
    } else if (mode != QStringLiteral("append")) {
        return 2;
    }

    QTimer stop;
    QObject::connect(&stop, &QTimer::timeout, &app, [&app] {
        if (QFile::exists(gReport + QStringLiteral(".stop")))
            app.quit();
    });
    stop.start(10);
    // One record a turn of the event loop, so that a request for the front is heard meanwhile.
    QTimer append;
    int next = 0;
    QObject::connect(&append, &QTimer::timeout, &app, [group, &next] {
        const QString name = QStringLiteral("rec-%1").arg(next);
        Add(*group, name, next++);
        Report(QStringLiteral("ACK ") + name);
    });
    if (mode == QStringLiteral("append"))
        append.start(0);
    const int rc = app.exec();
    Finalize();
    return rc;
}
