// Test helper of the journal's crash and power-cut tests.
//   journal_crash_child FILE START FOLD
//       opens the journal FILE, adds records numbered from START (the number is the machine),
//       folds the log into the file after every FOLD records, and prints each number once
//       its AddAndInsert has returned. Runs until it is killed.
//   journal_crash_child weigh START
//       the partitioned weighing in the program's folders: the journal and the rules file
//       (rule "CUT", made when missing) are loaded and the counters caught up as the weighing
//       screen does, "COUNTS A:n,n,.. B:n,n,.." says them; then bobbins numbered from START
//       are stored and counted the way the screen does, "ACK N" once a bobbin is on record.
//       Runs until it is killed.
//   journal_crash_child drain
//       the same start, then waits for the queue to empty and ends cleanly ("DRAINED").
#include "config/app_cfg.h"
#include "config/date_time.h"
#include "config/log_writer.h"
#include "data/background_db.h"
#include "sorting/wl_weight_journal.h"
#include "sorting/wl_weight_partitions.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

void Say(const QByteArray& line) {
    // One write per line, straight to the pipe: what was said before a kill is never lost.
    const QByteArray text = line + '\n';
    (void)!::write(STDOUT_FILENO, text.constData(), size_t(text.size()));
}

TWeightRec Bobbin(int i) {
    TWeightRec r;
    r.RuleName = QStringLiteral("CUT");
    r.CyClass = i % 3 == 2 ? QStringLiteral("B") : QStringLiteral("A");
    r.ProductMachine = QString::number(i);
    r.ProductDate = QDate(2019, 5, 31);
    r.GrossW = Currency::FromGrams(100 + i % 40);
    r.TareW = Currency::FromGrams(20);
    // A second apart, as bobbins are: the counters tell journal records by place and time.
    r.WeighingTime = QDateTime(QDate(2019, 6, 1), QTime(0, 0)).addSecs(i);
    r.Weighter = QStringLiteral("张三");
    return r;
}

TWLWeightPartitionRule* CutRule() {
    TWLWeightPartitionRules& rules = WeightPartitionRules();
    if (TWLWeightPartitionRule* r = rules.FindRule(QStringLiteral("CUT"), false))
        return r;
    TWLWeightPartitionRule* r = rules.CreateRule(QStringLiteral("CUT"));
    r->CyNoA = QStringLiteral("CUTA");
    r->CyDirA = QStringLiteral("S");
    r->CyNoB = QStringLiteral("CUTB");
    r->CyDirB = QStringLiteral("Z");
    for (int from = 100; from < 140; from += 10)
        r->AddRangePair(Currency::FromGrams(from), Currency::FromGrams(from + 10),
                        Currency::FromGrams(from), Currency::FromGrams(from + 10));
    rules.SaveToFile();
    return r;
}

QByteArray Counts(const TWLWeightPartitionRule* rule) {
    QByteArray out = "COUNTS";
    for (const bool a : {true, false}) {
        out += a ? " A:" : " B:";
        for (int i = 0; i < rule->RangeCount; ++i)
            out += (i ? "," : "") + QByteArray::number(rule->GetCount(i, a));
    }
    return out;
}

// What the weighing screen does with each settled bobbin: on record first, then counted.
int Weigh(QCoreApplication& app, TWeightRecSet& journal, TWLWeightPartitionRule* rule, int start) {
    QObject context;
    int i = start;
    std::function<void()> next = [&] {
        const TWeightRec rec = Bobbin(i);
        journal.StoreLater(rec, &context, [&, rec](int index, const QString& error) {
            if (!error.isEmpty()) {
                std::fprintf(stderr, "%s\n", error.toUtf8().constData());
                app.exit(5);
                return;
            }
            Say("ACK " + rec.ProductMachine.toUtf8());
            const bool a = rec.CyClass == QStringLiteral("A");
            int band = -1;
            ++i;
            if (!rule->FindRange(a, rec.GrossW, band)) {
                QTimer::singleShot(0, &context, next);
                return;
            }
            WeightPartitionRules().CountBobbinLater(
                rule, band, a, TJournalPlace{index, FormatDateTime(rec.WeighingTime)}, &context,
                [&](int32_t, const QString& countError) {
                    if (!countError.isEmpty())
                        std::fprintf(stderr, "%s\n", countError.toUtf8().constData());
                    QTimer::singleShot(0, &context, next);
                });
        });
    };
    next();
    return app.exec();
}

int WeighingChild(QCoreApplication& app, const QStringList& args) {
    OpenLogFile(TAppConfig::ProgramConfigDir() + QStringLiteral("journal-child.log"));
    TWLWeightPartitionRule* rule = CutRule();
    std::unique_ptr<TWeightRecSet> journal;
    try {
        journal = std::make_unique<TWeightRecSet>();
        WeightPartitionRules().CatchUpCounts(*journal);
    } catch (const EWeightPartition& e) {
        std::fprintf(stderr, "%s\n", e.Message().toUtf8().constData());
        return 3;
    }
    Say(Counts(rule));
    if (args[1] == QStringLiteral("weigh")) {
        Say("READY");
        return Weigh(app, *journal, rule, args.value(2).toInt());
    }
    QElapsedTimer t;
    t.start();
    while (!BackgroundDB().Pending().isEmpty() && t.elapsed() < 120000)
        QThread::msleep(50);
    const bool drained = BackgroundDB().Pending().isEmpty();
    journal.reset();
    FinalizeWeightPartitionRules();
    FinalizeBackgroundDB();
    Say(drained ? "DRAINED" : "NOT DRAINED");
    return drained ? 0 : 4;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QStringLiteral("weigh") || args.value(1) == QStringLiteral("drain"))
        return WeighingChild(app, args);
    if (args.size() != 4)
        return 2;
    TWeightRecSet journal(args[1]);
    const int fold = args[3].toInt();
    for (int i = args[2].toInt();; ++i) {
        TWeightRec r;
        r.RuleName = QStringLiteral("no such rule"); // journaled, never sent
        r.CyClass = QStringLiteral("A");
        r.ProductMachine = QString::number(i);
        r.ProductDate = QDate(2019, 5, 31);
        r.GrossW = Currency::FromGrams(100 + i % 50);
        r.TareW = Currency::FromGrams(20);
        r.WeighingTime = QDateTime(QDate(2019, 6, 1), QTime(9, 30, 5));
        journal.AddAndInsert(r);
        std::printf("%d\n", i);
        std::fflush(stdout);
        if (fold > 0 && i % fold == 0)
            journal.SaveToFile();
    }
}
