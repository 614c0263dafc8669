// group-stats: the statistics and, with --width, the proposed sorting window of a weight
// group file, as the weighing workstation computes them.
#include "tool_command.h"

#include "config/currency.h"
#include "weighing/lcy_weight_group.h"

#include <cstdio>
#include <optional>

namespace {

int Usage() {
    std::fprintf(stderr, "usage: shahengtong-tool group-stats FILE [--width W]\n");
    return 2;
}

QByteArray F4(Currency value) {
    return FormatCurrency(value, 4).toUtf8();
}

int Run(const QStringList& args) {
    QString file;
    std::optional<Currency> width;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--width")) {
            if (i + 1 >= args.size())
                return Usage();
            width = ParseCurrency(args[++i].trimmed());
            if (!width) {
                std::fprintf(stderr, "group-stats: not a weight: %s\n", qPrintable(args[i]));
                return 2;
            }
        } else if (file.isEmpty()) {
            file = args[i];
        } else {
            return Usage();
        }
    }
    if (file.isEmpty())
        return Usage();

    TLCYWeightGroup group;
    if (QString error; !group.LoadFromFile(file, &error)) {
        std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return 2;
    }
    TWeightStatistics stats;
    group.Statistics(stats);
    std::printf("count=%d\nmin=%s\nmax=%s\navg=%s\nstddev=%s\n", group.Count(),
                F4(stats.MinNet).constData(), F4(stats.MaxNet).constData(),
                F4(stats.AvgNet).constData(), F4(stats.StdDevNet).constData());
    if (width) {
        TPreFilterResult r;
        group.EvaluatePreFilter(r, *width);
        std::printf("window=[%s,%s) count=%d waste=%s percent=%.4f\n", F4(r.RangeMin).constData(),
                    F4(r.RangeMax).constData(), r.Count, F4(r.WastedWeight).constData(),
                    r.WastedPercent);
    }
    return 0;
}

TToolCommand command("group-stats",
                     "FILE [--width W]  statistics and proposed sorting window of a group file",
                     Run);

} // namespace
