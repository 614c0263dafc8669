// Record lines of the CSV export and of the `weights` column: whatever reads as a record is
// written and read back to the same record, and a packed text splits into lines that read.
#include "weighing/lcy_weight_csv.h"
#include "weighing/lcy_weight_group.h"

#include "fuzz_support.h"

namespace {

QString Describe(const TLCYWeightRec& r) {
    return QStringLiteral("%1|%2|%3|%4|%5|%6")
        .arg(FuzzMoment(r.RecTime), r.MachineNum, r.ProductDate.toString(Qt::ISODate),
             FormatCurrency(r.GrossWeight, 1), FormatCurrency(r.TubeWeight, 1), r.Weighter);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    // Every piece of a packed text, read as the download reads it.
    QStringList lines = SplitRecordLines(text);
    lines.prepend(text);
    for (const QString& line : lines) {
        TLCYWeightRec rec;
        if (!CsvLineToRecord(line, rec))
            continue;
        // Written and read again, once on its own and once packed between two others.
        const QString written = RecordToCsvLine(rec);
        TLCYWeightRec back;
        FUZZ_CHECK(CsvLineToRecord(written, back), line + u'\n' + written);
        FUZZ_CHECK(Describe(back) == Describe(rec), Describe(rec) + u'\n' + Describe(back));
        const QStringList packed = SplitRecordLines(written + u';' + written + u';' + written);
        FUZZ_CHECK(packed.size() == 3, written);
        for (const QString& piece : packed) {
            FUZZ_CHECK(CsvLineToRecord(piece, back), piece);
            FUZZ_CHECK(Describe(back) == Describe(rec), Describe(rec) + u'\n' + Describe(back));
        }
    }
    return 0;
}
