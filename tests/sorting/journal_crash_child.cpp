// Test helper: opens the journal FILE, adds records numbered from START (the number is the
// machine), folds the log into the file after every FOLD records, and prints each number
// once its AddAndInsert has returned. Runs until it is killed.
#include "sorting/wl_weight_partitions.h"
#include "sorting/wl_weight_journal.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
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
