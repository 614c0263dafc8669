// classify: the band that the partitioned weighing gives each net weight under a rule.
#include "tool_command.h"

#include "sorting/wl_weight_partitions.h"

#include <QFile>

#include <cstdio>
#include <vector>

namespace {

const char kUsage[] =
    "usage: shahengtong-tool classify FILE RULE A|B WEIGHT...\n"
    "  For each net weight (grams), the band of the rule RULE of the rules file FILE for\n"
    "  class A or B: \"weight=W index=I band=N\", or \"band=none\" when no band holds it\n"
    "  (index -1: below the first band, or no bands; index = the number of bands: above).\n";

int Fail(const char* what, const QString& value) {
    std::fprintf(stderr, "classify: %s: %s\n", what, value.toUtf8().constData());
    return 2;
}

int Run(const QStringList& args) {
    if (args.contains(QStringLiteral("--help"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() < 4) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const QString& cls = args[2];
    if (cls != QStringLiteral("A") && cls != QStringLiteral("B"))
        return Fail("not a class (A or B)", cls);
    std::vector<Currency> weights;
    for (qsizetype i = 3; i < args.size(); ++i) {
        const auto w = ParseCurrency(args[i].trimmed());
        if (!w)
            return Fail("not a weight", args[i]);
        weights.push_back(*w);
    }
    if (!QFile::exists(args[0]))
        return Fail("no such file", args[0]);
    TWLWeightPartitionRules rules(args[0]);
    try {
        rules.LoadFromFile();
    } catch (const EWeightPartition& e) {
        return Fail("rules file does not load", e.Message());
    }
    const TWLWeightPartitionRule* rule = rules.FindRule(args[1], false);
    if (!rule)
        return Fail("no such rule", args[1]);
    for (Currency w : weights) {
        int index = -1;
        const QByteArray text = FormatCurrency(w, 4).toUtf8();
        if (rule->FindRange(cls == QStringLiteral("A"), w, index))
            std::printf("weight=%s index=%d band=%d\n", text.constData(), index, index + 1);
        else
            std::printf("weight=%s index=%d band=none\n", text.constData(), index);
    }
    return 0;
}

TToolCommand command("classify", "FILE RULE A|B WEIGHT...  the band of each net weight", Run,
                     kUsage);

} // namespace
