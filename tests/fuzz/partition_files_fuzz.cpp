// The partition rules file and the partitioned weighing's journal with its side log, on any
// bytes: a file that loads is written and loads again to the same content; a damaged one is
// refused with the unit's error, never a crash.
#include "sorting/wl_weight_journal.h"
#include "sorting/wl_weight_partitions.h"

#include "config/append_log.h"

#include "fuzz_support.h"

namespace {

// A date or time that does not read is kept as its text, so every read of a file gives the
// same records.
QString Describe(const std::vector<TWeightRec>& records) {
    QString text;
    for (const TWeightRec& r : records)
        text +=
            QStringLiteral("%1|%2|%3|%4|%5|%6|%7\n")
                .arg(r.RuleName, r.CyClass, r.ProductMachine, ProductDateText(r),
                     FormatCurrency(r.GrossW, 1), FormatCurrency(r.TareW, 1),
                     r.WeighingTime.isValid() ? QString::number(r.WeighingTime.toSecsSinceEpoch())
                                              : r.WeighingTimeAsRead);
    return text;
}

void Rules(const QString& dir, const QByteArray& bytes) {
    const QString path = dir + QStringLiteral("rules.xml");
    FuzzWriteFile(path, bytes);
    QByteArray first;
    {
        TWLWeightPartitionRules rules(path);
        try {
            rules.LoadFromFile();
        } catch (const EWeightPartition&) {
            FUZZ_CHECK(rules.LoadFailed() && rules.Count() == 0, path);
            return;
        }
        first = rules.ToXml();
        rules.SaveToFile();
    }
    TWLWeightPartitionRules again(path);
    try {
        again.LoadFromFile();
    } catch (const EWeightPartition& e) {
        FUZZ_CHECK(false, e.Message() + u'\n' + QString::fromUtf8(first));
    }
    FUZZ_CHECK(again.ToXml() == first,
               QString::fromUtf8(first) + u'\n' + QString::fromUtf8(again.ToXml()));
}

void Journal(const QString& dir, const QByteArray& file, const QByteArray& log) {
    const QString path = dir + QStringLiteral("weights_rec.xml");
    FuzzWriteFile(path, file);
    if (!log.isEmpty())
        FuzzWriteFile(TAppendLog::SideLogOf(path), log);
    std::vector<TWeightRec> read;
    try {
        read = TWeightRecSet::ReadRecords(path);
    } catch (const EWeightPartition&) {
        return;
    }
    // Opening folds the side log into the file; the records stay those read.
    std::vector<TWeightRec> held;
    try {
        TWeightRecSet set(path);
        for (int i = 0; i < set.Count(); ++i)
            held.push_back(set.Records(i));
        FUZZ_CHECK(Describe(held) == Describe(read), Describe(read) + u'\n' + Describe(held));
        set.SaveToFile();
    } catch (const EWeightPartition& e) {
        FUZZ_CHECK(false, QStringLiteral("read, but does not open: ") + e.Message());
    }
    // What the file keeps (the text XML can carry, times to the second) stays from then on.
    std::vector<TWeightRec> saved[2];
    for (std::vector<TWeightRec>& records : saved) {
        try {
            records = TWeightRecSet::ReadRecords(path);
            TWeightRecSet(path).SaveToFile();
        } catch (const EWeightPartition& e) {
            FUZZ_CHECK(false, QStringLiteral("written, but does not read: ") + e.Message());
        }
    }
    FUZZ_CHECK(Describe(saved[1]) == Describe(saved[0]),
               Describe(saved[0]) + u'\n' + Describe(saved[1]));
    FUZZ_CHECK(saved[0].size() == held.size(), Describe(held));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString dir = FuzzFolder();
    QByteArray first, second;
    FuzzSplit(data, size, first, second);
    Rules(dir, first);
    Journal(dir, first, second);
    return 0;
}
