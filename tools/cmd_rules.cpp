// rules: the partition rules of a rules file (WPRules.xml) with their bands and counters.
#include "tool_command.h"

#include "sorting/wl_weight_partitions.h"

#include <QFile>

#include <cstdio>

namespace {

// Loads one rules file and prints the number of rules, then for each rule a header line followed
// by one indented line per weight band. Run checks the arguments itself, loads through
// TWLWeightPartitionRules and only then prints, so a file that fails to load produces no listing.
// Wrong arguments, a missing file and a load error all end with status 2.
const char kUsage[] = "usage: shahengtong-tool rules FILE\n"
                      "  Lists the partition rules of a rules file: name, class A and B lot\n"
                      "  numbers and directions, the B/A ratio, and each band with its counter.\n";

// The returned byte array is a temporary that lives until the end of the printf statement using
// it, so its constData must not be kept longer.
QByteArray F1(Currency value) {
    return FormatCurrency(value, 1).toUtf8();
}

int Run(const QStringList& args) {
    // Looked for before the argument count is checked, so --help works alone or beside a file
    // name.
    if (args.contains(QStringLiteral("--help"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() != 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!QFile::exists(args[0])) {
        std::fprintf(stderr, "rules: no such file: %s\n", qPrintable(args[0]));
        return 2;
    }
    TWLWeightPartitionRules rules(args[0]);
    try {
        rules.LoadFromFile();
    } catch (const EWeightPartition& e) {
        std::fprintf(stderr, "rules: %s\n", e.Message().toUtf8().constData());
        return 2;
    }
    std::printf("rules=%d\n", rules.Count());
    for (int i = 0; i < rules.Count(); ++i) {
        const TWLWeightPartitionRule* r = rules.Items(i);
        std::printf("rule=%s A=%s/%s B=%s/%s ratio=%s bands=%d\n", r->RuleName.toUtf8().constData(),
                    r->CyNoA.toUtf8().constData(), r->CyDirA.toUtf8().constData(),
                    r->CyNoB.toUtf8().constData(), r->CyDirB.toUtf8().constData(),
                    FormatCurrency(r->WeightRatio, 4).toUtf8().constData(), r->RangeCount);
        for (int b = 0; b < r->RangeCount; ++b) {
            const TWeightRangePair& p = r->RangePairs[size_t(b)];
            // Bands are numbered from 1 although the index starts at 0. The brackets show
            // half-open ranges: in [1750.0,1760.0) a weight of 1760.0 is outside.
            std::printf("  band=%d A=[%s,%s) count_a=%d B=[%s,%s) count_b=%d\n", b + 1,
                        F1(p.RangeA.MinW).constData(), F1(p.RangeA.MaxW).constData(),
                        p.RangeA.Count, F1(p.RangeB.MinW).constData(),
                        F1(p.RangeB.MaxW).constData(), p.RangeB.Count);
        }
    }
    return 0;
}

TToolCommand command("rules", "FILE  the partition rules of a rules file", Run, kUsage);

} // namespace
