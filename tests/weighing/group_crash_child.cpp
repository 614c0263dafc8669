// The process the crash test kills: it appends records to one weight group as the weighing
// screen does and reports each record whose AddRecord returned, one line at a time.
//   group_crash_child add CYCLE   append records "CYCLE-N" until killed
//   group_crash_child drain       load the group, wait for the queue to empty, end cleanly
// The program's folders come from HOME (the test's scratch home).
#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "data/background_db.h"
#include "weighing/lcy_weight_groups.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdio>
#include <unistd.h>

namespace {

const QDateTime kCreated(QDate(2026, 1, 5), QTime(7, 0));

void Say(const QByteArray& line) {
    // One write per line, straight to the pipe: what was said before a kill is never lost.
    const QByteArray text = line + '\n';
    (void)!::write(STDOUT_FILENO, text.constData(), size_t(text.size()));
}

TLCYWeightGroup* OpenGroup() {
    TLCYWeightGroups& groups = WeightGroups();
    TLCYWeightGroup probe;
    probe.SetCreateTime(kCreated);
    probe.SetCyNo(QStringLiteral("CRASH"));
    probe.SetCyDir(QStringLiteral("S"));
    const QString name = probe.GroupName();
    if (groups.Exists(name)) {
        QString error;
        TLCYWeightGroup* g = groups.Find(name, &error);
        if (!g)
            std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return g;
    }
    auto g = std::make_unique<TLCYWeightGroup>();
    g->SetCreateTime(kCreated);
    g->SetCyNo(QStringLiteral("CRASH"));
    g->SetCyDir(QStringLiteral("S"));
    g->SaveToFile();
    TLCYWeightGroup* group = g.get();
    groups.Add(std::move(g));
    return group;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    OpenLogFile(TAppConfig::ProgramConfigDir() + QStringLiteral("crash-child.log"));
    TLCYWeightGroup* g = OpenGroup();
    if (!g)
        return 3;
    if (mode == QStringLiteral("drain")) {
        QElapsedTimer t;
        t.start();
        while (!BackgroundDB().Pending().isEmpty() && t.elapsed() < 120000)
            QThread::msleep(50);
        const bool drained = BackgroundDB().Pending().isEmpty();
        FinalizeWeightGroups();
        FinalizeBackgroundDB();
        Say(drained ? "DRAINED" : "NOT DRAINED");
        return drained ? 0 : 4;
    }
    if (mode != QStringLiteral("add"))
        return 2;
    const QString cycle = args.value(2);
    Say("READY");
    for (int i = 0;; ++i) {
        TLCYWeightRec r;
        r.RecTime = QDateTime::currentDateTime();
        r.MachineNum = QStringLiteral("BF7");
        r.ProductDate = QDate(2026, 1, 4);
        r.Weighter = QStringLiteral("%1-%2").arg(cycle).arg(i);
        r.TubeWeight = Currency::FromGrams(20);
        r.GrossWeight = Currency::FromGrams(120 + i % 50);
        g->AddRecord(r);
        Say("ACK " + r.Weighter.toUtf8());
    }
}
