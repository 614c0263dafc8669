// The process the crash and power-cut tests kill: it appends records to one weight group and
// reports each record once it is on record, one line at a time.
//   group_crash_child add CYCLE     append records "CYCLE-N" with AddRecord until killed
//   group_crash_child store CYCLE   the same the way the weighing screen stores a bobbin (one
//                                   sync, on the storage thread), the filter window moving
//   group_crash_child drain         load the group, wait for the queue to empty, end cleanly
//   group_crash_child settings CYCLE [ROUNDS]
//                                   save global.cfg, the program's .cfg and the group index
//                                   again and again (ROUNDS times, then end cleanly; without
//                                   it until killed): round N sets "CYCLE-N" in both files
//                                   and adds a group, and removes one of the earlier ones
//                                   when more than three are left. "TRY N ADD name [DEL name]"
//                                   before a round, "ACK N" once all of it was saved.
// The program's folders come from HOME and XDG_DATA_HOME (the test's scratch home).
#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "data/background_db.h"
#include "weighing/lcy_weight_groups.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <deque>
#include <functional>
#include <unistd.h>

namespace {

const QDateTime kCreated(QDate(2026, 1, 5), QTime(7, 0));

void Say(const QByteArray& line) {
    // One write per line, straight to the pipe: what was said before a kill is never lost.
    const QByteArray text = line + '\n';
    (void)!::write(STDOUT_FILENO, text.constData(), size_t(text.size()));
}

TLCYWeightRec CrashRec(const QString& cycle, int i) {
    TLCYWeightRec r;
    r.RecTime = QDateTime::currentDateTime();
    r.MachineNum = QStringLiteral("BF7");
    r.ProductDate = QDate(2026, 1, 4);
    r.Weighter = QStringLiteral("%1-%2").arg(cycle).arg(i);
    r.TubeWeight = Currency::FromGrams(20);
    r.GrossWeight = Currency::FromGrams(120 + i % 50);
    return r;
}

// One bobbin after the other, each stored as the weighing screen stores it.
int StoreUntilKilled(QCoreApplication& app, TLCYWeightGroup* g, const QString& cycle) {
    QObject context;
    int i = 0;
    std::function<void()> next = [&] {
        const TLCYWeightRec r = CrashRec(cycle, i);
        g->StoreRecordLater(r, &context, [&, id = r.Weighter](int, const QString& error) {
            if (!error.isEmpty()) {
                std::fprintf(stderr, "%s\n", error.toUtf8().constData());
                app.exit(5);
                return;
            }
            Say("ACK " + id.toUtf8());
            if (i % 5 == 0)
                g->SetFilterWindow(Currency::FromGrams(90 + i % 7), Currency::FromGrams(160));
            ++i;
            QTimer::singleShot(0, &context, next);
        });
    };
    next();
    return app.exec();
}

// Configuration and index saved round after round; what a round saved is said once it all is.
int SaveSettings(const QString& cycle, int rounds) {
    TLCYWeightGroups& groups = WeightGroups();
    std::deque<QString> own; // the groups of earlier rounds still in the index
    for (const QString& line : groups.IndexLines())
        if (line.startsWith(QStringLiteral("IDX")) || line.contains(QStringLiteral("_IDX")))
            own.push_front(line.left(line.indexOf(u'=')));
    for (int i = 0; rounds < 0 || i < rounds; ++i) {
        const QString value = QStringLiteral("%1-%2").arg(cycle).arg(i);
        auto g = std::make_unique<TLCYWeightGroup>();
        g->SetCreateTime(kCreated.addSecs(i));
        g->SetCyNo(QStringLiteral("IDX") + value);
        g->SetCyDir(QStringLiteral("Z"));
        const QString name = g->GroupName();
        QByteArray round = "TRY " + QByteArray::number(i) + " ADD " + name.toUtf8();
        const bool drop = own.size() >= 3;
        if (drop)
            round += " DEL " + own.front().toUtf8();
        Say(round);
        for (TAppConfig* cfg : {static_cast<TAppConfig*>(&GlobalConfig()), &AppConfig()}) {
            // Three keys of one round: a file that mixes two rounds or lost its end shows.
            for (const char* key : {"POWERCUT.SEQ", "POWERCUT.A", "POWERCUT.B"})
                cfg->WriteString(QLatin1String(key), value);
            cfg->Save();
            if (cfg->Modified()) {
                std::fprintf(stderr, "%s not saved\n", cfg->FileName().toUtf8().constData());
                return 5;
            }
        }
        try {
            g->SaveToFile();
            groups.Add(std::move(g));
            own.push_back(name);
            if (drop) {
                groups.Remove(own.front());
                own.pop_front();
            }
        } catch (const EAppError& e) {
            std::fprintf(stderr, "%s\n", e.Message().toUtf8().constData());
            return 5;
        }
        Say("ACK " + QByteArray::number(i));
    }
    FinalizeWeightGroups();
    FinalizeConfigs();
    return 0;
}

TLCYWeightGroup* OpenGroup() {
    TLCYWeightGroups& groups = WeightGroups();
    auto g = std::make_unique<TLCYWeightGroup>();
    g->SetCreateTime(kCreated);
    g->SetCyNo(QStringLiteral("CRASH"));
    g->SetCyDir(QStringLiteral("S"));
    const QString name = g->GroupName();
    if (groups.Exists(name)) {
        QString error;
        TLCYWeightGroup* found = groups.Find(name, &error);
        if (!found)
            std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return found;
    }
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
    if (mode == QStringLiteral("settings")) {
        bool ok = false;
        const int rounds = args.value(3).toInt(&ok);
        Say("READY");
        return SaveSettings(args.value(2), ok ? rounds : -1);
    }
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
    const QString cycle = args.value(2);
    if (mode == QStringLiteral("store")) {
        Say("READY");
        return StoreUntilKilled(app, g, cycle);
    }
    if (mode != QStringLiteral("add"))
        return 2;
    Say("READY");
    for (int i = 0;; ++i) {
        const TLCYWeightRec r = CrashRec(cycle, i);
        g->AddRecord(r);
        Say("ACK " + r.Weighter.toUtf8());
    }
}
