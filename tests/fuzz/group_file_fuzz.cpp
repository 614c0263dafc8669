// The group file loader on any bytes; what loads is saved and must load again to the same
// group, and its records packed as the `weights` column must unpack to the same records.
#include "weighing/lcy_weight_csv.h"
#include "weighing/lcy_weight_group.h"
#include "weighing/lcy_weight_group_db.h"
#include "weighing/lcy_weight_groups.h"

#include "fuzz_support.h"

namespace {

QString Describe(const TLCYWeightRec& r, int decimals = 4) {
    return QStringLiteral("%1|%2|%3|%4|%5|%6")
        .arg(FuzzMoment(r.RecTime), r.MachineNum, r.ProductDate.toString(Qt::ISODate),
             FormatCurrency(r.GrossWeight, decimals), FormatCurrency(r.TubeWeight, decimals),
             r.Weighter);
}

QString Describe(const TLCYWeightGroup& g) {
    QString text =
        QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8\n")
            .arg(g.GroupName(), FuzzMoment(g.CreateTime()), g.CyNo(), g.CyDir(),
                 FormatCurrency(g.NetWeightLowLimit(), 4), FormatCurrency(g.FilterMinWeight(), 4),
                 FormatCurrency(g.FilterMaxWeight(), 4))
            .arg(g.NbOfFiltered());
    for (const TLCYWeightRec& r : g.Records())
        text += Describe(r) + u'\n';
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString dir = FuzzFolder();
    const QString path = dir + QStringLiteral("in.xml");
    if (!FuzzWriteFile(path, QByteArray(reinterpret_cast<const char*>(data), qsizetype(size))))
        return 0;
    TLCYWeightGroup first;
    if (!first.LoadFromFile(path))
        return 0;
    // The file keeps weights to one or two decimals: compare from the first saved form on.
    try {
        first.SaveToFile();
    } catch (const EWeightGroup&) {
        return 0; // a name the file system cannot take
    }
    const QString saved = WeightDataFolder() + first.FileName();
    TLCYWeightGroup second;
    QString error;
    FUZZ_CHECK(second.LoadFromFile(saved, &error), error);
    try {
        second.SaveToFile();
    } catch (const EWeightGroup&) {
        // A name at the file system's length limit can fail to be written again. The caller
        // sees the error, and the file stays as it was.
        TLCYWeightGroup kept;
        FUZZ_CHECK(kept.LoadFromFile(saved, &error) && Describe(kept) == Describe(second),
                   error + Describe(second) + Describe(kept));
        return 0;
    }
    TLCYWeightGroup third;
    FUZZ_CHECK(third.LoadFromFile(saved, &error), error);
    FUZZ_CHECK(Describe(third) == Describe(second), Describe(second) + Describe(third));
    FUZZ_CHECK(second.GroupName() == first.GroupName() && second.CyNo() == first.CyNo() &&
                   second.Count() == first.Count(),
               Describe(first) + Describe(second));
    TWeightStatistics stats;
    second.Statistics(stats);

    // The database's copy of the records, to one decimal. A text with a double quote makes
    // its own line unreadable (the column's format has no escape for it), so that record
    // alone is dropped; every other record comes back, and nothing else.
    QStringList expected, unpacked;
    for (const TLCYWeightRec& r : second.Records())
        if (!r.MachineNum.contains(u'"') && !r.Weighter.contains(u'"'))
            expected << Describe(r, 1);
    for (const QString& line : SplitRecordLines(EncodeRecords(second))) {
        TLCYWeightRec r;
        if (CsvLineToRecord(line, r))
            unpacked << Describe(r, 1);
    }
    FUZZ_CHECK(unpacked == expected,
               expected.join(u'\n') + QStringLiteral("\n--\n") + unpacked.join(u'\n'));
    return 0;
}
