// journal: the records of the partition weighing journal (weights_rec.xml) together with
// its side log, printed or exported as CSV. Reads only: the program may be running.
#include "tool_command.h"

#include "config/date_time.h"
#include "sorting/wl_weight_journal.h"
#include "sorting/wl_weight_journal_csv.h"
#include "sorting/wl_weight_partitions.h"

#include <QFile>

#include <cstdio>

namespace {

const char kUsage[] =
    "usage: shahengtong-tool journal FILE [--csv OUT]\n"
    "  Prints the records of a partition weighing journal, the records of its side log\n"
    "  (FILE.log) included; with --csv, writes them as CSV in the configured code page.\n";

int Run(const QStringList& args) {
    if (args.contains(QStringLiteral("--help"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    QString file, csv;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--csv") && i + 1 < args.size() && csv.isEmpty()) {
            csv = args[++i];
        } else if (file.isEmpty() && !args[i].startsWith(u'-')) {
            file = args[i];
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (file.isEmpty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!QFile::exists(file) && !QFile::exists(TAppendLog::SideLogOf(file))) {
        std::fprintf(stderr, "journal: no such file: %s\n", qPrintable(file));
        return 2;
    }
    std::vector<TWeightRec> records;
    try {
        records = TWeightRecSet::ReadRecords(file);
        if (!csv.isEmpty()) {
            ExportCsv(records, csv);
            return 0;
        }
    } catch (const EWeightPartition& e) {
        std::fprintf(stderr, "journal: %s\n", e.Message().toUtf8().constData());
        return 2;
    }
    std::printf("records=%d\n", int(records.size()));
    for (const TWeightRec& r : records) {
        std::printf("rule=%s class=%s machine=%s date=%s net=%s tube=%s time=%s\n",
                    r.RuleName.toUtf8().constData(), r.CyClass.toUtf8().constData(),
                    r.ProductMachine.toUtf8().constData(), ProductDateText(r).toUtf8().constData(),
                    FormatCurrency(r.GrossW, 1).toUtf8().constData(),
                    FormatCurrency(r.TareW, 1).toUtf8().constData(),
                    WeighingTimeText(r).toUtf8().constData());
    }
    return 0;
}

TToolCommand command("journal", "FILE [--csv OUT]  the partition weighing journal", Run, kUsage);

} // namespace
